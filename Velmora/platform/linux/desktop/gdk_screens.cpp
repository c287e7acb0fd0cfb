#include "Velmora/platform/linux/desktop/gdk_screens.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <optional>
#include <string>
#include <string_view>

namespace velmora::platform {

namespace {

Rect rectOf(const GdkRectangle& r) {
    return {static_cast<double>(r.x), static_cast<double>(r.y), static_cast<double>(r.width),
            static_cast<double>(r.height)};
}

GdkMonitor* primaryMonitor(GdkDisplay* display) {
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    if (primary == nullptr && gdk_display_get_n_monitors(display) > 0) {
        primary = gdk_display_get_monitor(display, 0);
    }
    return primary;
}

std::vector<Screen> readScreens(GdkDisplay* display) {
    std::vector<Screen> result;
    if (display == nullptr) return result;
    GdkMonitor* primary = primaryMonitor(display);
    if (primary == nullptr) return result;
    GdkRectangle primaryGeometry;
    gdk_monitor_get_geometry(primary, &primaryGeometry);
    Coordinates coordinates(rectOf(primaryGeometry));

    std::vector<GdkMonitor*> order{primary};
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        if (monitor != primary) order.push_back(monitor);
    }
    for (GdkMonitor* monitor : order) {
        Screen screen;
        GdkRectangle geometry, workarea;
        gdk_monitor_get_geometry(monitor, &geometry);
        gdk_monitor_get_workarea(monitor, &workarea);
        screen.frame = coordinates.globalFromRoot(rectOf(geometry));
        screen.visibleFrame = coordinates.globalFromRoot(rectOf(workarea));
        screen.safeAreaTopInset = 0;
        if (GDK_IS_X11_MONITOR(monitor)) {
            screen.displayNumber = static_cast<std::int64_t>(gdk_x11_monitor_get_output(monitor));
        }
        // A monitor without an output of its own still needs a number that no
        // real output has (they are X resource ids, never this small).
        if (screen.displayNumber == 0) screen.displayNumber = static_cast<std::int64_t>(result.size()) + 1;
        // GDK names an X11 monitor after its RandR output ("DP-1"): that is
        // both what the desktop calls it and where it is plugged in.
        if (const char* model = gdk_monitor_get_model(monitor)) {
            screen.localizedName = model;
            screen.connector = model;
        }
        result.push_back(std::move(screen));
    }
    return result;
}

// How long an answer is kept while GDK knows no window manager. Each work
// area GDK reports costs several round trips to the X server, and the panel
// asks for the screens several times per packet. Once GDK has found a window
// manager its answer changes only with the events watched here (outputs,
// work area properties, the current desktop, the window manager going or
// another coming); before that, it looks for one again at most every 15 s,
// only when asked, and then believes a work area it ignored until then, with
// no event of ours: that answer is never kept for long.
constexpr gint64 kKeepMicroseconds = 500'000;

// Whether GDK holds on to a window manager, which it then forgets only with
// its "window-manager-changed". Asking costs nothing once one is known.
bool knowsWindowManager(GdkDisplay* display) {
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
    const char* name = gdk_x11_screen_get_window_manager_name(gdk_display_get_default_screen(display));
    return name != nullptr && std::string_view(name) != "unknown";
}

}  // namespace

struct GdkScreens::Impl {
    GdkDisplay* display = nullptr;
    GdkWindow* root = nullptr;
    ObserverList<> observers;
    guint idle = 0;
    mutable std::optional<std::vector<Screen>> cached;
    mutable gint64 cachedAt = 0;
    mutable bool keptUntilChange = false;

    // Several changes in a row (a monitor and then its work area) make one
    // notification, on the next turn of the loop. The kept answer goes at
    // once, so that nothing reads the old screens in between.
    void changed() {
        cached.reset();
        if (idle != 0) return;
        idle = g_idle_add(
            [](gpointer data) -> gboolean {
                auto* self = static_cast<Impl*>(data);
                self->idle = 0;
                self->observers.notify();
                return G_SOURCE_REMOVE;
            },
            this);
    }

    static GdkFilterReturn rootFilter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        auto* event = static_cast<XEvent*>(xevent);
        if (event->type != PropertyNotify) return GDK_FILTER_CONTINUE;
        // GDK keeps atom names once looked up, so this asks the server about
        // each property at most once.
        const char* atom = gdk_x11_get_xatom_name_for_display(self->display, event->xproperty.atom);
        const std::string_view name = atom ? atom : "";
        // GDK takes a work area from _GTK_WORKAREAS_D<desktop> where the
        // window manager sets them, else from _NET_WORKAREA; both change when
        // a panel reserves a strut.
        if (name == "_NET_WORKAREA" || name.starts_with("_GTK_WORKAREAS_D")) {
            self->changed();
        } else if (name == "_NET_CURRENT_DESKTOP" || name == "_NET_SUPPORTED" ||
                   name == "_NET_SUPPORTING_WM_CHECK") {
            // Which work area GDK reads: another desktop's, or none at all
            // under another window manager.
            self->cached.reset();
        }
        return GDK_FILTER_CONTINUE;
    }
};

GdkScreens::GdkScreens() : impl_(std::make_unique<Impl>()) {
    impl_->display = gdk_display_get_default();
    if (impl_->display == nullptr) return;
    g_signal_connect(impl_->display, "monitor-added", G_CALLBACK(+[](GdkDisplay*, GdkMonitor*, gpointer d) {
                         static_cast<Impl*>(d)->changed();
                     }),
                     impl_.get());
    g_signal_connect(impl_->display, "monitor-removed", G_CALLBACK(+[](GdkDisplay*, GdkMonitor*, gpointer d) {
                         static_cast<Impl*>(d)->changed();
                     }),
                     impl_.get());
    GdkScreen* screen = gdk_display_get_default_screen(impl_->display);
    g_signal_connect(screen, "monitors-changed",
                     G_CALLBACK(+[](GdkScreen*, gpointer d) { static_cast<Impl*>(d)->changed(); }),
                     impl_.get());
    g_signal_connect(screen, "size-changed",
                     G_CALLBACK(+[](GdkScreen*, gpointer d) { static_cast<Impl*>(d)->changed(); }),
                     impl_.get());
    if (GDK_IS_X11_DISPLAY(impl_->display)) {
        impl_->root = gdk_screen_get_root_window(screen);
        g_signal_connect(screen, "window-manager-changed",
                         G_CALLBACK(+[](GdkScreen*, gpointer d) { static_cast<Impl*>(d)->cached.reset(); }),
                         impl_.get());
        gdk_window_set_events(impl_->root, static_cast<GdkEventMask>(gdk_window_get_events(impl_->root) |
                                                                     GDK_PROPERTY_CHANGE_MASK));
        gdk_window_add_filter(impl_->root, &Impl::rootFilter, impl_.get());
    }
}

GdkScreens::~GdkScreens() {
    if (impl_->display == nullptr) return;
    if (impl_->root != nullptr) gdk_window_remove_filter(impl_->root, &Impl::rootFilter, impl_.get());
    g_signal_handlers_disconnect_by_data(impl_->display, impl_.get());
    g_signal_handlers_disconnect_by_data(gdk_display_get_default_screen(impl_->display), impl_.get());
    if (impl_->idle != 0) g_source_remove(impl_->idle);
}

Coordinates GdkScreens::currentCoordinates() {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* primary = display ? primaryMonitor(display) : nullptr;
    if (primary == nullptr) return Coordinates(Rect{});
    GdkRectangle geometry;
    gdk_monitor_get_geometry(primary, &geometry);
    return Coordinates(rectOf(geometry));
}

std::vector<Screen> GdkScreens::screens() const {
    const gint64 now = g_get_monotonic_time();
    if (!impl_->cached || (!impl_->keptUntilChange && now - impl_->cachedAt >= kKeepMicroseconds)) {
        auto screens = readScreens(impl_->display);
        impl_->cached = std::move(screens);
        impl_->cachedAt = now;
        impl_->keptUntilChange = knowsWindowManager(impl_->display);
    }
    return *impl_->cached;
}

std::optional<Screen> GdkScreens::mainScreen() const {
    auto all = screens();
    if (all.empty()) return std::nullopt;
    return all.front();
}

Subscription GdkScreens::observeChanges(std::function<void()> changed) {
    return impl_->observers.add(std::move(changed));
}

}  // namespace velmora::platform

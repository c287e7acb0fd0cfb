/*
 * Lists the desktop's monitors as `Screen` values and tells observers when the layout or the work
 * area changes. GDK signals and, on X11, a filter on the root window all lead to `changed`, which
 * merges them into a single idle callback that notifies the observers. Nothing is cached:
 * `screens` and `currentCoordinates` ask GDK on each call, and both convert relative to the
 * primary monitor. The callbacks hold a bare pointer to `Impl`, so the destructor must undo each
 * registration.
 */
#include "Velmora/platform/linux/gdk_screens.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <string>

namespace velmora::platform {

namespace {

Rect rectOf(const GdkRectangle& r) {
    return {static_cast<double>(r.x), static_cast<double>(r.y), static_cast<double>(r.width),
            static_cast<double>(r.height)};
}

// A desktop may have no monitor marked as primary; the first one then stands in. The result is
// null only when GDK gives no monitor at all.
GdkMonitor* primaryMonitor(GdkDisplay* display) {
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    if (primary == nullptr && gdk_display_get_n_monitors(display) > 0) {
        primary = gdk_display_get_monitor(display, 0);
    }
    return primary;
}

}  // namespace

struct GdkScreens::Impl {
    GdkDisplay* display = nullptr;
    GdkWindow* root = nullptr;
    Atom workArea = None;
    ObserverList<> observers;
    // The source id of the pending notification, or 0 when none is queued.
    guint idle = 0;

    // Several changes in a row (a monitor and then its work area) make one
    // notification, on the next turn of the loop.
    void changed() {
        if (idle != 0) return;
        idle = g_idle_add(
            [](gpointer data) -> gboolean {
                auto* self = static_cast<Impl*>(data);
                // Cleared before notifying, so that a change arising while the observers run
                // queues a new notification instead of being lost.
                self->idle = 0;
                self->observers.notify();
                return G_SOURCE_REMOVE;
            },
            this);
    }

    static void monitorsChanged(gpointer, gpointer, gpointer data) { static_cast<Impl*>(data)->changed(); }

    // A panel that appears or resizes changes the work area without changing any monitor, so the
    // root window's property is watched as well. The event is only observed; GDK must still
    // process it, hence GDK_FILTER_CONTINUE.
    static GdkFilterReturn rootFilter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        auto* event = static_cast<XEvent*>(xevent);
        if (event->type == PropertyNotify && event->xproperty.atom == self->workArea) self->changed();
        return GDK_FILTER_CONTINUE;
    }
};

GdkScreens::GdkScreens() : impl_(std::make_unique<Impl>()) {
    impl_->display = gdk_display_get_default();
    // Without a display nothing is registered, and the destructor returns early on the same test.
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
        impl_->workArea = gdk_x11_get_xatom_by_name_for_display(impl_->display, "_NET_WORKAREA");
        // Setting the events replaces the whole mask, so the bits already selected on the root
        // window are kept.
        gdk_window_set_events(impl_->root, static_cast<GdkEventMask>(gdk_window_get_events(impl_->root) |
                                                                     GDK_PROPERTY_CHANGE_MASK));
        gdk_window_add_filter(impl_->root, &Impl::rootFilter, impl_.get());
    }
}

GdkScreens::~GdkScreens() {
    if (impl_->display == nullptr) return;
    // `root` is set only on X11, the one case in which the filter was installed.
    if (impl_->root != nullptr) gdk_window_remove_filter(impl_->root, &Impl::rootFilter, impl_.get());
    g_signal_handlers_disconnect_by_data(impl_->display, impl_.get());
    g_signal_handlers_disconnect_by_data(gdk_display_get_default_screen(impl_->display), impl_.get());
    // A notification still queued would run with a pointer to the freed `Impl`.
    if (impl_->idle != 0) g_source_remove(impl_->idle);
}

// Static, so that code without a `GdkScreens` instance can convert points too. The result
// describes the layout at the time of the call and is not updated later. Without a display or
// monitor it is built on an empty rectangle.
Coordinates GdkScreens::currentCoordinates() {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* primary = display ? primaryMonitor(display) : nullptr;
    if (primary == nullptr) return Coordinates(Rect{});
    GdkRectangle geometry;
    gdk_monitor_get_geometry(primary, &geometry);
    return Coordinates(rectOf(geometry));
}

std::vector<Screen> GdkScreens::screens() const {
    std::vector<Screen> result;
    GdkDisplay* display = impl_->display;
    if (display == nullptr) return result;
    GdkMonitor* primary = primaryMonitor(display);
    if (primary == nullptr) return result;
    GdkRectangle primaryGeometry;
    gdk_monitor_get_geometry(primary, &primaryGeometry);
    Coordinates coordinates(rectOf(primaryGeometry));

    // The primary goes first and the rest follow in GDK's order: for monitors A and B with B
    // primary, the order is B, A. `mainScreen` relies on this when it takes the front element.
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

std::optional<Screen> GdkScreens::mainScreen() const {
    auto all = screens();
    // Empty when there is no display or no monitor, so callers must be ready for no main screen.
    if (all.empty()) return std::nullopt;
    return all.front();
}

Subscription GdkScreens::observeChanges(std::function<void()> changed) {
    return impl_->observers.add(std::move(changed));
}

}  // namespace velmora::platform

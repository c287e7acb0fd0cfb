#include "Velmora/platform/linux/desktop/gtk_capsule_window.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xcomposite.h>
#include <cairo-xlib.h>
#include <gdk/gdkkeysyms.h>
#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>
#include <gtk-layer-shell/gtk-layer-shell.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "Velmora/platform/linux/desktop/x11_coordinates.h"
#include "Velmora/platform/linux/desktop/gdk_screens.h"
#include "Velmora/platform/linux/desktop/gtk_view.h"
#include "Velmora/platform/web_clipping_view.h"

namespace velmora::platform {

namespace {

// Window numbers for windows without an X id: far above any X resource id
// (29 bits), so that they never meet one.
std::int64_t nextWaylandNumber = std::int64_t{1} << 40;

constexpr guint kFocusSettleMilliseconds = 150;

}  // namespace

struct GtkCapsuleWindow::Impl {
    // How the desktop holds the window: an X11 window (also XWayland's), a
    // layer surface of a Wayland compositor that offers them, or a plain
    // Wayland toplevel that the compositor places itself.
    enum class Kind { x11, layer, toplevel };
    Kind kind = Kind::x11;
    GdkPointer& pointer;
    GtkWidget* window = nullptr;
    GdkWindow* gdkWindow = nullptr;
    std::shared_ptr<GtkView> content;
    std::function<bool(const MouseEvent&)> handler;
    std::function<void()> cancel;
    std::function<void()> resignKey;
    Rect frame;
    std::int64_t number = 0;
    // A layer surface's place: its output and its margins from the output's
    // top left, in the output's (top-left) coordinates.
    GdkMonitor* monitor = nullptr;
    int marginLeft = 0, marginTop = 0;
    // A drag that moves the window itself: where in it the button went down.
    bool dragging = false;
    Point dragPress;
    // Where a layer surface's drag began, and whether the compositor
    // measures from there.
    int dragStartLeft = 0, dragStartTop = 0;
    bool fromPressPlace = false;
    // Asked for the keyboard (expanded) and not yet given it.
    bool wantsKey = false;
    // The check that a loss of the focus has lasted.
    guint focusCheck = 0;
    // Configure notifications older than the last frame we set describe a
    // frame that has been replaced already.
    unsigned long setSerial = 0;
    bool canBecomeKey = false;
    bool ignoresMouse = false;
    bool redirected = false;
    // Who had the keyboard focus when we took it, to give it back to.
    Window previousFocus = None;
    // The window's size in pixels as last set, and the bounding shape last
    // applied: width, height, radius; a width of 0 for none.
    int width = 1, height = 1;
    struct Shape {
        int width = 0, height = 0;
        double radius = 0;
        bool operator==(const Shape&) const = default;
    } shape, inputShape;

    explicit Impl(GdkPointer& p) : pointer(p) {}

    Display* xdisplay() const { return GDK_WINDOW_XDISPLAY(gdkWindow); }
    Window xid() const { return GDK_WINDOW_XID(gdkWindow); }
    bool x11() const { return kind == Kind::x11; }
    GtkWindow* gtkWindow() const { return GTK_WINDOW(window); }

    void applyFrame() {
        if (!x11()) {
            applyWaylandFrame();
            return;
        }
        Rect root = GdkScreens::currentCoordinates().rootFromGlobal(frame);
        int x = static_cast<int>(std::lround(root.minX()));
        int y = static_cast<int>(std::lround(root.minY()));
        int width = std::max(1, static_cast<int>(std::lround(root.width())));
        int height = std::max(1, static_cast<int>(std::lround(root.height())));
        this->width = width;
        this->height = height;
        applyShape();
        gtk_widget_set_size_request(window, width, height);
        gtk_window_resize(GTK_WINDOW(window), width, height);
        gtk_window_move(GTK_WINDOW(window), x, y);
        // Also at once, rather than at GTK's next layout, so that the serial
        // below belongs to the request that sets this frame.
        setSerial = NextRequest(xdisplay());
        // A window manager holds a fixed-size window to its size hints, which
        // GTK would only update at its next layout.
        GdkGeometry hints{};
        hints.min_width = hints.max_width = width;
        hints.min_height = hints.max_height = height;
        gdk_window_set_geometry_hints(gdkWindow, &hints,
                                      static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
        gdk_window_move_resize(gdkWindow, x, y, width, height);
    }

    // The output under the top centre of `root`, else the nearest one.
    GdkMonitor* monitorFor(const Rect& root) const {
        GdkDisplay* display = gtk_widget_get_display(window);
        const int x = static_cast<int>(std::lround(root.midX()));
        const int y = static_cast<int>(std::lround(root.minY()));
        GdkMonitor* best = nullptr;
        double bestDistance = 0;
        for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
            GdkMonitor* m = gdk_display_get_monitor(display, i);
            GdkRectangle g;
            gdk_monitor_get_geometry(m, &g);
            const double dx = x < g.x ? g.x - x : (x >= g.x + g.width ? x - (g.x + g.width - 1) : 0);
            const double dy = y < g.y ? g.y - y : (y >= g.y + g.height ? y - (g.y + g.height - 1) : 0);
            const double distance = dx * dx + dy * dy;
            if (best == nullptr || distance < bestDistance) best = m, bestDistance = distance;
        }
        return best;
    }

    // A layer surface is placed by its output and its margins from the
    // output's top left edge; what we publish is computed from the same, so
    // it is where the compositor puts it (short of other surfaces' exclusive
    // zones, which it keeps clear and does not tell).
    void applyWaylandFrame() {
        Rect root = GdkScreens::currentCoordinates().rootFromGlobal(frame);
        width = std::max(1, static_cast<int>(std::lround(root.width())));
        height = std::max(1, static_cast<int>(std::lround(root.height())));
        applyInputShape();
        gtk_widget_set_size_request(window, width, height);
        gtk_window_resize(gtkWindow(), width, height);
        if (kind != Kind::layer) return;
        GdkMonitor* m = monitorFor(root);
        if (m == nullptr) return;
        GdkRectangle g;
        gdk_monitor_get_geometry(m, &g);
        marginLeft = static_cast<int>(std::lround(root.minX())) - g.x;
        marginTop = std::max(0, static_cast<int>(std::lround(root.minY())) - g.y);
        if (m != monitor) {
            monitor = m;
            gtk_layer_set_monitor(gtkWindow(), m);
        }
        applyMargins(g);
    }

    void applyMargins(const GdkRectangle& g) {
        // The compositor clamps nothing for us: a surface pushed past its
        // output's edge would be cut off there.
        marginLeft = std::clamp(marginLeft, 0, std::max(0, g.width - width));
        marginTop = std::clamp(marginTop, 0, std::max(0, g.height - height));
        gtk_layer_set_margin(gtkWindow(), GTK_LAYER_SHELL_EDGE_LEFT, marginLeft);
        gtk_layer_set_margin(gtkWindow(), GTK_LAYER_SHELL_EDGE_TOP, marginTop);
        Rect placed{static_cast<double>(g.x + marginLeft), static_cast<double>(g.y + marginTop),
                    static_cast<double>(width), static_cast<double>(height)};
        frame = GdkScreens::currentCoordinates().globalFromRoot(placed);
    }

    // While the button is held, the compositor keeps sending the pointer's
    // moves to this surface, in its own coordinates (beyond its edges too):
    // the surface follows, a layer surface by its margins. True when the
    // event belonged to the drag.
    bool dragEvent(const MouseEvent& event) {
        if (!dragging) return false;
        if (event.type == EventType::leftMouseUp || event.type == EventType::rightMouseUp) {
            endDrag();
            return true;
        }
        if (event.type != EventType::leftMouseDragged && event.type != EventType::rightMouseDragged) {
            return event.type == EventType::mouseMoved;
        }
        follow(Coordinates::topLeftFromWindow(event.locationInWindow, height));
        return true;
    }

    void endDrag() {
        if (!dragging) return;
        dragging = false;
        gdk_seat_ungrab(gdk_display_get_default_seat(gtk_widget_get_display(window)));
    }

    // Moves the window so that the point `at` of it (top-left coordinates)
    // goes back under the pointer, where the drag's press was. The protocol
    // measures a move from where the surface is now; wlroots' compositors
    // measure a held button's moves from where the surface was at the press,
    // which shows once the pointer is reported outside the surface that
    // follows it. An X server always measures from where the window is.
    void follow(Point at) {
        const double dx = std::round(at.x - dragPress.x), dy = std::round(at.y - dragPress.y);
        if (kind == Kind::x11) {
            frame = Rect{frame.minX() + dx, frame.minY() - dy, frame.width(), frame.height()};
            applyFrame();
            return;
        }
        if (!fromPressPlace && (at.x < 0 || at.y < 0 || at.x >= width || at.y >= height)) fromPressPlace = true;
        if (monitor == nullptr) return;
        GdkRectangle g;
        gdk_monitor_get_geometry(monitor, &g);
        marginLeft = (fromPressPlace ? dragStartLeft : marginLeft) + static_cast<int>(dx);
        marginTop = (fromPressPlace ? dragStartTop : marginTop) + static_cast<int>(dy);
        applyMargins(g);
    }

    // The pointer reaches the window only inside its content's rounded
    // rectangle: the corners pass through to what lies behind by geometry,
    // set once per size and radius, whether or not anybody can see where
    // the pointer is. Passing everything through is an empty region.
    void applyInputShape() {
        Shape wanted;
        if (ignoresMouse) {
            wanted = {-1, -1, 0};
        } else if (double radius = cornerRadius(); radius > 0) {
            wanted = {width, height, radius};
        }
        if (wanted == inputShape) return;
        inputShape = wanted;
        if (wanted.width < 0) {
            cairo_region_t* empty = cairo_region_create();
            gtk_widget_input_shape_combine_region(window, empty);
            cairo_region_destroy(empty);
        } else if (wanted.width == 0) {
            gtk_widget_input_shape_combine_region(window, nullptr);
        } else {
            cairo_region_t* region = roundedRegion(wanted.width, wanted.height, wanted.radius);
            gtk_widget_input_shape_combine_region(window, region);
            cairo_region_destroy(region);
        }
    }

    double cornerRadius() const {
        auto* clipping = dynamic_cast<const WebClippingView*>(content.get());
        return clipping ? clipping->cornerRadius() : 0;
    }

    // Without a compositor the server has no use for the alpha channel and
    // paints the transparent corners black, so the window itself is cut to
    // the content's rounded rectangle. With one, alpha does it, and a shape
    // would only cost the anti-aliased edge.
    void applyShape() {
        applyInputShape();
        Shape wanted;
        double radius = cornerRadius();
        // A Wayland compositor always composes with alpha.
        if (x11() && !gdk_screen_is_composited(gtk_widget_get_screen(window)) && radius > 0) {
            wanted = {width, height, radius};
        }
        if (wanted == shape) return;
        shape = wanted;
        if (wanted.width == 0) {
            gtk_widget_shape_combine_region(window, nullptr);
            return;
        }
        cairo_region_t* region = roundedRegion(wanted.width, wanted.height, wanted.radius);
        gtk_widget_shape_combine_region(window, region);
        cairo_region_destroy(region);
    }

    // The pixels whose centres lie inside the rounded rectangle, one
    // rectangle per run of rows with the same inset.
    static cairo_region_t* roundedRegion(int width, int height, double radius) {
        const double r = std::min({radius, width / 2.0, height / 2.0});
        auto inset = [&](int row) {
            const double centre = row + 0.5;
            const double dy = centre < r ? r - centre : (centre > height - r ? centre - (height - r) : 0);
            if (dy <= 0) return 0;
            return static_cast<int>(std::ceil(r - std::sqrt(std::max(0.0, r * r - dy * dy)) - 0.5));
        };
        cairo_region_t* region = cairo_region_create();
        for (int top = 0; top < height;) {
            const int x = inset(top);
            int bottom = top + 1;
            while (bottom < height && inset(bottom) == x) ++bottom;
            if (width - 2 * x > 0) {
                cairo_rectangle_int_t run{x, top, width - 2 * x, bottom - top};
                cairo_region_union_rectangle(region, &run);
            }
            top = bottom;
        }
        return region;
    }

    static void compositedChanged(GdkScreen*, gpointer data) { static_cast<Impl*>(data)->applyShape(); }

    static gboolean draw(GtkWidget*, cairo_t* cr, gpointer data) {
        // The content's corner radius changes without telling the window;
        // every change is drawn, and the shape follows here.
        static_cast<Impl*>(data)->applyShape();
        // Cleared every time: the window's own paint would otherwise show
        // through the content's transparent areas.
        cairo_save(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_set_source_rgba(cr, 0, 0, 0, 0);
        cairo_paint(cr);
        cairo_restore(cr);
        return FALSE;
    }

    // A compositor that holds the pointer for the surface it was pressed on
    // never lets it leave during a drag; one that does not (sway 1.7 with
    // layer surfaces) would send the release elsewhere: the drag ends here,
    // where the surface is.
    static gboolean left(GtkWidget*, GdkEventCrossing* event, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (self->dragging && !self->x11() && event->mode == GDK_CROSSING_NORMAL) {
            self->endDrag();
            self->pointer.forgetButtons();
        }
        return FALSE;
    }

    static gboolean focusIn(GtkWidget*, GdkEventFocus*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // Asked for at once (exclusive), kept only on demand: a click
        // elsewhere then takes the focus from us again.
        if (self->kind == Kind::layer && self->wantsKey && self->canBecomeKey) {
            gtk_layer_set_keyboard_mode(self->gtkWindow(), GTK_LAYER_SHELL_KEYBOARD_MODE_ON_DEMAND);
        }
        self->wantsKey = false;
        return FALSE;
    }

    static gboolean focusOut(GtkWidget*, GdkEventFocus*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // The focus comes and goes around grabs, and an X server without a
        // window manager moves it with the pointer: only a loss that still
        // holds a moment later is the desktop giving the focus elsewhere.
        if (self->focusCheck != 0) g_source_remove(self->focusCheck);
        self->focusCheck = g_timeout_add(kFocusSettleMilliseconds, &Impl::focusSettled, self);
        return FALSE;
    }

    // Another client's keyboard grab (a window manager's menu) takes the
    // keys for a while and GTK calls the window inactive meanwhile, but the
    // server's focus stays where it was.
    bool keepsX11Focus() const {
        if (!x11()) return false;
        Window focus = None;
        int revert = 0;
        XGetInputFocus(xdisplay(), &focus, &revert);
        return focus == xid();
    }

    // A click in another window of ours is no click outside, wherever the
    // focus went with it.
    static bool anotherOfOursIsActive() {
        GList* windows = gtk_window_list_toplevels();
        bool active = false;
        for (GList* l = windows; l != nullptr && !active; l = l->next) {
            active = gtk_window_is_active(GTK_WINDOW(l->data));
        }
        g_list_free(windows);
        if (active) return true;
        // One that takes no focus: a window manager then gives the focus to
        // nobody, but the pointer is over it.
        GdkDisplay* display = gdk_display_get_default();
        GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
        GdkDevice* device = seat ? gdk_seat_get_pointer(seat) : nullptr;
        return device != nullptr && gdk_device_get_window_at_position(device, nullptr, nullptr) != nullptr;
    }

    static gboolean focusSettled(gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->focusCheck = 0;
        // Only the desktop's own taking of the focus: our resignation turns
        // `canBecomeKey` off or comes with the window leaving the screen.
        if (!self->canBecomeKey || !gtk_widget_get_visible(self->window) || !self->resignKey ||
            gtk_window_is_active(self->gtkWindow()) || anotherOfOursIsActive() || self->keepsX11Focus()) {
            return G_SOURCE_REMOVE;
        }
        auto resign = self->resignKey;
        resign();
        return G_SOURCE_REMOVE;
    }

    static gboolean keyPressed(GtkWidget*, GdkEventKey* event, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // Connected after GTK's own handling, which offers the key to the
        // content first: only a key nobody used arrives here.
        if (event->keyval != GDK_KEY_Escape || !self->cancel) return FALSE;
        auto cancel = self->cancel;
        cancel();
        return TRUE;
    }

    static GdkFilterReturn configured(GdkXEvent* xevent, GdkEvent*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        auto* event = static_cast<XEvent*>(xevent);
        if (event->type != ConfigureNotify || event->xconfigure.window != self->xid())
            return GDK_FILTER_CONTINUE;
        if (event->xconfigure.serial < self->setSerial) return GDK_FILTER_CONTINUE;
        int x = event->xconfigure.x, y = event->xconfigure.y;
        if (!event->xconfigure.send_event) {
            // A real notification is relative to the parent, which is a
            // window manager's frame when there is one.
            Window child = None;
            gdk_x11_display_error_trap_push(gdk_window_get_display(self->gdkWindow));
            XTranslateCoordinates(self->xdisplay(), self->xid(), DefaultRootWindow(self->xdisplay()), 0, 0,
                                  &x, &y, &child);
            if (gdk_x11_display_error_trap_pop(gdk_window_get_display(self->gdkWindow)) != 0) {
                return GDK_FILTER_CONTINUE;
            }
        }
        Rect root{static_cast<double>(x), static_cast<double>(y),
                  static_cast<double>(event->xconfigure.width),
                  static_cast<double>(event->xconfigure.height)};
        self->frame = GdkScreens::currentCoordinates().globalFromRoot(root);
        return GDK_FILTER_CONTINUE;
    }

    void redirect() {
        int eventBase = 0, errorBase = 0;
        if (redirected || !XCompositeQueryExtension(xdisplay(), &eventBase, &errorBase)) return;
        GdkDisplay* display = gdk_window_get_display(gdkWindow);
        gdk_x11_display_error_trap_push(display);
        // Automatic: the server keeps composing the window onto the screen as
        // before, and its pixels stay readable with their alpha.
        XCompositeRedirectWindow(xdisplay(), xid(), CompositeRedirectAutomatic);
        redirected = gdk_x11_display_error_trap_pop(display) == 0;
    }
};

GtkCapsuleWindow::GtkCapsuleWindow(GdkPointer& pointer) : impl_(std::make_unique<Impl>(pointer)) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    impl_->window = window;
    GtkWindow* w = GTK_WINDOW(window);
    GdkDisplay* display = gtk_widget_get_display(window);
    if (!GDK_IS_X11_DISPLAY(display)) {
        impl_->kind = gtk_layer_is_supported() ? Impl::Kind::layer : Impl::Kind::toplevel;
        impl_->number = nextWaylandNumber++;
    }
    gtk_window_set_title(w, "Velmora");
    gtk_window_set_decorated(w, FALSE);
    gtk_window_set_resizable(w, FALSE);
    if (impl_->kind == Impl::Kind::layer) {
        // Above ordinary windows on every workspace, out of taskbars, and
        // never focused unless it asks: what a layer surface on the top
        // layer is by nature. Anchored to the top and the left edges, so
        // that its margins place it anywhere along the top of its output.
        gtk_layer_init_for_window(w);
        gtk_layer_set_namespace(w, "velmora");
        gtk_layer_set_layer(w, GTK_LAYER_SHELL_LAYER_TOP);
        gtk_layer_set_anchor(w, GTK_LAYER_SHELL_EDGE_TOP, TRUE);
        gtk_layer_set_anchor(w, GTK_LAYER_SHELL_EDGE_LEFT, TRUE);
        gtk_layer_set_keyboard_mode(w, GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
    } else {
        gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_UTILITY);
        gtk_window_set_keep_above(w, TRUE);
        gtk_window_stick(w);
        gtk_window_set_skip_taskbar_hint(w, TRUE);
        gtk_window_set_skip_pager_hint(w, TRUE);
        gtk_window_set_focus_on_map(w, FALSE);
        gtk_window_set_accept_focus(w, FALSE);
    }
    gtk_widget_set_app_paintable(window, TRUE);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) {
        gtk_widget_set_visual(window, rgba);
    }
    gtk_widget_add_events(window, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                      GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK | GDK_KEY_PRESS_MASK |
                                      GDK_FOCUS_CHANGE_MASK | GDK_LEAVE_NOTIFY_MASK);
    if (GApplication* app = g_application_get_default(); app != nullptr && GTK_IS_APPLICATION(app)) {
        gtk_window_set_application(w, GTK_APPLICATION(app));
    }
    g_signal_connect(window, "draw", G_CALLBACK(&Impl::draw), impl_.get());
    g_signal_connect_after(window, "key-press-event", G_CALLBACK(&Impl::keyPressed), impl_.get());
    g_signal_connect(window, "focus-in-event", G_CALLBACK(&Impl::focusIn), impl_.get());
    g_signal_connect(window, "leave-notify-event", G_CALLBACK(&Impl::left), impl_.get());
    g_signal_connect(window, "focus-out-event", G_CALLBACK(&Impl::focusOut), impl_.get());
    gtk_widget_set_size_request(window, 1, 1);
    gtk_widget_realize(window);
    impl_->gdkWindow = gtk_widget_get_window(window);
    if (impl_->x11()) {
        gdk_window_add_filter(impl_->gdkWindow, &Impl::configured, impl_.get());
        impl_->redirect();
    }
    g_signal_connect(gtk_widget_get_screen(window), "composited-changed",
                     G_CALLBACK(&Impl::compositedChanged), impl_.get());
    impl_->pointer.attach(impl_->gdkWindow, [impl = impl_.get()](const MouseEvent& event) {
        if (impl->dragEvent(event)) return false;
        if (!impl->handler) return true;
        auto handler = impl->handler;
        return handler(event);
    });
}

GtkCapsuleWindow::~GtkCapsuleWindow() {
    if (impl_->focusCheck != 0) g_source_remove(impl_->focusCheck);
    impl_->pointer.detach(impl_->gdkWindow);
    if (impl_->x11()) gdk_window_remove_filter(impl_->gdkWindow, &Impl::configured, impl_.get());
    g_signal_handlers_disconnect_by_data(impl_->window, impl_.get());
    g_signal_handlers_disconnect_by_data(gtk_widget_get_screen(impl_->window), impl_.get());
    // The content belongs to its view: give it back before the window goes.
    if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(impl_->window))) {
        gtk_container_remove(GTK_CONTAINER(impl_->window), child);
    }
    gtk_widget_destroy(impl_->window);
}

void GtkCapsuleWindow::setContentView(std::shared_ptr<View> view) {
    auto gtkView = std::dynamic_pointer_cast<GtkView>(view);
    if (view && !gtkView) throw std::invalid_argument("the capsule window shows GTK views only");
    if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(impl_->window))) {
        gtk_container_remove(GTK_CONTAINER(impl_->window), child);
    }
    impl_->content = gtkView;
    if (gtkView) {
        gtk_container_add(GTK_CONTAINER(impl_->window), gtkView->widget());
        gtk_widget_show(gtkView->widget());
    }
    impl_->applyShape();
}

Rect GtkCapsuleWindow::frame() const {
    return impl_->frame;
}

void GtkCapsuleWindow::setFrame(const Rect& frame, bool display) {
    // A drag of a layer surface moves it by itself until the button goes up.
    if (impl_->dragging) return;
    impl_->frame = frame;
    impl_->applyFrame();
    if (display && gtk_widget_get_mapped(impl_->window)) gtk_widget_queue_draw(impl_->window);
}

void GtkCapsuleWindow::orderFrontRegardless() {
    if (!gtk_widget_get_visible(impl_->window)) {
        // A window manager may have placed the window elsewhere while it was
        // unmapped: set the frame again before mapping. It also forgets the
        // states of a withdrawn window.
        impl_->applyFrame();
        if (impl_->kind != Impl::Kind::layer) {
            gtk_window_set_keep_above(GTK_WINDOW(impl_->window), TRUE);
            gtk_window_stick(GTK_WINDOW(impl_->window));
        }
        gtk_widget_show(impl_->window);
        // A new surface starts with no input region of its own.
        impl_->inputShape = {};
        impl_->applyInputShape();
    }
    // Without a window manager keep-above is only a hint.
    if (impl_->x11()) gdk_window_raise(impl_->gdkWindow);
}

void GtkCapsuleWindow::makeKeyAndOrderFront() {
    orderFrontRegardless();
    if (!impl_->canBecomeKey) return;
    if (impl_->kind == Impl::Kind::layer) {
        if (gtk_window_is_active(impl_->gtkWindow())) return;
        // Exclusive gets the keyboard now rather than at the next click;
        // the focus-in handler relaxes it to on demand.
        impl_->wantsKey = true;
        gtk_layer_set_keyboard_mode(impl_->gtkWindow(), GTK_LAYER_SHELL_KEYBOARD_MODE_EXCLUSIVE);
        return;
    }
    if (!impl_->x11()) {
        gtk_window_present(impl_->gtkWindow());
        return;
    }
    Window focus = None;
    int revert = 0;
    XGetInputFocus(impl_->xdisplay(), &focus, &revert);
    if (focus != impl_->xid() && focus != None && focus != PointerRoot) impl_->previousFocus = focus;
    // Present with the server's current time: without a window manager a
    // request without a real time is ignored.
    gtk_window_present_with_time(GTK_WINDOW(impl_->window), gdk_x11_get_server_time(impl_->gdkWindow));
}

void GtkCapsuleWindow::resignKeyWindow() {
    if (impl_->kind == Impl::Kind::layer) {
        // The compositor gives the keyboard back to whoever had it.
        impl_->wantsKey = false;
        gtk_layer_set_keyboard_mode(impl_->gtkWindow(), impl_->canBecomeKey
                                                            ? GTK_LAYER_SHELL_KEYBOARD_MODE_ON_DEMAND
                                                            : GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
        return;
    }
    // Unmapping would also give the focus up, but the window would leave the
    // screen for a moment and a window manager may place it anew.
    gtk_window_set_accept_focus(GTK_WINDOW(impl_->window), impl_->canBecomeKey);
    if (!impl_->x11()) return;
    GdkDisplay* display = gdk_window_get_display(impl_->gdkWindow);
    Window previous = std::exchange(impl_->previousFocus, None);
    gdk_x11_display_error_trap_push(display);
    XWindowAttributes attributes{};
    bool viewable = previous != None && XGetWindowAttributes(impl_->xdisplay(), previous, &attributes) &&
                    attributes.map_state == IsViewable;
    gdk_x11_display_error_trap_pop_ignored(display);
    gdk_x11_display_error_trap_push(display);
    XSetInputFocus(impl_->xdisplay(), viewable ? previous : PointerRoot, RevertToPointerRoot,
                   gdk_x11_get_server_time(impl_->gdkWindow));
    XFlush(impl_->xdisplay());
    gdk_x11_display_error_trap_pop_ignored(display);
}

void GtkCapsuleWindow::orderOut() {
    impl_->endDrag();
    gtk_widget_hide(impl_->window);
}

bool GtkCapsuleWindow::isVisible() const {
    return gtk_widget_get_visible(impl_->window);
}

bool GtkCapsuleWindow::isKeyWindow() const {
    // Without a window manager the X server's focus follows the pointer, and
    // GTK calls a window under it active even when it takes no focus.
    return impl_->canBecomeKey && gtk_window_is_active(GTK_WINDOW(impl_->window));
}

std::int64_t GtkCapsuleWindow::windowNumber() const {
    return impl_->x11() ? static_cast<std::int64_t>(impl_->xid()) : impl_->number;
}

void GtkCapsuleWindow::setCanBecomeKey(bool canBecomeKey) {
    impl_->canBecomeKey = canBecomeKey;
    if (impl_->kind == Impl::Kind::layer) {
        if (!canBecomeKey) {
            impl_->wantsKey = false;
            gtk_layer_set_keyboard_mode(impl_->gtkWindow(), GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
        } else if (!impl_->wantsKey) {
            gtk_layer_set_keyboard_mode(impl_->gtkWindow(), GTK_LAYER_SHELL_KEYBOARD_MODE_ON_DEMAND);
        }
        return;
    }
    gtk_window_set_accept_focus(GTK_WINDOW(impl_->window), canBecomeKey);
}

bool GtkCapsuleWindow::canBecomeKey() const {
    return impl_->canBecomeKey;
}

void GtkCapsuleWindow::setIgnoresMouseEvents(bool ignores) {
    if (impl_->ignoresMouse == ignores) return;
    impl_->ignoresMouse = ignores;
    impl_->applyInputShape();
}

bool GtkCapsuleWindow::ignoresMouseEvents() const {
    return impl_->ignoresMouse;
}

void GtkCapsuleWindow::setEventHandler(std::function<bool(const MouseEvent&)> handler) {
    impl_->handler = std::move(handler);
}

void GtkCapsuleWindow::setResignKeyHandler(std::function<void()> handler) {
    impl_->resignKey = std::move(handler);
}

void GtkCapsuleWindow::sendEvent(const MouseEvent& event) {
    impl_->pointer.send(impl_->gdkWindow, event);
}

void GtkCapsuleWindow::postEvent(const MouseEvent& event) {
    impl_->pointer.post(impl_->gdkWindow, event);
}

void GtkCapsuleWindow::trackEvents(EventMask mask, double timeout, const TrackingHandler& handler) {
    impl_->pointer.track(impl_->gdkWindow, mask, timeout, handler);
}

void GtkCapsuleWindow::endTracking() {
    impl_->pointer.endTracking(impl_->gdkWindow);
}

void GtkCapsuleWindow::performWindowDrag(const MouseEvent& mouseDown) {
    Point press =
        Coordinates::topLeftFromWindow(mouseDown.locationInWindow, gdk_window_get_height(impl_->gdkWindow));
    // Nobody moves a layer surface but its client. Under XWayland the
    // compositor would take the release for its own move, and XWayland would
    // go on believing the button held: the window follows the pointer's
    // moves itself, which reach it while the button is held.
    if (impl_->kind == Impl::Kind::layer || (impl_->x11() && !impl_->pointer.locatesOutsideWindows())) {
        impl_->dragPress = press;
        impl_->dragging = true;
        impl_->dragStartLeft = impl_->marginLeft;
        impl_->dragStartTop = impl_->marginTop;
        impl_->fromPressPlace = false;
        // GDK hands a window only the moves over it unless it holds the
        // pointer: the press's loop lets go, and the drag takes it until the
        // release.
        impl_->pointer.releaseGrab();
        gdk_seat_grab(gdk_display_get_default_seat(gtk_widget_get_display(impl_->window)), impl_->gdkWindow,
                      GDK_SEAT_CAPABILITY_ALL_POINTING, FALSE, nullptr, nullptr, nullptr, nullptr);
        // The move that made this a drag has gone by already: catch up with
        // it, or a compositor that sends a layer surface only the moves over
        // it would leave the pointer behind at once.
        GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(impl_->window));
        if (GdkDevice* device = seat ? gdk_seat_get_pointer(seat) : nullptr) {
            double x = 0, y = 0;
            gdk_window_get_device_position_double(impl_->gdkWindow, device, &x, &y, nullptr);
            impl_->follow({x, y});
        }
        return;
    }
    // A tracking loop's grab would keep the window manager from taking the
    // pointer for the move.
    impl_->pointer.releaseGrab();
    // From where the button went down, not where the pointer is now: on a
    // busy machine the pointer is well past it by the time the drag starts,
    // and the window would trail it by that much for the whole move.
    int originX = 0, originY = 0;
    gdk_window_get_origin(impl_->gdkWindow, &originX, &originY);
    int x = originX + static_cast<int>(std::lround(press.x));
    int y = originY + static_cast<int>(std::lround(press.y));
    gint button = mouseDown.type == EventType::rightMouseDown ? 3 : 1;
    // Through the window manager's move where it offers one; GTK moves the
    // window itself where none does.
    gtk_window_begin_move_drag(GTK_WINDOW(impl_->window), button, x, y, impl_->pointer.serverTime(mouseDown));
}

void GtkCapsuleWindow::setCancelOperation(std::function<void()> cancel) {
    impl_->cancel = std::move(cancel);
}

namespace {

Image imageOfSurface(cairo_surface_t* surface) {
    Image result;
    result.width = cairo_image_surface_get_width(surface);
    result.height = cairo_image_surface_get_height(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const std::size_t row = static_cast<std::size_t>(result.width) * 4;
    result.pixels.resize(row * result.height);
    for (int y = 0; y < result.height; ++y) {
        std::memcpy(result.pixels.data() + row * y, data + static_cast<std::size_t>(stride) * y, row);
    }
    return result;
}

}  // namespace

std::optional<Image> GtkCapsuleWindow::compositedImage() {
    if (!gtk_widget_get_mapped(impl_->window)) return std::nullopt;
    if (impl_->x11()) impl_->redirect();
    if (!impl_->redirected) {
        // No window pixmap to read (a Wayland compositor keeps its buffers
        // to itself): the window draws itself into an image instead, which
        // is what it hands the compositor.
        const int width = gtk_widget_get_allocated_width(impl_->window);
        const int height = gtk_widget_get_allocated_height(impl_->window);
        if (width <= 0 || height <= 0) return std::nullopt;
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
        cairo_t* cr = cairo_create(surface);
        gtk_widget_draw(impl_->window, cr);
        cairo_destroy(cr);
        cairo_surface_flush(surface);
        std::optional<Image> image;
        if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) image = imageOfSurface(surface);
        cairo_surface_destroy(surface);
        return image;
    }
    GdkDisplay* display = gdk_window_get_display(impl_->gdkWindow);
    Display* x = impl_->xdisplay();
    gdk_display_sync(display);
    gdk_x11_display_error_trap_push(display);
    XWindowAttributes attributes{};
    std::optional<Image> image;
    if (XGetWindowAttributes(x, impl_->xid(), &attributes) && attributes.map_state == IsViewable) {
        Pixmap pixmap = XCompositeNameWindowPixmap(x, impl_->xid());
        XSync(x, False);
        if (pixmap != None) {
            cairo_surface_t* source =
                cairo_xlib_surface_create(x, pixmap, attributes.visual, attributes.width, attributes.height);
            cairo_surface_t* copy =
                cairo_image_surface_create(CAIRO_FORMAT_ARGB32, attributes.width, attributes.height);
            cairo_t* cr = cairo_create(copy);
            cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
            cairo_set_source_surface(cr, source, 0, 0);
            cairo_paint(cr);
            cairo_destroy(cr);
            cairo_surface_flush(copy);
            if (cairo_surface_status(copy) == CAIRO_STATUS_SUCCESS) image = imageOfSurface(copy);
            cairo_surface_destroy(copy);
            cairo_surface_destroy(source);
            XFreePixmap(x, pixmap);
        }
    }
    if (gdk_x11_display_error_trap_pop(display) != 0) return std::nullopt;
    return image;
}

GtkWidget* GtkCapsuleWindow::widget() const {
    return impl_->window;
}

}  // namespace velmora::platform

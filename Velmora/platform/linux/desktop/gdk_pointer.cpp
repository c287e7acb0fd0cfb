#include "Velmora/platform/linux/desktop/gdk_pointer.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cmath>
#include <map>
#include <optional>
#include <string_view>

#include "Velmora/platform/linux/desktop/x11_coordinates.h"
#include "Velmora/platform/linux/desktop/gdk_screens.h"
#include "Velmora/platform/linux/desktop/xinput_global_monitor.h"

namespace velmora::platform {

namespace {

// Timeouts beyond this are "no limit" (callers pass the largest double).
constexpr double kNoLimit = 1e9;

GdkDevice* pointerDevice(GdkDisplay* display) {
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    return seat ? gdk_seat_get_pointer(seat) : nullptr;
}

std::optional<EventType> buttonType(GdkEventType kind, guint button) {
    bool down = kind == GDK_BUTTON_PRESS;
    switch (button) {
        case 1:
            return down ? EventType::leftMouseDown : EventType::leftMouseUp;
        case 3:
            return down ? EventType::rightMouseDown : EventType::rightMouseUp;
        default:
            return down ? EventType::otherMouseDown : EventType::otherMouseUp;
    }
}

// Whether X server time `a` comes after `b`; the 32-bit millisecond clock
// wraps after 49 days.
bool laterTime(guint32 a, guint32 b) {
    return static_cast<gint32>(a - b) > 0;
}

EventType motionType(guint state) {
    if (state & GDK_BUTTON1_MASK) return EventType::leftMouseDragged;
    if (state & GDK_BUTTON3_MASK) return EventType::rightMouseDragged;
    if (state & GDK_BUTTON2_MASK) return EventType::otherMouseDragged;
    return EventType::mouseMoved;
}

}  // namespace

struct GdkPointer::Impl {
    Clock& clock;
    GdkDisplay* display = gdk_display_get_default();
    std::map<GdkWindow*, WindowHandler> windows;

    struct Local {
        EventMask mask;
        std::shared_ptr<std::function<bool(const MouseEvent&)>> handler;
    };
    std::map<std::uint64_t, Local> locals;
    struct Global {
        EventMask mask;
        std::shared_ptr<std::function<void(const MouseEvent&)>> handler;
    };
    std::map<std::uint64_t, Global> globals;
    std::uint64_t nextId = 1;
    std::unique_ptr<X11GlobalMonitor> globalMonitor;

    struct Tracking {
        GdkWindow* toplevel;
        EventMask mask;
        const CapsuleWindow::TrackingHandler* handler;
        bool stop = false;
        bool grabbed = false;
        double lastEvent = 0;
        Tracking* outer = nullptr;
    };
    Tracking* tracking = nullptr;
    // The last real press, so that a window manager's move can be stamped
    // with the press's own server time: a move started with an older or a
    // made-up time may be refused.
    std::optional<MouseEvent> lastPress;
    guint32 lastPressTime = GDK_CURRENT_TIME;
    // The buttons as our windows' own presses and releases left them: a
    // press on one of our windows holds the pointer until its release.
    unsigned buttons = 0;
    const bool locatesOutside;

    // Where the pointer is, in root coordinates, as the latest word of it
    // told: an event of our windows or the global monitor's look. Asking the
    // server is a round trip, and the panel asks on every other tick of its
    // timer. Kept only while the global monitor hears of every device move
    // (the raw moves over our windows too), each of which drops it unless
    // the place is as new as the move. Stamped with the server time of the
    // newest move it includes.
    // A warp (XWarpPointer, as xdotool's mousemove does) moves no device,
    // so nothing reports it: the place is also asked again once it is older
    // than kPlaceLifetime, which bounds how long a warped pointer can stand
    // over a capsule that still lets clicks through.
    static constexpr double kPlaceLifetime = 0.25;
    struct Place {
        Point root;
        guint32 time = 0;
        double takenAt = 0;  // our uptime
    };
    std::optional<Place> place;
    guint32 lastMove = 0;

    bool keepsPlace() const { return locatesOutside && globalMonitor != nullptr; }

    void moved(guint32 time) {
        if (laterTime(time, lastMove)) lastMove = time;
        if (place && laterTime(time, place->time)) place.reset();
    }

    // A real event of our windows says where the pointer was at its time: the
    // place while no device has moved since.
    void heard(GdkEvent* event) {
        if (!keepsPlace()) return;
        double x = 0, y = 0;
        guint32 time = gdk_event_get_time(event);
        bool synthetic = false;
        switch (gdk_event_get_event_type(event)) {
            case GDK_MOTION_NOTIFY:
                synthetic = event->motion.send_event;
                break;
            case GDK_BUTTON_PRESS:
            case GDK_BUTTON_RELEASE:
                synthetic = event->button.send_event;
                break;
            case GDK_ENTER_NOTIFY:
            case GDK_LEAVE_NOTIFY:
                synthetic = event->crossing.send_event;
                break;
            default:
                return;
        }
        if (synthetic || time == GDK_CURRENT_TIME || laterTime(lastMove, time)) return;
        if (!gdk_event_get_root_coords(event, &x, &y)) return;
        place = Place{{x, y}, time, clock.uptime()};
    }

    explicit Impl(Clock& c) : clock(c), locatesOutside(seesPointerEverywhere(display)) {}

    // XWayland follows the pointer only over X clients' windows; over a
    // native Wayland window it keeps the last place it saw. Newer servers
    // say so by an extension, all of them by their outputs' names. Asked
    // once: the display stays what it is for the process's life.
    static bool seesPointerEverywhere(GdkDisplay* display) {
        if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
        int opcode = 0, event = 0, error = 0;
        if (XQueryExtension(gdk_x11_display_get_xdisplay(display), "XWAYLAND", &opcode, &event, &error)) {
            return false;
        }
        for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
            const char* model = gdk_monitor_get_model(gdk_display_get_monitor(display, i));
            if (model != nullptr && std::string_view(model).starts_with("XWAYLAND")) return false;
        }
        return true;
    }

    bool ours(unsigned long xid) const {
        GdkScreen* screen = gdk_display_get_default_screen(display);
        GList* tops = gdk_screen_get_toplevel_windows(screen);
        bool found = false;
        for (GList* l = tops; l != nullptr && !found; l = l->next) {
            auto* window = GDK_WINDOW(l->data);
            found = GDK_IS_X11_WINDOW(window) && GDK_WINDOW_XID(window) == xid;
        }
        g_list_free(tops);
        return found;
    }

    // The event in its toplevel's coordinates (bottom-left origin).
    std::optional<MouseEvent> translate(GdkEvent* event, GdkWindow* toplevel) const {
        MouseEvent mouse;
        double x = 0, y = 0;
        GdkEventType kind = gdk_event_get_event_type(event);
        switch (kind) {
            case GDK_BUTTON_PRESS:
            case GDK_BUTTON_RELEASE:
                mouse.type = *buttonType(kind, event->button.button);
                x = event->button.x;
                y = event->button.y;
                mouse.clickCount = 1;
                mouse.pressure = kind == GDK_BUTTON_PRESS ? 1.0 : 0.0;
                break;
            case GDK_MOTION_NOTIFY:
                mouse.type = motionType(event->motion.state);
                x = event->motion.x;
                y = event->motion.y;
                break;
            case GDK_SCROLL:
                mouse.type = EventType::scrollWheel;
                x = event->scroll.x;
                y = event->scroll.y;
                switch (event->scroll.direction) {
                    case GDK_SCROLL_UP:
                        mouse.scrollingDeltaY = 1;
                        break;
                    case GDK_SCROLL_DOWN:
                        mouse.scrollingDeltaY = -1;
                        break;
                    case GDK_SCROLL_LEFT:
                        mouse.scrollingDeltaX = 1;
                        break;
                    case GDK_SCROLL_RIGHT:
                        mouse.scrollingDeltaX = -1;
                        break;
                    case GDK_SCROLL_SMOOTH:
                        mouse.scrollingDeltaX = -event->scroll.delta_x;
                        mouse.scrollingDeltaY = -event->scroll.delta_y;
                        break;
                }
                break;
            default:
                return std::nullopt;
        }
        // Up through client-side child windows, which need no round trip
        // (and must never be made native by asking for their X id).
        for (GdkWindow* w = event->any.window; w != nullptr && w != toplevel; w = gdk_window_get_parent(w)) {
            gdk_window_coords_to_parent(w, x, y, &x, &y);
        }
        mouse.locationInWindow = Coordinates::windowFromTopLeft({x, y}, gdk_window_get_height(toplevel));
        mouse.windowNumber =
            GDK_IS_X11_WINDOW(toplevel) ? static_cast<std::int64_t>(GDK_WINDOW_XID(toplevel)) : 0;
        mouse.timestamp = clock.uptime();
        return mouse;
    }

    // Whether a toplevel of ours is off the screen: hidden by us, withdrawn or
    // iconified. GDK hands out the unmap of a hide late, after a show that
    // followed it at once; that window is still on the screen.
    static bool offScreen(GdkWindow* toplevel) {
        gpointer widget = nullptr;
        gdk_window_get_user_data(toplevel, &widget);
        const bool shown =
            widget == nullptr || !GTK_IS_WIDGET(widget) || gtk_widget_get_visible(GTK_WIDGET(widget));
        return !shown || (gdk_window_get_state(toplevel) &
                          (GDK_WINDOW_STATE_WITHDRAWN | GDK_WINDOW_STATE_ICONIFIED)) != 0;
    }

    // Another client's grab took the pointer from a tracking loop, or its
    // window left the screen: the release it waits for will never come.
    void endTrackingFor(GdkEvent* event) {
        if (tracking == nullptr || event->any.window == nullptr) return;
        GdkEventType kind = gdk_event_get_event_type(event);
        bool lost = false;
        if (kind == GDK_UNMAP) {
            lost = event->any.window == tracking->toplevel && offScreen(tracking->toplevel);
        } else if (kind == GDK_GRAB_BROKEN && !event->grab_broken.keyboard && !event->grab_broken.implicit) {
            // Our own grab replacing the press's implicit one is no loss.
            GdkWindow* taker = event->grab_broken.grab_window;
            lost = gdk_window_get_toplevel(event->any.window) == tracking->toplevel &&
                   (taker == nullptr || gdk_window_get_toplevel(taker) != tracking->toplevel);
        }
        if (!lost || tracking->stop) return;
        tracking->grabbed = false;
        (*tracking->handler)(nullptr, tracking->stop);
        tracking->stop = true;
    }

    // False when the event was swallowed.
    bool filter(GdkEvent* event) {
        GdkEventType kind = gdk_event_get_event_type(event);
        heard(event);
        if (kind == GDK_UNMAP || kind == GDK_GRAB_BROKEN) endTrackingFor(event);
        if (kind != GDK_BUTTON_PRESS && kind != GDK_BUTTON_RELEASE && kind != GDK_MOTION_NOTIFY &&
            kind != GDK_SCROLL) {
            return true;
        }
        if (event->any.window == nullptr) return true;
        GdkWindow* toplevel = gdk_window_get_toplevel(event->any.window);
        auto mouse = translate(event, toplevel);
        if (!mouse) return true;
        if (kind == GDK_BUTTON_PRESS) {
            lastPress = mouse;
            lastPressTime = gdk_event_get_time(event);
        }
        if ((kind == GDK_BUTTON_PRESS || kind == GDK_BUTTON_RELEASE) && !event->button.send_event) {
            const unsigned bit = event->button.button == 1   ? 1u << 0
                                 : event->button.button == 3 ? 1u << 1
                                 : event->button.button == 2 ? 1u << 2
                                                             : 0u;
            buttons = kind == GDK_BUTTON_PRESS ? buttons | bit : buttons & ~bit;
        }
        if (tracking != nullptr && tracking->toplevel == toplevel && matches(tracking->mask, mouse->type)) {
            tracking->lastEvent = clock.uptime();
            (*tracking->handler)(&*mouse, tracking->stop);
            return false;
        }
        std::vector<std::shared_ptr<std::function<bool(const MouseEvent&)>>> handlers;
        for (auto& [id, local] : locals) {
            if (matches(local.mask, mouse->type)) handlers.push_back(local.handler);
        }
        for (auto& handler : handlers) {
            if (!(*handler)(*mouse)) return false;
        }
        if (auto it = windows.find(toplevel); it != windows.end()) {
            WindowHandler handler = it->second;  // it may detach itself
            if (handler && !handler(*mouse)) return false;
        }
        return true;
    }

    static void dispatch(GdkEvent* event, gpointer data) {
        if (static_cast<Impl*>(data)->filter(event)) gtk_main_do_event(event);
    }

    void global(EventType type, double rootX, double rootY) {
        // Looked up after the moves read so far.
        if (keepsPlace()) place = Place{{rootX, rootY}, lastMove, clock.uptime()};
        MouseEvent mouse;
        mouse.type = type;
        mouse.locationInWindow = GdkScreens::currentCoordinates().globalFromRoot(Point{rootX, rootY});
        mouse.timestamp = clock.uptime();
        mouse.clickCount = isMouseDown(type) ? 1 : 0;
        mouse.pressure = isMouseDown(type) ? 1.0 : 0.0;
        std::vector<std::shared_ptr<std::function<void(const MouseEvent&)>>> handlers;
        for (auto& [id, g] : globals) {
            if (matches(g.mask, type)) handlers.push_back(g.handler);
        }
        for (auto& handler : handlers) (*handler)(mouse);
    }

    // A GDK event for a synthetic one, aimed at the deepest child window under
    // its point as a real one would be; null for kinds we do not make.
    GdkEvent* synthesize(GdkWindow* toplevel, const MouseEvent& mouse) const {
        GdkEventType kind;
        guint button = 0;
        guint state = 0;
        switch (mouse.type) {
            case EventType::leftMouseDown:
                kind = GDK_BUTTON_PRESS, button = 1;
                break;
            case EventType::leftMouseUp:
                kind = GDK_BUTTON_RELEASE, button = 1, state = GDK_BUTTON1_MASK;
                break;
            case EventType::rightMouseDown:
                kind = GDK_BUTTON_PRESS, button = 3;
                break;
            case EventType::rightMouseUp:
                kind = GDK_BUTTON_RELEASE, button = 3, state = GDK_BUTTON3_MASK;
                break;
            case EventType::mouseMoved:
                kind = GDK_MOTION_NOTIFY;
                break;
            case EventType::leftMouseDragged:
                kind = GDK_MOTION_NOTIFY, state = GDK_BUTTON1_MASK;
                break;
            case EventType::rightMouseDragged:
                kind = GDK_MOTION_NOTIFY, state = GDK_BUTTON3_MASK;
                break;
            default:
                return nullptr;
        }
        Point topLeft =
            Coordinates::topLeftFromWindow(mouse.locationInWindow, gdk_window_get_height(toplevel));
        GdkWindow* target = toplevel;
        double x = topLeft.x, y = topLeft.y;
        for (bool descended = true; descended;) {
            descended = false;
            for (GList* l = gdk_window_peek_children(target); l != nullptr; l = l->next) {
                auto* child = GDK_WINDOW(l->data);
                if (!gdk_window_is_visible(child)) continue;
                int cx = 0, cy = 0;
                gdk_window_get_position(child, &cx, &cy);
                double lx = x - cx, ly = y - cy;
                if (lx >= 0 && ly >= 0 && lx < gdk_window_get_width(child) &&
                    ly < gdk_window_get_height(child)) {
                    target = child;
                    x = lx;
                    y = ly;
                    descended = true;
                    break;
                }
            }
        }
        int originX = 0, originY = 0;
        gdk_window_get_origin(toplevel, &originX, &originY);
        GdkEvent* event = gdk_event_new(kind);
        guint32 time =
            GDK_IS_X11_DISPLAY(display) ? gdk_x11_display_get_user_time(display) : GDK_CURRENT_TIME;
        // Button and motion events share these fields under different names.
        auto fill = [&](auto& e) {
            e.window = GDK_WINDOW(g_object_ref(target));
            e.send_event = TRUE;
            e.time = time;
            e.x = x;
            e.y = y;
            e.x_root = originX + topLeft.x;
            e.y_root = originY + topLeft.y;
            e.state = state;
        };
        if (kind == GDK_MOTION_NOTIFY) {
            fill(event->motion);
        } else {
            fill(event->button);
            event->button.button = button;
        }
        if (GdkDevice* device = pointerDevice(display)) {
            gdk_event_set_device(event, device);
            gdk_event_set_source_device(event, device);
        }
        return event;
    }

    void stopGlobalMonitorWhenUnused() {
        if (!globals.empty()) return;
        globalMonitor.reset();
        place.reset();
    }
};

GdkPointer::GdkPointer(Clock& clock) : impl_(std::make_shared<Impl>(clock)) {
    gdk_event_handler_set(&Impl::dispatch, impl_.get(), nullptr);
    // A screen that changes its size can move the pointer with it.
    if (impl_->display != nullptr) {
        auto forget = +[](GdkScreen*, gpointer data) { static_cast<Impl*>(data)->place.reset(); };
        GdkScreen* screen = gdk_display_get_default_screen(impl_->display);
        g_signal_connect(screen, "size-changed", G_CALLBACK(forget), impl_.get());
        g_signal_connect(screen, "monitors-changed", G_CALLBACK(forget), impl_.get());
    }
}

GdkPointer::~GdkPointer() {
    if (impl_->display != nullptr) {
        g_signal_handlers_disconnect_by_data(gdk_display_get_default_screen(impl_->display), impl_.get());
    }
    gdk_event_handler_set([](GdkEvent* event, gpointer) { gtk_main_do_event(event); }, nullptr, nullptr);
    for (Impl::Tracking* t = impl_->tracking; t != nullptr; t = t->outer) t->stop = true;
}

bool GdkPointer::locatesOutsideWindows() const {
    return impl_->locatesOutside;
}

Subscription GdkPointer::addGlobalMonitor(EventMask mask, std::function<void(const MouseEvent&)> handler) {
    // Only an X server tells one client about the others' pointer events.
    if (!GDK_IS_X11_DISPLAY(impl_->display)) return {};
    if (!impl_->globalMonitor) {
        std::weak_ptr<Impl> weak = impl_;
        impl_->globalMonitor = std::make_unique<X11GlobalMonitor>(
            [weak](EventType type, double x, double y) {
                if (auto impl = weak.lock()) impl->global(type, x, y);
            },
            [weak](unsigned long xid) {
                auto impl = weak.lock();
                return impl && impl->ours(xid);
            },
            [weak](unsigned long time) {
                if (auto impl = weak.lock()) impl->moved(static_cast<guint32>(time));
            });
        if (!impl_->globalMonitor->isActive()) {
            impl_->globalMonitor.reset();
            return {};
        }
    }
    auto id = impl_->nextId++;
    impl_->globals[id] = {mask, std::make_shared<std::function<void(const MouseEvent&)>>(std::move(handler))};
    return Subscription([weak = std::weak_ptr<Impl>(impl_), id] {
        if (auto impl = weak.lock()) {
            impl->globals.erase(id);
            impl->stopGlobalMonitorWhenUnused();
        }
    });
}

Subscription GdkPointer::addLocalMonitor(EventMask mask, std::function<bool(const MouseEvent&)> handler) {
    auto id = impl_->nextId++;
    impl_->locals[id] = {mask, std::make_shared<std::function<bool(const MouseEvent&)>>(std::move(handler))};
    return Subscription([weak = std::weak_ptr<Impl>(impl_), id] {
        if (auto impl = weak.lock()) impl->locals.erase(id);
    });
}

Point GdkPointer::location() const {
    const Coordinates coordinates = GdkScreens::currentCoordinates();
    if (impl_->place && impl_->clock.uptime() - impl_->place->takenAt < Impl::kPlaceLifetime) {
        return coordinates.globalFromRoot(impl_->place->root);
    }
    GdkDevice* device = pointerDevice(impl_->display);
    if (device == nullptr) return {};
    int x = 0, y = 0;
    gdk_device_get_position(device, nullptr, &x, &y);
    const Point root{static_cast<double>(x), static_cast<double>(y)};
    if (impl_->keepsPlace()) impl_->place = Impl::Place{root, impl_->lastMove, impl_->clock.uptime()};
    return coordinates.globalFromRoot(root);
}

unsigned GdkPointer::pressedMouseButtons() const {
    // A Wayland compositor keeps the pointer's state from its clients, and
    // XWayland misses a release that the compositor took for itself.
    if (!locatesOutsideWindows()) return impl_->buttons;
    GdkDevice* device = pointerDevice(impl_->display);
    if (device == nullptr) return 0;
    GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(impl_->display));
    GdkModifierType mask{};
    gdk_window_get_device_position(root, device, nullptr, nullptr, &mask);
    unsigned buttons = 0;
    if (mask & GDK_BUTTON1_MASK) buttons |= 1u << 0;
    if (mask & GDK_BUTTON3_MASK) buttons |= 1u << 1;
    if (mask & GDK_BUTTON2_MASK) buttons |= 1u << 2;
    return buttons;
}

void GdkPointer::forgetButtons() {
    impl_->buttons = 0;
}

void GdkPointer::attach(GdkWindow* toplevel, WindowHandler handler) {
    impl_->windows[toplevel] = std::move(handler);
}

void GdkPointer::detach(GdkWindow* toplevel) {
    impl_->windows.erase(toplevel);
    for (Impl::Tracking* t = impl_->tracking; t != nullptr; t = t->outer) {
        if (t->toplevel == toplevel) t->stop = true;
    }
}

void GdkPointer::send(GdkWindow* toplevel, const MouseEvent& event) {
    GdkEvent* gdkEvent = impl_->synthesize(toplevel, event);
    if (gdkEvent == nullptr) return;
    bool handOn = true;
    if (auto it = impl_->windows.find(toplevel); it != impl_->windows.end()) {
        WindowHandler handler = it->second;
        if (handler) handOn = handler(event);
    }
    if (handOn) gtk_main_do_event(gdkEvent);
    gdk_event_free(gdkEvent);
}

void GdkPointer::post(GdkWindow* toplevel, const MouseEvent& event) {
    GdkEvent* gdkEvent = impl_->synthesize(toplevel, event);
    if (gdkEvent == nullptr) return;
    gdk_event_put(gdkEvent);
    gdk_event_free(gdkEvent);
}

void GdkPointer::track(GdkWindow* toplevel, EventMask mask, double timeout,
                       const CapsuleWindow::TrackingHandler& handler) {
    Impl::Tracking tracking{toplevel, mask, &handler};
    tracking.lastEvent = impl_->clock.uptime();
    tracking.outer = impl_->tracking;
    impl_->tracking = &tracking;
    // Keep `impl` alive for the loop even if the pointer goes meanwhile.
    std::shared_ptr<Impl> impl = impl_;

    GdkSeat* seat = gdk_display_get_default_seat(impl->display);
    tracking.grabbed = gdk_seat_grab(seat, toplevel, GDK_SEAT_CAPABILITY_ALL_POINTING, TRUE, nullptr, nullptr,
                                     nullptr, nullptr) == GDK_GRAB_SUCCESS;
    bool limited = timeout >= 0 && timeout < kNoLimit;
    while (!tracking.stop) {
        guint wake = 0;
        bool woken = false;
        if (limited) {
            double left = tracking.lastEvent + timeout - impl->clock.uptime();
            auto ms = static_cast<guint>(std::max(0.0, std::ceil(left * 1000)));
            wake = g_timeout_add(
                ms,
                [](gpointer flag) -> gboolean {
                    *static_cast<bool*>(flag) = true;
                    return G_SOURCE_REMOVE;
                },
                &woken);
        }
        g_main_context_iteration(nullptr, TRUE);
        if (wake != 0 && !woken) g_source_remove(wake);
        if (tracking.stop) break;
        if (limited && impl->clock.uptime() >= tracking.lastEvent + timeout) {
            tracking.lastEvent = impl->clock.uptime();
            handler(nullptr, tracking.stop);
        }
    }
    if (tracking.grabbed) gdk_seat_ungrab(seat);
    impl->tracking = tracking.outer;
}

void GdkPointer::endTracking(GdkWindow* toplevel) {
    for (Impl::Tracking* t = impl_->tracking; t != nullptr; t = t->outer) {
        if (t->toplevel == toplevel) t->stop = true;
    }
    // Wakes the loop, which may be waiting for an event.
    g_main_context_wakeup(nullptr);
}

void GdkPointer::releaseGrab() {
    for (Impl::Tracking* t = impl_->tracking; t != nullptr; t = t->outer) {
        if (t->grabbed) {
            gdk_seat_ungrab(gdk_display_get_default_seat(impl_->display));
            t->grabbed = false;
        }
    }
}

std::uint32_t GdkPointer::serverTime(const MouseEvent& press) const {
    const auto& last = impl_->lastPress;
    bool same = last && last->type == press.type && last->timestamp == press.timestamp &&
                last->windowNumber == press.windowNumber;
    return same ? impl_->lastPressTime : GDK_CURRENT_TIME;
}

}  // namespace velmora::platform

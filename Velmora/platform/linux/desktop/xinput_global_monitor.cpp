/*
 * Listens to raw pointer events on a private X connection and reports presses and moves that land
 * outside the program's own windows. The constructor opens the connection, selects the events on
 * the root window and hangs the socket on the GLib main loop, which then calls `read` whenever
 * data arrives. `read` drains the queue and asks `foreignPointer` for the position, because raw
 * events are not tied to a window. The destructor undoes this in reverse order.
 */
#include "Velmora/platform/linux/desktop/xinput_global_monitor.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <glib-unix.h>
#include <glib.h>

#include <optional>

namespace velmora::platform {

struct X11GlobalMonitor::Impl {
    Handler handler;
    OwnWindow ours;
    Moved moved;
    Display* display = nullptr;
    int opcode = 0;
    // The GLib source id; 0, which GLib never hands out, means that no watch was installed.
    guint watch = 0;

    // The window under the pointer from the root down, and where the pointer
    // is; absent when it is over one of ours.
    std::optional<std::pair<double, double>> foreignPointer() const {
        Window root = DefaultRootWindow(display), rootReturn = None, child = None;
        int rootX = 0, rootY = 0, x = 0, y = 0;
        unsigned mask = 0;
        if (!XQueryPointer(display, root, &rootReturn, &child, &rootX, &rootY, &x, &y, &mask)) {
            return std::nullopt;
        }
        // Down through reparenting frames to the client, stopping at ours.
        for (int depth = 0; child != None && depth < 8; ++depth) {
            // Checked at each level, since a window manager's frame around one of our windows is
            // not itself ours.
            if (ours(child)) return std::nullopt;
            Window next = None;
            int cx = 0, cy = 0;
            if (!XQueryPointer(display, child, &rootReturn, &next, &rootX, &rootY, &cx, &cy, &mask)) break;
            child = next;
        }
        return std::make_pair(static_cast<double>(rootX), static_cast<double>(rootY));
    }

    void read() {
        bool anyMove = false;
        // Drained until empty: events Xlib has already queued no longer make the socket readable,
        // so one left here would wait for unrelated traffic.
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            XGenericEventCookie* cookie = &event.xcookie;
            if (cookie->type != GenericEvent || cookie->extension != opcode) continue;
            // Data fetched here must be given back with XFreeEventData; `type` carries what is
            // needed past that point, so the handler runs after the release.
            if (!XGetEventData(display, cookie)) continue;
            std::optional<EventType> type;
            if (cookie->evtype == XI_RawButtonPress) {
                auto* raw = static_cast<XIRawEvent*>(cookie->data);
                if (raw->detail == 1) type = EventType::leftMouseDown;
                if (raw->detail == 3) type = EventType::rightMouseDown;
            } else if (cookie->evtype == XI_RawMotion) {
                anyMove = true;
                if (moved) moved(static_cast<XIRawEvent*>(cookie->data)->time);
            }
            XFreeEventData(display, cookie);
            if (type) {
                if (auto at = foreignPointer()) handler(*type, at->first, at->second);
            }
        }
        if (anyMove) {
            // The position is queried now, so a burst of motion events yields one call with the
            // latest place.
            if (auto at = foreignPointer()) handler(EventType::mouseMoved, at->first, at->second);
        }
    }
};

X11GlobalMonitor::X11GlobalMonitor(Handler handler, OwnWindow ours, Moved moved)
    : impl_(std::make_unique<Impl>()) {
    impl_->handler = std::move(handler);
    impl_->ours = std::move(ours);
    impl_->moved = std::move(moved);
    impl_->display = XOpenDisplay(nullptr);
    if (impl_->display == nullptr) return;
    int event = 0, error = 0, major = 2, minor = 2;
    if (!XQueryExtension(impl_->display, "XInputExtension", &impl_->opcode, &event, &error) ||
        XIQueryVersion(impl_->display, &major, &minor) != Success) {
        XCloseDisplay(impl_->display);
        impl_->display = nullptr;
        return;
    }
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawButtonPress);
    XISetMask(bits, XI_RawMotion);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(impl_->display, DefaultRootWindow(impl_->display), &mask, 1);
    XFlush(impl_->display);
    // The callback gets a bare pointer to Impl, which stays valid because Impl is heap-allocated
    // and the destructor removes the source before Impl goes.
    impl_->watch = g_unix_fd_add(
        ConnectionNumber(impl_->display), G_IO_IN,
        [](gint, GIOCondition, gpointer data) -> gboolean {
            static_cast<Impl*>(data)->read();
            return G_SOURCE_CONTINUE;
        },
        impl_.get());
    // Events that arrived while the selection was being set up are already
    // buffered by Xlib, where the fd watch would not see them.
    impl_->read();
}

X11GlobalMonitor::~X11GlobalMonitor() {
    // The watch goes first, so that the main loop never polls a descriptor that is already closed.
    if (impl_->watch != 0) g_source_remove(impl_->watch);
    if (impl_->display != nullptr) XCloseDisplay(impl_->display);
}

bool X11GlobalMonitor::isActive() const {
    return impl_->display != nullptr;
}

}  // namespace velmora::platform

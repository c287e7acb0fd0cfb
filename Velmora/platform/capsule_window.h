#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "Velmora/platform/geometry.h"
#include "Velmora/platform/image.h"
#include "Velmora/platform/mouse_event.h"
#include "Velmora/platform/view.h"

namespace velmora::platform {

// The borderless floating window of the capsule: above ordinary windows on
// every workspace, out of taskbars and pagers, never taking the focus from
// the application in use unless it is allowed to become key. It is cleared to
// transparent, so its content's transparent areas show what lies behind.
// Main thread only.
class CapsuleWindow {
public:
    virtual ~CapsuleWindow() = default;

    // The view that fills the window. Each desktop takes views of its own kind.
    virtual void setContentView(std::shared_ptr<View> view) = 0;

    // In global coordinates. The frame read back is the last one set until
    // the desktop confirms another (a drag, a window manager's placement).
    virtual Rect frame() const = 0;
    virtual void setFrame(const Rect& frame, bool display) = 0;

    // On screen in front, without activating the application or taking the
    // focus.
    virtual void orderFrontRegardless() = 0;
    // On screen in front, and the key window (only while `canBecomeKey`).
    virtual void makeKeyAndOrderFront() = 0;
    // Gives the keyboard focus back to the window that had it before this one
    // took it (or to whatever the pointer is over) and stays on screen, in
    // front.
    virtual void resignKeyWindow() = 0;
    // Off screen.
    virtual void orderOut() = 0;
    virtual bool isVisible() const = 0;
    virtual bool isKeyWindow() const = 0;
    // Unique among the desktop's windows for the window's lifetime.
    virtual std::int64_t windowNumber() const = 0;

    // Whether the window may become key (take the keyboard focus).
    virtual void setCanBecomeKey(bool canBecomeKey) = 0;
    virtual bool canBecomeKey() const = 0;

    // While true, the pointer's events pass through to whatever lies behind.
    virtual void setIgnoresMouseEvents(bool ignores) = 0;
    virtual bool ignoresMouseEvents() const = 0;

    // Every pointer event of the window passes through this handler first
    // (after the local monitors): true hands it on to the content, false
    // swallows it. Synthetic events given to `sendEvent` come here too.
    virtual void setEventHandler(std::function<bool(const MouseEvent&)> handler) = 0;
    // Called when the desktop takes the keyboard focus from the key window
    // (the user went to another window); never for `resignKeyWindow`, for
    // `setCanBecomeKey(false)` or for the window leaving the screen.
    virtual void setResignKeyHandler(std::function<void()> handler) = 0;
    // Hands an event to the window's dispatch: the handler, then the content.
    virtual void sendEvent(const MouseEvent& event) = 0;
    // Queues an event; it is dispatched like one from the desktop, and so it
    // also reaches a tracking loop that is running.
    virtual void postEvent(const MouseEvent& event) = 0;

    // Runs a nested event loop that hands each event of the window matching
    // `mask` to `handler` instead of the normal dispatch, until the handler
    // sets `stop`. After `timeout` seconds without a matching event the
    // handler is called with none. Timers and posted work keep running.
    using TrackingHandler = std::function<void(const MouseEvent* event, bool& stop)>;
    // The loop also ends, as with no event, when the desktop takes the
    // pointer from it (another client's grab) or the window leaves the screen.
    virtual void trackEvents(EventMask mask, double timeout, const TrackingHandler& handler) = 0;
    // Ends a running tracking loop of this window without calling its handler
    // again: for a press whose release will never reach us.
    virtual void endTracking() = 0;
    // Moves the window with the pointer until the button that made `mouseDown`
    // is released. Returns at once; the drag's events do not reach the
    // handler.
    virtual void performWindowDrag(const MouseEvent& mouseDown) = 0;

    // Called on Escape when the content does not use the key itself.
    virtual void setCancelOperation(std::function<void()> cancel) = 0;

    // The window's pixels as the desktop composes them, with their alpha;
    // absent when the window is not on screen.
    virtual std::optional<Image> compositedImage() = 0;

    // A point of the window (bottom-left origin) in global coordinates.
    Point convertPointToScreen(Point point) const {
        Rect f = frame();
        return {f.minX() + point.x, f.minY() + point.y};
    }
};

}  // namespace velmora::platform

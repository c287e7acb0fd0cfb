#pragma once

#include <functional>

#include "Velmora/platform/geometry.h"
#include "Velmora/platform/mouse_event.h"
#include "Velmora/platform/subscription.h"

namespace velmora::platform {

// The pointer, and the monitors of its events. Main thread only; handlers run
// on the main thread.
class Pointer {
public:
    virtual ~Pointer() = default;

    // Events in other applications' windows (never in ours): left and right
    // mouse-down and mouse moves, as far as `mask` asks for them. The handler
    // only observes. An empty subscription when the desktop cannot tell.
    virtual Subscription addGlobalMonitor(EventMask mask, std::function<void(const MouseEvent&)> handler) = 0;
    // Events of our own windows, before their window sees them. The handler
    // answers true to hand the event on, false to swallow it.
    virtual Subscription addLocalMonitor(EventMask mask, std::function<bool(const MouseEvent&)> handler) = 0;

    // Whether `location` and the global monitor follow the pointer outside
    // our windows. A Wayland compositor tells a client only about its own
    // surfaces, and XWayland does not see native Wayland windows.
    virtual bool locatesOutsideWindows() const = 0;
    // Where the pointer is, in global coordinates.
    virtual Point location() const = 0;
    // The buttons held down now: bit 0 left, bit 1 right, bit 2 middle.
    virtual unsigned pressedMouseButtons() const = 0;
};

}  // namespace velmora::platform

#pragma once

#include <functional>
#include <memory>

#include "Velmora/platform/mouse_event.h"

namespace velmora::platform {

// Left and right presses and pointer moves anywhere on the X display, from
// XInput 2 raw events selected on the root window through a connection of
// its own, read on the GLib main loop. Raw events carry no window: the window
// under the pointer decides, and events over a window for which `ours`
// answers true are dropped. Wheel "buttons" 4 to 7, the middle
// and side buttons are never reported. Moves between two reads come as one.
// `moved` hears of every move of the pointer by a device, over any window
// (ours too), with its X server time, before the handler hears where it
// went; a warp (XWarpPointer) moves no device and is not heard of.
class X11GlobalMonitor {
public:
    using Handler = std::function<void(EventType type, double rootX, double rootY)>;
    using OwnWindow = std::function<bool(unsigned long xid)>;
    using Moved = std::function<void(unsigned long serverTime)>;

    // Throws nothing: `isActive` is false when the display or XInput 2.2 is
    // missing.
    X11GlobalMonitor(Handler handler, OwnWindow ours, Moved moved = {});
    ~X11GlobalMonitor();

    X11GlobalMonitor(const X11GlobalMonitor&) = delete;
    X11GlobalMonitor& operator=(const X11GlobalMonitor&) = delete;

    bool isActive() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::platform

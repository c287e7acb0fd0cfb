#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Velmora/platform/geometry.h"

namespace velmora::platform {

// One top-level client window of the X display.
struct X11ClientWindow {
    std::uint32_t id = 0;
    // The window's own area in root coordinates (origin top left, y down),
    // without a window manager's frame.
    Rect frame;
    std::string title;
    bool viewable = false;
    // From _NET_WM_PID; absent when the client does not say.
    std::optional<int> pid;
};

// The top-level client windows, topmost first, unmapped ones included: the
// window manager's _NET_CLIENT_LIST_STACKING (or _NET_CLIENT_LIST), and
// root's children when no window manager keeps a list. (Under a reparenting
// window manager root's children are its frames, which carry no pid.)
// Windows that vanish while they are read are left out.
std::vector<X11ClientWindow> x11ClientWindows(xcb_connection_t* connection, xcb_window_t root);

// The same on a connection of its own to $DISPLAY; empty without a display.
std::vector<X11ClientWindow> x11ClientWindows();

}  // namespace velmora::platform

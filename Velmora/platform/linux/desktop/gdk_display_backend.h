#pragma once

#include <optional>
#include <string>

namespace velmora::platform {

// What the environment says about the displays at hand, read before GTK opens
// one.
struct DisplayFacts {
    // VELMORA_BACKEND and GDK_BACKEND as set; absent when unset or empty.
    std::optional<std::string> velmoraBackend;
    std::optional<std::string> gdkBackend;
    // A Wayland compositor answered, and whether it offers the layer-shell
    // protocol (zwlr_layer_shell_v1).
    bool wayland = false;
    bool layerShell = false;
    // DISPLAY is set (an X server, or a compositor's XWayland).
    bool x11 = false;
};

// GDK's backends in the order to try them ("wayland", "x11,wayland"), or
// nothing when the choice is the user's GDK_BACKEND; or why none can be had.
struct BackendChoice {
    std::optional<std::string> allowedBackends;
    std::optional<std::string> error;
};

// Native Wayland where the capsule can be a layer surface (KWin, wlroots
// compositors), XWayland where it cannot (mutter), X11 on X11.
// VELMORA_BACKEND=x11|wayland overrides that; a GDK_BACKEND the user set is
// left to GDK, which honours it whatever it is told here.
BackendChoice chooseDisplayBackend(const DisplayFacts& facts);

// The facts of this process's environment; asks the Wayland compositor of
// WAYLAND_DISPLAY (or of the default socket) for its globals.
DisplayFacts currentDisplayFacts();

// Chooses the backend and initialises GTK on it; the sentence to print when
// no display can be used. Once it has chosen, GDK_BACKEND names the backend
// opened, for the processes we start (WebKit's must match ours); a user's
// GDK_BACKEND stays unless VELMORA_BACKEND overrides it.
std::optional<std::string> openDisplay(int& argc, char**& argv);

// Why GDK opened no display, for people.
std::string displayFailureSentence(const DisplayFacts& facts);

}  // namespace velmora::platform

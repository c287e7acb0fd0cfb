#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Velmora/platform/capture.h"
#include "Velmora/platform/workspace.h"

namespace velmora::platform {

class PulseConnection;

// The capture service of a Linux desktop. There is no permission to ask for:
// the preflight answers true. Shareable content names the applications of
// `bundleIdentifiers` that the workspace sees running (with their pids) and
// the X displays (the Wayland compositor's outputs when no X server answers,
// so that a sound stream still has a display to name); it fails with the
// sound server's error when the server does not answer, since none of the
// streams could work then. The windows are the X display's top-level client
// windows with their owners (by pid) and frames; applications whose windows
// cannot be there are named with the reason (`unreadableWindows`).
// Audio streams record PulseAudio (PulseAudioStream); streams without audio
// read an application's window pixmap (XCompositeScreenStream).
class LinuxCaptureService final : public CaptureService {
public:
    using Displays = std::function<std::vector<ShareableDisplay>()>;
    using Windows = std::function<std::vector<ShareableWindow>(const std::vector<ShareableApplication>&)>;

    LinuxCaptureService(std::shared_ptr<const Workspace> workspace,
                        std::vector<std::string> bundleIdentifiers, Displays displays = nullptr,
                        Windows windows = nullptr);
    ~LinuxCaptureService() override;

    bool preflightScreenCaptureAccess() override { return true; }
    bool requestScreenCaptureAccess() override { return true; }
    void getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                             std::function<void(ShareableContentResult)> completion) override;
    std::shared_ptr<Stream> makeStream(ContentFilter filter, StreamConfiguration configuration,
                                       std::weak_ptr<StreamDelegate> delegate) override;

private:
    std::shared_ptr<const Workspace> workspace_;
    std::vector<std::string> bundleIdentifiers_;
    Displays displays_;
    Windows windows_;
    std::shared_ptr<PulseConnection> connection_;
};

// What the session says about where one running application's windows are.
struct WindowSessionFacts {
    // WAYLAND_DISPLAY is set: a Wayland compositor runs the desktop.
    bool waylandSession = false;
    // DISPLAY is set and its X server answered (an X desktop, or XWayland).
    bool xServer = false;
    // A client window of that X server carries the application's pid.
    bool ownsXWindow = false;
};

// Why the application's windows cannot be read through the X server, or
// nothing when they can be looked for there. On a Wayland desktop only
// XWayland's own clients have X windows: one whose pid owns none is a native
// Wayland client (without XWayland every client is). Without Wayland and
// without an X server there is nothing to read windows from. On an X desktop
// an application without a window yet is left to the window search.
std::optional<UnreadableWindows> unreadableWindows(const WindowSessionFacts& facts);

// The monitors of the X display named by $DISPLAY, in root-window
// coordinates; the whole screen when it reports none. Empty without a display.
// Under XWayland these stay in the X root's space even where the compositor's
// own layout differs (scaled outputs): the X windows they hold are in it.
std::vector<ShareableDisplay> x11Displays();

// The outputs of the Wayland compositor of $WAYLAND_DISPLAY in its logical
// layout, for a session without an X server; empty when none answers within
// a second.
std::vector<ShareableDisplay> waylandDisplays();

// The client windows of $DISPLAY, topmost first, each owned by the
// application of its pid (one without a bundle identifier when the pid is
// not among `applications`). Empty without a display.
std::vector<ShareableWindow> x11Windows(const std::vector<ShareableApplication>& applications);

}  // namespace velmora::platform

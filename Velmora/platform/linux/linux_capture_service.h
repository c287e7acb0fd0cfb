#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Velmora/platform/capture.h"
#include "Velmora/platform/workspace.h"

namespace velmora::platform {

class PulseConnection;

// The capture service of a Linux desktop. There is no permission to ask for:
// the preflight answers true. Shareable content names the applications of
// `bundleIdentifiers` that the workspace sees running (with their pids) and
// the X displays; it fails with the sound server's error when the server does
// not answer, since none of the streams could work then. The windows are the
// X display's top-level client windows with their owners (by pid) and frames.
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

// The monitors of the X display named by $DISPLAY, in root-window
// coordinates; the whole screen when it reports none. Empty without a display.
std::vector<ShareableDisplay> x11Displays();

// The client windows of $DISPLAY, topmost first, each owned by the
// application of its pid (one without a bundle identifier when the pid is
// not among `applications`). Empty without a display.
std::vector<ShareableWindow> x11Windows(const std::vector<ShareableApplication>& applications);

}  // namespace velmora::platform

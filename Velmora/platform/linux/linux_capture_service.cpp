/*
 * Lists what an X11 desktop with PulseAudio can share and opens the streams that record it. A
 * content request waits until the service's single PulseAudio connection is ready or has failed,
 * then asks the workspace for running applications, lists the displays, and lists the windows
 * matched to those applications by pid. Audio streams are handed that same connection, while
 * screen streams are made without it. The two listing functions can be replaced through the
 * constructor, and the X11 ones here stand in when none are given.
 */
#include "Velmora/platform/linux/linux_capture_service.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <utility>

#include "Velmora/platform/linux/pulse_audio_stream.h"
#include "Velmora/platform/linux/pulse_connection.h"
#include "Velmora/platform/linux/x11_client_windows.h"
#include "Velmora/platform/linux/x_composite_screen_stream.h"

namespace velmora::platform {

// The connection to the X server is opened and closed within the call, so the result is a snapshot
// that holds no X resource.
std::vector<ShareableDisplay> x11Displays() {
    std::vector<ShareableDisplay> displays;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return displays;
    const Window root = DefaultRootWindow(display);
    int event = 0;
    int error = 0;
    if (XRRQueryExtension(display, &event, &error)) {
        int count = 0;
        // True asks for the active monitors only; the array belongs to Xlib and has to go back
        // through XRRFreeMonitors.
        if (XRRMonitorInfo* monitors = XRRGetMonitors(display, root, True, &count)) {
            for (int i = 0; i < count; ++i) {
                const auto& m = monitors[i];
                // The id is the position in this list plus one, not an X identifier: two 1920-wide
                // monitors side by side become 1 at x = 0 and 2 at x = 1920, and a change in their
                // order changes the ids.
                displays.push_back({static_cast<std::uint32_t>(i + 1), Rect(m.x, m.y, m.width, m.height)});
            }
            XRRFreeMonitors(monitors);
        }
    }
    // Reached when RandR is absent, when the monitor query fails and when it reports none, so an
    // open display yields at least one entry.
    if (displays.empty()) {
        const int screen = DefaultScreen(display);
        displays.push_back({1, Rect(0, 0, DisplayWidth(display, screen), DisplayHeight(display, screen))});
    }
    XCloseDisplay(display);
    return displays;
}

std::vector<ShareableWindow> x11Windows(const std::vector<ShareableApplication>& applications) {
    std::vector<ShareableWindow> windows;
    for (auto& client : x11ClientWindows()) {
        // The title is moved out of the client, which must not be asked for it afterwards. The
        // owner starts empty and stays so for a window without a pid.
        ShareableWindow window{client.id, client.frame, std::move(client.title), client.viewable,
                               std::nullopt};
        if (client.pid) {
            auto known = std::find_if(applications.begin(), applications.end(),
                                      [&](const auto& app) { return app.processID == *client.pid; });
            window.owningApplication =
                known != applications.end() ? *known : ShareableApplication{"", *client.pid};
        }
        windows.push_back(std::move(window));
    }
    return windows;
}

// The workspace must not be null when there are identifiers, because the constructor body already
// calls it.
LinuxCaptureService::LinuxCaptureService(std::shared_ptr<const Workspace> workspace,
                                         std::vector<std::string> bundleIdentifiers, Displays displays,
                                         Windows windows)
    : workspace_(std::move(workspace)),
      bundleIdentifiers_(std::move(bundleIdentifiers)),
      displays_(displays ? std::move(displays) : Displays(&x11Displays)),
      windows_(windows ? std::move(windows) : Windows(&x11Windows)),
      connection_(std::make_shared<PulseConnection>()) {
    // The workspace settles its first answer about an identifier only for the
    // question that asked it; a content request that raced a snapshot's
    // first question would find the application missing. Asking here, once,
    // has every later answer settled.
    for (const auto& identifier : bundleIdentifiers_) workspace_->runningApplications(identifier);
}

LinuxCaptureService::~LinuxCaptureService() = default;

// Both filter flags are ignored. The loop lock is held from here to the end of the call, covering
// the creation of the pending answer and the registration of the callback.
void LinuxCaptureService::getShareableContent(bool, bool,
                                              std::function<void(ShareableContentResult)> completion) {
    PulseLoopLock lock(connection_->loop());
    auto pending = std::make_shared<PulsePending<ShareableContentResult>>(*connection_, std::move(completion),
                                                                          pulseError(PA_ERR_TIMEOUT));
    // The answer may come after this service is gone (streams keep the
    // connection): it takes what it needs along.
    connection_->whenReady([pending, workspace = workspace_, identifiers = bundleIdentifiers_,
                            displays = displays_, windows = windows_](std::optional<CaptureError> error) {
        // A request that has already been settled stops here, before the workspace and the X
        // server are queried.
        if (!pending->pending()) return;
        if (error) {
            pending->finish(*error);
            return;
        }
        ShareableContent content;
        // Applications are gathered first because the window listing below looks its owners up
        // among them. Two running instances of one identifier give two entries with different
        // pids.
        for (const auto& identifier : identifiers) {
            for (const auto& app : workspace->runningApplications(identifier)) {
                content.applications.push_back({app.bundleIdentifier, app.processIdentifier});
            }
        }
        content.displays = displays();
        content.windows = windows(content.applications);
        pending->finish(std::move(content));
    });
}

// The audio flag alone picks the kind of stream, so a configuration that captures audio gets the
// PulseAudio one whatever the filter names.
std::shared_ptr<Stream> LinuxCaptureService::makeStream(ContentFilter filter,
                                                        StreamConfiguration configuration,
                                                        std::weak_ptr<StreamDelegate> delegate) {
    if (!configuration.capturesAudio) {
        return std::make_shared<XCompositeScreenStream>(std::move(filter), configuration,
                                                        std::move(delegate));
    }
    return std::make_shared<PulseAudioStream>(connection_, std::move(filter), configuration,
                                              std::move(delegate));
}

}  // namespace velmora::platform

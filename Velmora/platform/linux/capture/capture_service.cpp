/*
 * Builds the list of displays, windows and running applications that can be captured, and creates
 * the streams that capture them. A content request waits for the sound connection, then gathers
 * applications from the workspace, displays and finally windows, because windows are matched to
 * applications by pid. X11 is asked first; Wayland outputs are read only when that yields no
 * display. The same facts then decide, per application, whether its windows are out of reach and
 * why. The X11 and Wayland helpers each open their own short-lived connection and share no state.
 */
#include "Velmora/platform/linux/capture/capture_service.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <pulse/pulseaudio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "Velmora/platform/linux/capture/pulse_audio_stream.h"
#include "Velmora/platform/linux/capture/pulse_connection.h"
#include "Velmora/platform/linux/capture/xcb_client_windows.h"
#include "Velmora/platform/linux/capture/xcb_composite_screen_stream.h"

namespace velmora::platform {
namespace {

// A variable that is set but empty counts as unset, the same rule waylandSocket() applies to its
// variables.
bool isSet(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

// The compositor's socket named by $WAYLAND_DISPLAY, connected; -1 when
// there is none. Connected here rather than by wl_display_connect, which
// would take a WAYLAND_SOCKET handed to the toolkit.
int waylandSocket() {
    const char* name = std::getenv("WAYLAND_DISPLAY");
    if (!name || !*name) return -1;
    std::string path = name;
    // An absolute name is used as it stands; any other is taken relative to the runtime directory,
    // so "wayland-0" under "/run/user/1000" becomes "/run/user/1000/wayland-0".
    if (path.front() != '/') {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (!runtime || !*runtime) return -1;
        path = std::string(runtime) + "/" + path;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for its terminating NUL, which the copy below includes; one exactly
    // as long as sun_path is therefore refused rather than truncated.
    if (path.size() >= sizeof address.sun_path) return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One wl_output as its events describe it.
struct WaylandOutput {
    wl_output* proxy = nullptr;
    int x = 0, y = 0;
    // Size of the current mode in hardware pixels, before scale and rotation. It stays 0 until a
    // current mode is announced, and waylandDisplays() skips such an output.
    int width = 0, height = 0;
    int scale = 1;
    bool quarterTurn = false;
};

const wl_output_listener outputListener = {
    [](void* data, wl_output*, int32_t x, int32_t y, int32_t, int32_t, int32_t, const char*, const char*,
       int32_t transform) {
        auto* output = static_cast<WaylandOutput*>(data);
        output->x = x;
        output->y = y;
        // The wl_output transforms that turn by 90 or 270 degrees, flipped or not, are the odd
        // values 1, 3, 5 and 7, so the lowest bit alone tells whether width and height trade
        // places.
        output->quarterTurn = (transform & 1) != 0;
    },
    [](void* data, wl_output*, uint32_t flags, int32_t width, int32_t height, int32_t) {
        // A compositor may announce modes that are not in use; only the current one describes what
        // the output shows.
        if (!(flags & WL_OUTPUT_MODE_CURRENT)) return;
        auto* output = static_cast<WaylandOutput*>(data);
        output->width = width;
        output->height = height;
    },
    [](void*, wl_output*) {},
    [](void* data, wl_output*, int32_t factor) { static_cast<WaylandOutput*>(data)->scale = std::max(factor, 1); },
    [](void*, wl_output*, const char*) {},
    [](void*, wl_output*, const char*) {},
};

// Binds each wl_output as the registry announces it. The data pointer is the vector that
// waylandDisplays() owns, so that vector must outlive every dispatch on the registry.
const wl_registry_listener registryListener = {
    [](void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
        if (std::strcmp(interface, wl_output_interface.name) != 0) return;
        auto& outputs = *static_cast<std::vector<std::unique_ptr<WaylandOutput>>*>(data);
        auto output = std::make_unique<WaylandOutput>();
        // Version 2 is the first with the scale event, and an older compositor gets its own lower
        // version, leaving scale at 1. The name and description events need version 4, so their
        // empty handlers serve only to fill the table.
        output->proxy = static_cast<wl_output*>(
            wl_registry_bind(registry, name, &wl_output_interface, std::min<uint32_t>(version, 2)));
        // The listener keeps a raw pointer to the output. Each one is allocated on its own so that
        // the pointer stays valid when the vector grows and moves its elements.
        wl_output_add_listener(output->proxy, &outputListener, output.get());
        outputs.push_back(std::move(output));
    },
    [](void*, wl_registry*, uint32_t) {},
};

// Every event up to a sync's answer, or false when the compositor is gone or
// has not answered by `deadline`: a compositor that holds its socket but
// never answers must not hold the content request.
bool roundtrip(wl_display* display, std::chrono::steady_clock::time_point deadline) {
    bool done = false;
    static const wl_callback_listener synced = {
        [](void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; }};
    wl_callback* callback = wl_display_sync(display);
    wl_callback_add_listener(callback, &synced, &done);
    bool ok = true;
    while (ok && !done) {
        // prepare_read refuses while events are still queued, so these are dispatched first. Once
        // it succeeds, the read must be either carried out or cancelled, which is why each early
        // exit below cancels it.
        while (wl_display_prepare_read(display) != 0) {
            if (wl_display_dispatch_pending(display) < 0) break;
        }
        // The dispatching just above may already have delivered the sync's answer; polling now
        // could wait for events that never come.
        if (done) {
            wl_display_cancel_read(display);
            break;
        }
        // EAGAIN means the socket's send buffer is full, which is no failure of the connection;
        // the loop goes on and flushes again on its next turn.
        if (wl_display_flush(display) < 0 && errno != EAGAIN) {
            wl_display_cancel_read(display);
            ok = false;
            break;
        }
        // Rounded up so that a remainder below a millisecond still counts: 0.4 ms left gives a
        // poll of 1 ms, where truncation would give 0 and end the wait early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd fd{wl_display_get_fd(display), POLLIN, 0};
        if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
            wl_display_cancel_read(display);
            ok = false;
            break;
        }
        ok = wl_display_read_events(display) == 0 && wl_display_dispatch_pending(display) >= 0;
    }
    // The callback's data points at the local `done`; destroying it here keeps an answer that
    // arrives after a timeout from writing to a dead stack frame.
    wl_callback_destroy(callback);
    return ok && done;
}

}  // namespace

std::optional<UnreadableWindows> unreadableWindows(const WindowSessionFacts& facts) {
    // The order of the tests matters. An X window found for the application settles it even on a
    // Wayland desktop, and a Wayland session without an X server reports waylandClient, not
    // noXDisplay.
    if (facts.xServer && facts.ownsXWindow) return std::nullopt;
    if (facts.waylandSession) return UnreadableWindows::waylandClient;
    if (!facts.xServer) return UnreadableWindows::noXDisplay;
    return std::nullopt;
}

std::vector<ShareableDisplay> waylandDisplays() {
    std::vector<ShareableDisplay> displays;
    const int fd = waylandSocket();
    if (fd < 0) return displays;
    // Closes the socket when it fails, as wl_display_disconnect does later.
    wl_display* display = wl_display_connect_to_fd(fd);
    if (!display) return displays;
    // One deadline covers both round trips together, so the wait for answers is bounded by a
    // second in total, not a second each.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    std::vector<std::unique_ptr<WaylandOutput>> outputs;
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registryListener, &outputs);
    // The globals, then the outputs' descriptions.
    if (roundtrip(display, deadline) && roundtrip(display, deadline)) {
        for (const auto& output : outputs) {
            if (output->width <= 0 || output->height <= 0) continue;
            // Turns hardware pixels into logical size: a 3840x2160 mode at scale 2 gives
            // 1920x1080, and a quarter turn then makes it 1080x1920. Scale is at least 1, so the
            // division is always defined.
            int width = output->width / output->scale;
            int height = output->height / output->scale;
            if (output->quarterTurn) std::swap(width, height);
            // Identifiers count the accepted outputs from 1, so a skipped output leaves no gap.
            displays.push_back({static_cast<std::uint32_t>(displays.size() + 1),
                                Rect(output->x, output->y, width, height)});
        }
    }
    // Reached after a failed round trip as well. The proxies belong to the display connection and
    // have to go before it is disconnected.
    for (const auto& output : outputs) wl_output_destroy(output->proxy);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return displays;
}

std::vector<ShareableDisplay> x11Displays() {
    std::vector<ShareableDisplay> displays;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return displays;
    const Window root = DefaultRootWindow(display);
    int event = 0;
    int error = 0;
    if (XRRQueryExtension(display, &event, &error)) {
        int count = 0;
        // True asks for active monitors only. Identifiers follow the order of the reply, starting
        // at 1.
        if (XRRMonitorInfo* monitors = XRRGetMonitors(display, root, True, &count)) {
            for (int i = 0; i < count; ++i) {
                const auto& m = monitors[i];
                displays.push_back({static_cast<std::uint32_t>(i + 1), Rect(m.x, m.y, m.width, m.height)});
            }
            XRRFreeMonitors(monitors);
        }
    }
    // Covers a missing RandR extension, a failed query and an empty reply alike. It also ensures
    // that an X server that was opened never yields an empty list, which getShareableContent()
    // relies on to tell whether X answered.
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
        ShareableWindow window{client.id, client.frame, std::move(client.title), client.viewable,
                               std::nullopt};
        // A window without a pid is still listed, with no owner, and so can never count as
        // belonging to an application.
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

// An empty `displays` or `windows` function selects the X11 implementation; passing one replaces
// that source for every content request.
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

void LinuxCaptureService::getShareableContent(bool, bool,
                                              std::function<void(ShareableContentResult)> completion) {
    PulseLoopLock lock(connection_->loop());
    auto pending = std::make_shared<PulsePending<ShareableContentResult>>(*connection_, std::move(completion),
                                                                          pulseError(PA_ERR_TIMEOUT));
    // The answer may come after this service is gone (streams keep the
    // connection): it takes what it needs along.
    connection_->whenReady([pending, workspace = workspace_, identifiers = bundleIdentifiers_,
                            displays = displays_, windows = windows_](std::optional<CaptureError> error) {
        // Skips the gathering, which can block on the display servers, when the request has
        // already been settled.
        if (!pending->pending()) return;
        if (error) {
            pending->finish(*error);
            return;
        }
        ShareableContent content;
        for (const auto& identifier : identifiers) {
            for (const auto& app : workspace->runningApplications(identifier)) {
                content.applications.push_back({app.bundleIdentifier, app.processIdentifier});
            }
        }
        content.displays = displays();
        // Needs the applications filled in above, since window owners are looked up among them by
        // pid.
        content.windows = windows(content.applications);
        // The X displays answer exactly when an X server does.
        WindowSessionFacts facts{isSet("WAYLAND_DISPLAY"), !content.displays.empty(), false};
        // `facts.xServer` was taken before this replacement, so Wayland outputs put in the list
        // are not mistaken for an answering X server.
        if (!facts.xServer) content.displays = waylandDisplays();
        for (const auto& app : content.applications) {
            // Worked out anew for each application. With WAYLAND_DISPLAY set and X answering, a
            // pid that owns no listed window is recorded as waylandClient, while one that owns a
            // window gets no entry.
            facts.ownsXWindow = std::any_of(content.windows.begin(), content.windows.end(), [&](const auto& w) {
                return w.owningApplication && w.owningApplication->processID == app.processID;
            });
            if (auto reason = unreadableWindows(facts)) content.unreadableWindows[app.processID] = *reason;
        }
        pending->finish(std::move(content));
    });
}

std::shared_ptr<Stream> LinuxCaptureService::makeStream(ContentFilter filter,
                                                        StreamConfiguration configuration,
                                                        std::weak_ptr<StreamDelegate> delegate) {
    // The audio flag alone picks the kind of stream. Only the audio stream is given the sound
    // connection, shared with this service; the screen stream works without it.
    if (!configuration.capturesAudio) {
        return std::make_shared<XCompositeScreenStream>(std::move(filter), configuration,
                                                        std::move(delegate));
    }
    return std::make_shared<PulseAudioStream>(connection_, std::move(filter), configuration,
                                              std::move(delegate));
}

}  // namespace velmora::platform

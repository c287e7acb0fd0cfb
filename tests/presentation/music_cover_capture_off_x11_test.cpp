// The artwork capture and the capture service where Music's window is out of
// the X server's reach: a Wayland session with XWayland whose Music is a
// native Wayland client, one without XWayland, and a session without any
// display server. Runs inside scripts/desktop-session (session bus and sound
// server) with the environment of such a session: CTest unsets DISPLAY and
// points WAYLAND_DISPLAY at a path with nothing behind it, and names the
// reason to expect in VELMORA_EXPECTED_REASON ("wayland" or "no-x-display").
// This process owns Music's bus name, so the service sees a running Music
// without an X window; in a compositor session the stand-in Music runs as
// the native Wayland client it is there (VELMORA_MUSIC_PID).
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Velmora/platform/linux/bus/gdbus_workspace.h"
#include "Velmora/platform/linux/capture/capture_service.h"
#include "Velmora/platform/linux/imaging/turbojpeg_imaging.h"
#include "Velmora/platform/linux/runtime/glib_runtime.h"
#include "Velmora/platform/linux/capture/xcb_composite_screen_stream.h"
#include "Velmora/presentation/music_cover_capture.h"
#include "tests/support/waits.h"

namespace velmora::presentation {
namespace {

using platform::CaptureError;
using platform::Rect;
using platform::UnreadableWindows;

constexpr const char* kMusic = "com.apple.Music";

UnreadableWindows expectedReason() {
    const char* reason = std::getenv("VELMORA_EXPECTED_REASON");
    if (reason && std::string(reason) == "no-x-display") return UnreadableWindows::noXDisplay;
    return UnreadableWindows::waylandClient;
}

bool xDisplaySet() {
    const char* display = std::getenv("DISPLAY");
    return display && *display;
}

class MusicCoverCaptureOffX11Test : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* pid = std::getenv("VELMORA_MUSIC_PID"); pid && *pid) {
            musicPid_ = std::atoi(pid);
        } else {
            ownMusicsName();
        }
        ASSERT_TRUE(waits::waitFor([&] { return !workspace->runningApplications(kMusic).empty(); }, 10.0))
            << "the workspace never saw Music";
    }
    void ownMusicsName() {
        GError* error = nullptr;
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        ASSERT_NE(bus_, nullptr) << error->message;
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", kMusic, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        ASSERT_NE(reply, nullptr) << error->message;
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
        ASSERT_EQ(result, 1u) << "Music's name is owned already";
    }
    void TearDown() override {
        if (bus_) g_object_unref(bus_);
    }

    platform::ShareableContent content() {
        std::mutex mutex;
        std::optional<platform::ShareableContentResult> result;
        service->getShareableContent(false, false, [&](platform::ShareableContentResult r) {
            std::lock_guard lock(mutex);
            result = std::move(r);
        });
        EXPECT_TRUE(waits::waitFor(
            [&] {
                std::lock_guard lock(mutex);
                return result.has_value();
            },
            platform::completionDeadline + 1));
        std::lock_guard lock(mutex);
        if (!result || !std::holds_alternative<platform::ShareableContent>(*result)) {
            ADD_FAILURE() << "no shareable content";
            return {};
        }
        return std::get<platform::ShareableContent>(*result);
    }

    GDBusConnection* bus_ = nullptr;
    int musicPid_ = getpid();
    platform::LinuxRuntime runtime;
    std::shared_ptr<platform::DbusWorkspace> workspace = std::make_shared<platform::DbusWorkspace>();
    std::shared_ptr<platform::LinuxCaptureService> service =
        std::make_shared<platform::LinuxCaptureService>(workspace, std::vector<std::string>{kMusic});
};

TEST_F(MusicCoverCaptureOffX11Test, ContentNamesMusicAndWhyItsWindowsCannotBeRead) {
    const auto found = content();
    ASSERT_EQ(found.applications.size(), 1u);
    EXPECT_EQ(found.applications[0].processID, musicPid_);
    const auto reason = found.unreadableWindows.find(musicPid_);
    ASSERT_NE(reason, found.unreadableWindows.end());
    EXPECT_EQ(reason->second, expectedReason());
    if (!xDisplaySet()) {
        // Nothing answers behind WAYLAND_DISPLAY either.
        EXPECT_TRUE(found.displays.empty());
        EXPECT_TRUE(found.windows.empty());
    }
}

TEST_F(MusicCoverCaptureOffX11Test, TheArtworkSaysWhyItIsUnavailable) {
    auto cover = std::make_shared<MusicCoverCapture>(runtime, service, std::make_shared<platform::LinuxImaging>());
    std::optional<std::optional<std::string>> result;
    auto run = [](std::shared_ptr<MusicCoverCapture> cover,
                  std::optional<std::optional<std::string>>* out) -> platform::Task<> {
        *out = co_await cover->capture(Rect(120, 80, 48, 48));
    };
    platform::spawn(runtime.mainThread(), run(cover, &result));
    ASSERT_TRUE(runtime.glibMainThread().runUntil([&] { return result.has_value(); }, waits::scaled(10.0)));
    EXPECT_FALSE(result->has_value());
    EXPECT_EQ(cover->lastError(), expectedReason() == UnreadableWindows::waylandClient
                                      ? MusicCoverCapture::kWaylandWindow
                                      : MusicCoverCapture::kNoXDisplay);
}

// Streams are made without asking for content first too (a filter kept from
// before): the window stream must fail to start, once, with its sentence.
TEST_F(MusicCoverCaptureOffX11Test, AWindowStreamFailsToStartWithASentence) {
    platform::StreamConfiguration configuration;
    configuration.width = 256;
    configuration.height = 256;
    configuration.sourceRect = Rect(120, 80, 48, 48);
    auto stream = service->makeStream({{1, Rect(0, 0, 1440, 900)}, {{kMusic, musicPid_}}, {}}, configuration, {});
    std::mutex mutex;
    int starts = 0;
    std::optional<CaptureError> error;
    stream->startCapture([&](std::optional<CaptureError> e) {
        std::lock_guard lock(mutex);
        ++starts;
        error = std::move(e);
    });
    ASSERT_TRUE(waits::waitFor(
        [&] {
            std::lock_guard lock(mutex);
            return starts > 0;
        },
        platform::completionDeadline));
    int stops = 0;
    stream->stopCapture([&](std::optional<CaptureError>) { ++stops; });
    stream.reset();
    std::lock_guard lock(mutex);
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(stops, 1);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->domain, platform::x11CaptureErrorDomain);
    EXPECT_EQ(error->localizedDescription, xDisplaySet()
                                               ? "No window of the application shows that part of the screen."
                                               : "There is no X display (DISPLAY is not set) to read windows from.");
}

}  // namespace
}  // namespace velmora::presentation

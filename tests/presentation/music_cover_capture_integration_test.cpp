// The artwork capture against the stand-in Music on the real X display,
// sound server and accessibility bus. Runs inside scripts/desktop-session
// (without --music): each case starts its own stand-in.
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <turbojpeg.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "Velmora/music/system_music_ax_client.h"
#include "Velmora/platform/linux/accessibility/atspi_accessibility.h"
#include "Velmora/platform/linux/bus/gdbus_workspace.h"
#include "Velmora/platform/linux/capture/capture_service.h"
#include "Velmora/platform/linux/imaging/turbojpeg_imaging.h"
#include "Velmora/platform/linux/runtime/glib_runtime.h"
#include "Velmora/platform/linux/capture/xcb_client_windows.h"
#include "Velmora/presentation/music_cover_capture.h"
#include "Velmora/presentation/music_presentation.h"
#include "tests/presentation/data_address.h"
#include "tests/presentation/standin_test.h"
#include "tests/support/waits.h"

namespace velmora::presentation {
namespace {

using platform::Packet;
using platform::Rect;
using Result = std::optional<std::string>;

// Averages the absolute difference over all the channel bytes: {10, 20} against {12, 24} gives (2
// + 4) / 2 = 3. The loop runs over `a` alone, so `b` must be at least as long, and `a` must not be
// empty.
double meanDifference(const DecodedImage& a, const DecodedImage& b) {
    double sum = 0;
    for (std::size_t i = 0; i < a.pixels.size(); ++i) sum += std::abs(int(a.pixels[i]) - int(b.pixels[i]));
    return sum / a.pixels.size();
}

// A plain red window of this process lying over `rect`, kept above everything
// (override-redirect, so no window manager moves it).
class Cover {
public:
    explicit Cover(const Rect& rect) {
        connection_ = xcb_connect(nullptr, nullptr);
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        window_ = xcb_generate_id(connection_);
        // XCB reads these values in the order of the mask bits, not of the mask expression: the
        // background pixel comes before the override-redirect flag.
        std::uint32_t values[] = {0xff0000, 1};
        // Reaches 10 pixels past the rectangle on every side, hence 10 off the origin and 20 on
        // the size. A 48 x 48 rectangle at (212, 44) gets a 68 x 68 window at (202, 34).
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root,
                          static_cast<std::int16_t>(rect.minX() - 10),
                          static_cast<std::int16_t>(rect.minY() - 10),
                          static_cast<std::uint16_t>(rect.width() + 20),
                          static_cast<std::uint16_t>(rect.height() + 20), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(connection_, window_);
        // A round trip: the server handles the requests of one connection in order, so once this
        // reply is here the window has been created and mapped. The reply itself is of no
        // interest, but the caller has to free it.
        free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
        // Let the server paint it before anyone looks.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // The pixel the screen shows at a point, as 0xRRGGBB.
    std::uint32_t screenPixel(double x, double y) {
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        // Reading from the root window includes the windows visible on top of it, so this gives
        // what a viewer would see at that point and not the content of one window.
        auto* reply = xcb_get_image_reply(
            connection_,
            xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, static_cast<std::int16_t>(x),
                          static_cast<std::int16_t>(y), 1, 1, ~0u),
            nullptr);
        std::uint32_t pixel = 0;
        // A failed request gives a null reply, and the result then stays 0. That is black, so it
        // cannot pass for the red the test looks for.
        if (reply && xcb_get_image_data_length(reply) >= 4) {
            const std::uint8_t* p = xcb_get_image_data(reply);
            // The bytes are read as blue, green, red: 00 00 ff becomes 0xff0000.
            pixel = p[2] << 16 | p[1] << 8 | p[0];
        }
        free(reply);
        return pixel;
    }
    ~Cover() {
        xcb_destroy_window(connection_, window_);
        // XCB queues requests, so the flush sends the destroy request before the connection is
        // closed.
        xcb_flush(connection_);
        xcb_disconnect(connection_);
    }

private:
    xcb_connection_t* connection_;
    xcb_window_t window_;
};

class MusicCoverCaptureIntegrationTest : public StandInTest {
protected:
    // The workspace comes from StandInTest, whose members are built before these.
    std::shared_ptr<platform::LinuxCaptureService> service = std::make_shared<platform::LinuxCaptureService>(
        workspace, std::vector<std::string>{"com.apple.Music"});
    std::shared_ptr<MusicCoverCapture> cover =
        std::make_shared<MusicCoverCapture>(runtime, service, std::make_shared<platform::LinuxImaging>());

    // The artwork thumbnail's rectangle, as the inspector finds it.
    Rect artwork() {
        MusicPresentation presentation(runtime, accessibility, *workspace);
        bool done = false;
        // Set before refresh() so that a change reported straight away is not missed. The flag is
        // what ends the loop below.
        presentation.onChange = [&] { done = true; };
        presentation.refresh();
        EXPECT_TRUE(runtime.glibMainThread().runUntil([&] { return done; }, waits::scaled(10.0)));
        // A node that has an image carries only an index; the rectangle itself is looked up in
        // images(). The title alone is not enough, since an "Artwork" node without an index has no
        // rectangle to give.
        for (const auto& node : presentation.value().at("nodes")) {
            if (node.value("title", "") == "Artwork" && node.contains("imageIndex")) {
                return presentation.images().at(node.at("imageIndex").get<std::size_t>());
            }
        }
        // ADD_FAILURE records the failure but does not leave the function, so an empty rectangle
        // has to be returned.
        ADD_FAILURE() << "no artwork candidate: " << presentation.value().dump();
        return {};
    }

    // One capture; the result and how long it took.
    std::pair<Result, double> capture(const Rect& rect, const std::function<void()>& meanwhile = {}) {
        std::optional<Result> result;
        // The lambda captures nothing on purpose. Captures would live in the lambda object, while
        // parameters are copied into the coroutine frame and last as long as the coroutine.
        auto run = [](std::shared_ptr<MusicCoverCapture> cover, Rect rect,
                      std::optional<Result>* out) -> platform::Task<> {
            *out = co_await cover->capture(rect);
        };
        auto began = std::chrono::steady_clock::now();
        platform::spawn(runtime.mainThread(), run(cover, rect, &result));
        if (meanwhile) {
            // The condition is never true, so this runs the loop for the whole 50 ms and gets the
            // capture under way before `meanwhile` steps in. Those 50 ms count towards the time
            // returned.
            runtime.glibMainThread().runUntil([] { return false; }, 0.05);
            meanwhile();
        }
        EXPECT_TRUE(
            runtime.glibMainThread().runUntil([&] { return result.has_value(); }, waits::scaled(10.0)));
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        return {result.value_or(std::nullopt), seconds};
    }
};

TEST_F(MusicCoverCaptureIntegrationTest, MusicsWindowIsAmongTheClientWindowsWithItsPid) {
    start();
    auto windows = platform::x11ClientWindows();
    auto music =
        std::find_if(windows.begin(), windows.end(), [&](const auto& w) { return w.pid == standIn->pid(); });
    ASSERT_NE(music, windows.end());
    EXPECT_TRUE(music->viewable);
    EXPECT_EQ(music->title, "Music");
    Rect art = artwork();
    // The artwork's rectangle comes from accessibility and the frame from the X server. One lying
    // inside the other shows that both use the same screen coordinates, which the capture relies
    // on.
    EXPECT_GE(art.minX(), music->frame.minX());
    EXPECT_GE(art.minY(), music->frame.minY());
    EXPECT_LE(art.maxX(), music->frame.maxX());
    EXPECT_LE(art.maxY(), music->frame.maxY());
}

TEST_F(MusicCoverCaptureIntegrationTest, ThePausedThumbnailBecomesA256PixelJpegWellWithinTheDeadline) {
    start();
    auto [result, seconds] = capture(artwork());
    ASSERT_TRUE(result.has_value()) << cover->lastError();
    EXPECT_LT(seconds, waits::scaled(1.0));
    // RGB has three bytes a pixel and not four, so the centre pixel below is indexed with * 3.
    auto image = decodeDataAddress(*result, TJPF_RGB);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->width, 256);
    EXPECT_EQ(image->height, 256);
    // The first track's artwork is dark blue, not the window's light grey.
    const std::uint8_t* centre = &image->pixels[(128 * 256 + 128) * 3];
    // The sum of the three channels has to stay under 480, an average below 160, which a light
    // grey would exceed.
    EXPECT_LT(centre[0] + centre[1] + centre[2], 3 * 160);
}

TEST_F(MusicCoverCaptureIntegrationTest, AWindowLyingOverTheThumbnailIsNotInTheImage) {
    start();
    Rect art = artwork();
    // The reference picture has to be taken before the red window exists. That window then stays
    // up until the end of the test, and so through the second capture.
    auto [clear, clearSeconds] = capture(art);
    ASSERT_TRUE(clear.has_value()) << cover->lastError();
    Cover red(art);
    // Without this check the comparison below would also pass if the red window had never
    // appeared.
    ASSERT_EQ(red.screenPixel(art.midX(), art.midY()), 0xff0000u) << "the cover is not on the screen";
    auto [covered, coveredSeconds] = capture(art);
    ASSERT_TRUE(covered.has_value()) << cover->lastError();
    auto a = decodeDataAddress(*clear);
    auto b = decodeDataAddress(*covered);
    ASSERT_TRUE(a && b);
    // Leaves room for small encoding differences but not for a thumbnail painted over in red.
    EXPECT_LT(meanDifference(*a, *b), 3.0);
}

TEST_F(MusicCoverCaptureIntegrationTest, MusicKilledMidCaptureGivesTheDeadlineTextAndVelmoraLivesOn) {
    start();
    // The rectangle is found before the signal because a stopped process can no longer answer
    // accessibility requests.
    Rect art = artwork();
    // Frozen first, so that no repaint can finish the capture before the kill.
    standIn->signal(SIGSTOP);
    auto [result, seconds] = capture(art, [&] { standIn->signal(SIGKILL); });
    EXPECT_FALSE(result.has_value());
    EXPECT_EQ(cover->lastError(), MusicCoverCapture::kNoFrame);
    EXPECT_LT(seconds, waits::scaled(3.0));
    standIn->stop();
    // Still here, and the next capture reports plainly.
    EXPECT_FALSE(capture(art).first.has_value());
    EXPECT_EQ(cover->lastError(), MusicCoverCapture::kRegionUnavailable);
}

TEST_F(MusicCoverCaptureIntegrationTest, AFrozenMusicEndsWithTheDeadlineText) {
    start();
    Rect art = artwork();
    standIn->signal(SIGSTOP);
    auto [result, seconds] = capture(art);
    // Resumed before the checks, so that the test does not end with a stopped process, which would
    // act on hardly any signal but SIGKILL.
    standIn->signal(SIGCONT);
    EXPECT_FALSE(result.has_value());
    EXPECT_EQ(cover->lastError(), MusicCoverCapture::kNoFrame);
    // The lower bound shows that the capture waited out its deadline and did not give up early.
    // Only the upper bound is scaled for slow machines.
    EXPECT_GE(seconds, 1.9);
    EXPECT_LT(seconds, waits::scaled(3.0));
}

// The arguments go to the shell unquoted, so they must not hold characters it would interpret. A
// tool that a signal ended gives -1, which no exit code can equal.
int tool(const std::string& args) {
    std::string command = std::string(VELMORA_MUSIC_CONTROL) + " " + args + " >/dev/null 2>&1";
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(MusicCoverCaptureIntegrationTest, TheControlToolWritesTheArtwork) {
    std::string file = std::string(std::getenv("VELMORA_SESSION_DIR")) + "/artwork.jpg";
    // Has to come before start(), since exit code 1 stands for a Music that is not running. The
    // two calls after it expect 2 for arguments the tool does not accept: the option on another
    // command, and the option without a file.
    EXPECT_EQ(tool("nowplaying --artwork " + file), 1);  // no Music
    EXPECT_EQ(tool("status --artwork " + file), 2);
    EXPECT_EQ(tool("nowplaying --artwork"), 2);
    start();
    ASSERT_EQ(tool("nowplaying --artwork " + file), 0);
    gchar* bytes = nullptr;
    gsize size = 0;
    ASSERT_TRUE(g_file_get_contents(file.c_str(), &bytes, &size, nullptr));
    tjhandle handle = tjInitDecompress();
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    // Reading the header is enough for the size, so the picture is never decompressed; 0 means
    // success.
    EXPECT_EQ(tjDecompressHeader3(handle, reinterpret_cast<unsigned char*>(bytes), size, &width, &height,
                                  &subsampling, &colorspace),
              0);
    tjDestroy(handle);
    g_free(bytes);
    EXPECT_EQ(width, 256);
    EXPECT_EQ(height, 256);
}

}  // namespace
}  // namespace velmora::presentation

/*
 * Runs MusicCoverCapture against a FakeCaptureService on a ManualRuntime, whose clock the tests
 * advance by hand. A test begins a capture as a spawned coroutine and then plays the platform's
 * part: it releases held content or a held start, delivers sample buffers and moves the time on.
 * The result and the moment it came back land in an Outcome shared with the coroutine. The
 * fixture's checks then compare the error text, decode the JPEG and see that streams were stopped
 * as often as they were started.
 */
#include "Velmora/presentation/music_cover_capture.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>

#include "Velmora/platform/linux/imaging/turbojpeg_imaging.h"
#include "tests/presentation/data_address.h"
#include "tests/support/fake_capture.h"
#include "tests/support/manual_runtime.h"

namespace velmora::presentation {
namespace {

using platform::CaptureError;
using platform::FakeCaptureService;
using platform::FakeStream;
using platform::Rect;
using platform::SampleBuffer;
using platform::StreamOutputType;
using Result = std::optional<std::string>;

constexpr int kPid = 4242;
// Lies inside both windows of the fixture, Music's and the one listed before it, so a capture has
// to choose by owner and not take the first window that fits.
const Rect kArtwork{212, 44, 48, 48};
const CaptureError kDenied{"org.example.Capture", 7, "The display server refused the request."};

// A 256 x 256 frame of one colour (BGRA) with the given status attachment.
SampleBuffer frame(std::optional<std::int64_t> status = 0, std::uint8_t blue = 200) {
    // With the default status 0 the capture accepts the frame. The tests pass 1 or no status at
    // all for frames it has to ignore.
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(256 * 256 * 4);
    for (std::size_t i = 0; i < pixels->size(); i += 4) {
        (*pixels)[i] = blue;
        (*pixels)[i + 1] = 40;
        (*pixels)[i + 2] = 90;
        (*pixels)[i + 3] = 255;
    }
    SampleBuffer buffer;
    // Rows are 256 * 4 = 1024 bytes apart, without padding. The image holds only a raw pointer to
    // the pixels.
    buffer.imageBuffer = platform::ImageBuffer{256, 256, 256 * 4, platform::pixelFormatBGRA, pixels->data()};
    buffer.attachments = {platform::SampleAttachments{status}};
    // Shares ownership of the pixels, so that the raw pointer above stays valid for as long as the
    // buffer or a copy of it lives.
    buffer.storage = pixels;
    return buffer;
}

// The outer optional of `result` is empty until the capture returns; the inner one is empty when
// it returned without an image. `at` means something only once the outer one is set.
struct Outcome {
    std::optional<Result> result;
    double at = 0;
};

platform::Task<> await(std::shared_ptr<MusicCoverCapture> cover, Rect rect, std::shared_ptr<Outcome> out,
                       platform::ManualClock* clock) {
    auto result = co_await cover->capture(rect);
    out->result = std::move(result);
    // Read after the co_await has resumed, so it is the time at which the capture returned and not
    // the time it began.
    out->at = clock->uptime();
}

class MusicCoverCaptureTest : public ::testing::Test {
protected:
    MusicCoverCaptureTest() {
        auto content = FakeCaptureService::musicContent(kPid);
        // Music's window is last on purpose: tests reach it through windows.back() and take it
        // away with pop_back().
        content.windows = {
            {7, Rect(0, 0, 300, 300), "Other", true, platform::ShareableApplication{"org.example.Other", 17}},
            {9, Rect(0, 0, 920, 560), "Music", true, platform::ShareableApplication{"com.apple.Music", kPid}},
        };
        service->content = content;
    }

    // Starts a capture as the message handler does, and runs what is due.
    std::shared_ptr<Outcome> begin(Rect rect = kArtwork) {
        auto out = std::make_shared<Outcome>();
        platform::spawn(runtime.mainThread(), await(cover, rect, out, &runtime.clock()));
        // Runs what is due without moving the clock. Unless the test holds the content or the
        // start, or the capture fails, a stream is running and waiting for its frame afterwards.
        runtime.runUntilIdle();
        return out;
    }
    void deliver(const SampleBuffer& buffer, std::size_t stream = SIZE_MAX,
                 StreamOutputType type = StreamOutputType::screen) {
        // SIZE_MAX stands for the newest stream; any other value is an index, and at() throws if
        // there is no such stream.
        auto s = stream == SIZE_MAX ? service->lastStream() : service->streams.at(stream);
        s->deliver(buffer, type);
        runtime.runUntilIdle();
    }
    const platform::ShareableContent& content() {
        // The service's content is either a list or an error, and std::get throws if it is an
        // error. Tests that put an error there have to copy the list first.
        return std::get<platform::ShareableContent>(service->content);
    }
    platform::ShareableContent& editContent() {
        return std::get<platform::ShareableContent>(service->content);
    }

    void expectFailure(const Outcome& out, const std::string& error) {
        ASSERT_TRUE(out.result.has_value()) << "the capture has not returned";
        EXPECT_FALSE(out.result->has_value());
        EXPECT_EQ(cover->lastError(), error);
        for (const auto& stream : service->streams) {
            EXPECT_FALSE(stream->running);
            // Holds for a stream that never started too, with 0 on both sides: it must not be
            // stopped either.
            EXPECT_EQ(stream->stopCalls, stream->startCalls);
        }
    }
    void expectImage(const Outcome& out) {
        // Both levels are checked before the double dereference below: the capture has returned,
        // and it returned an image.
        ASSERT_TRUE(out.result.has_value() && out.result->has_value()) << cover->lastError();
        auto image = decodeDataAddress(**out.result);
        ASSERT_TRUE(image.has_value()) << "not a JPEG data address";
        EXPECT_EQ(image->width, 256);
        EXPECT_EQ(image->height, 256);
        EXPECT_EQ(cover->lastError(), "");
    }

    platform::ManualRuntime runtime;
    std::shared_ptr<FakeCaptureService> service = std::make_shared<FakeCaptureService>();
    std::shared_ptr<MusicCoverCapture> cover =
        std::make_shared<MusicCoverCapture>(runtime, service, std::make_shared<platform::LinuxImaging>());
};

TEST_F(MusicCoverCaptureTest, BoundsOutsideTheRangeFailBeforeAnyPlatformCall) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        Rect rect;
    };
    // The accepted range is 24 to 180 on either side, so 23.9 and 180.1 fall just outside it. NaN
    // has cases of its own because every ordering comparison with it is false, so a check that
    // only looks for too small or too large would let it through.
    for (const auto& c : std::vector<Case>{{"20 x 20", {10, 10, 20, 20}},
                                           {"200 x 200", {10, 10, 200, 200}},
                                           {"23.9 wide", {10, 10, 23.9, 48}},
                                           {"180.1 high", {10, 10, 48, 180.1}},
                                           {"NaN wide", {10, 10, nan, 48}},
                                           {"NaN high", {10, 10, 48, nan}}}) {
        SCOPED_TRACE(c.name);
        auto out = begin(c.rect);
        expectFailure(*out, MusicCoverCapture::kBoundsUnavailable);
    }
    EXPECT_EQ(service->preflightCalls, 0);
    EXPECT_TRUE(service->contentFlags.empty());

    // Now the bounds are good and the preflight is refused. The text is the same, and again no
    // content is asked for.
    service->preflight = false;
    expectFailure(*begin(), MusicCoverCapture::kBoundsUnavailable);
    EXPECT_TRUE(service->contentFlags.empty());
}

TEST_F(MusicCoverCaptureTest, AFrameAtAThirdOfASecondGivesItsDataAddressThen) {
    // The narrowest width and the greatest height allowed, which shows that both limits belong to
    // the range.
    auto out = begin(Rect{212, 44, 24, 180});
    EXPECT_EQ(service->contentFlags, (std::vector<std::pair<bool, bool>>{{false, false}}));
    runtime.advance(0.3);
    EXPECT_FALSE(out->result.has_value());
    deliver(frame());
    expectImage(*out);
    // The manual clock starts at 1000, so a frame delivered 0.3 s later ends the capture at 1000.3
    // and not at its deadline.
    EXPECT_DOUBLE_EQ(out->at, 1000.3);
    auto stream = service->lastStream();
    EXPECT_EQ(stream->stopCalls, 1);
    EXPECT_FALSE(stream->running);
    EXPECT_TRUE(stream->outputs.empty());
    // The deadline that is still to come finds nothing to end.
    runtime.advance(3);
    EXPECT_EQ(cover->lastError(), "");
    EXPECT_FALSE(cover->isCapturing());
}

TEST_F(MusicCoverCaptureTest, TheStreamRecordsMusicAloneOnTheDisplayOfTheRectangle) {
    editContent().displays = {{1, Rect(0, 0, 1440, 900)}, {2, Rect(1440, 0, 1920, 1080)}};
    // A second Music window on the second display, because the first one, 920 wide, does not reach
    // the rectangle at x = 1500.
    editContent().windows.push_back({11, Rect(1450, 20, 800, 500), "Music", true,
                                     platform::ShareableApplication{"com.apple.Music", kPid}});
    begin(Rect{1500, 100, 48, 48});
    auto stream = service->lastStream();
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->filter.display.displayID, 2u);
    EXPECT_EQ(stream->filter.includedApplications,
              (std::vector<platform::ShareableApplication>{{"com.apple.Music", kPid}}));
    EXPECT_TRUE(stream->filter.exceptingWindows.empty());
    const auto& config = stream->configuration;
    EXPECT_FALSE(config.capturesAudio);
    EXPECT_EQ(config.width, 256);
    EXPECT_EQ(config.height, 256);
    EXPECT_FALSE(config.showsCursor);
    // The source rectangle is relative to its display, whose origin is (1440, 0): x is 1500 - 1440
    // = 60, and y stays 100.
    EXPECT_EQ(config.sourceRect, (Rect{60, 100, 48, 48}));
    EXPECT_EQ(config.pixelFormat, platform::pixelFormatBGRA);
    // 1 / 2 is an interval of half a second, so at most two frames a second are asked for.
    EXPECT_EQ(config.minimumFrameInterval.value, 1);
    EXPECT_EQ(config.minimumFrameInterval.timescale, 2);
    ASSERT_EQ(stream->outputs.size(), 1u);
    EXPECT_EQ(stream->outputs[0].type, StreamOutputType::screen);
    EXPECT_EQ(stream->outputs[0].queue->label(), "velmora.artwork");
    EXPECT_EQ(stream->startCalls, 1);
    // The waiting capture holds its owner until its deadline ends it.
    runtime.advance(3);
    EXPECT_FALSE(cover->isCapturing());
}

TEST_F(MusicCoverCaptureTest, AMusicWindowOutOfTheServicesReachIsUnavailableWithItsReason) {
    using platform::UnreadableWindows;
    struct Case {
        const char* name;
        std::map<int, UnreadableWindows> unreadable;
        const char* error;
    };
    // The last case gives a reason for process 17 only. It must not be taken for Music's, so the
    // general text is expected.
    const std::vector<Case> cases{
        {"a native Wayland client", {{kPid, UnreadableWindows::waylandClient}}, MusicCoverCapture::kWaylandWindow},
        {"no X display", {{kPid, UnreadableWindows::noXDisplay}}, MusicCoverCapture::kNoXDisplay},
        {"only another application's", {{17, UnreadableWindows::waylandClient}},
         MusicCoverCapture::kRegionUnavailable},
    };
    const auto original = content();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Restored in every round, because the line below removes a window for good.
        service->content = original;
        // As the service lists them: no window of an application it names.
        editContent().windows.pop_back();
        editContent().unreadableWindows = c.unreadable;
        expectFailure(*begin(), c.error);
    }
    EXPECT_TRUE(service->streams.empty());
}

TEST_F(MusicCoverCaptureTest, ARegionThatNoMusicWindowOrDisplayHoldsIsUnavailable) {
    struct Case {
        const char* name;
        Rect rect;
        std::function<void(platform::ShareableContent&)> change;
    };
    // Each case spoils one condition. The first rectangle runs from x = 1420 to 1460 across the
    // border at 1440, and Music's window is widened to hold it so that only the displays can be
    // the cause. The second runs from 900 to 940, past the window's right edge at 920. In the
    // others the rectangle fits, but the window, its owner, the application or the display is
    // gone.
    const std::vector<Case> cases{
        {"across two displays",
         {1420, 100, 40, 40},
         [](auto& c) {
             c.displays = {{1, Rect(0, 0, 1440, 900)}, {2, Rect(1440, 0, 1920, 1080)}};
             c.windows.back().frame = Rect(1000, 0, 1000, 600);
         }},
        {"partly outside Music's window", {900, 100, 40, 40}, [](auto&) {}},
        {"only another application's window", {10, 10, 40, 40}, [](auto& c) { c.windows.pop_back(); }},
        {"a window without an owner",
         {10, 10, 40, 40},
         [](auto& c) { c.windows.back().owningApplication.reset(); }},
        {"Music not listed", {10, 10, 40, 40}, [](auto& c) { c.applications.pop_back(); }},
        {"no display", {10, 10, 40, 40}, [](auto& c) { c.displays.clear(); }},
    };
    const auto original = content();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service->content = original;
        c.change(editContent());
        expectFailure(*begin(c.rect), MusicCoverCapture::kRegionUnavailable);
    }
    EXPECT_TRUE(service->streams.empty());
}

TEST_F(MusicCoverCaptureTest, PlatformErrorsAreReportedInTheirOwnWords) {
    // Copied now, since the error assigned next replaces the list in the service.
    const auto original = content();
    service->content = kDenied;
    expectFailure(*begin(), kDenied.localizedDescription);
    EXPECT_TRUE(service->streams.empty());

    service->content = original;
    // Here the stream is made but its output is refused, so the capture has to end before the
    // start, as the count of 0 below shows.
    service->addOutputError = kDenied;
    expectFailure(*begin(), kDenied.localizedDescription);
    EXPECT_EQ(service->lastStream()->startCalls, 0);
}

TEST_F(MusicCoverCaptureTest, AFailedStartGivesTheDeadlineTextAtOnce) {
    service->startError = kDenied;
    auto out = begin();
    expectFailure(*out, MusicCoverCapture::kNoFrame);
    // No time has passed: the capture does not wait for its deadline once the start has failed.
    // The platform's own words are not used here, unlike for errors before the start.
    EXPECT_DOUBLE_EQ(out->at, 1000.0);
    EXPECT_EQ(service->lastStream()->removals, 1);
}

TEST_F(MusicCoverCaptureTest, OnlyIncompleteFramesForTwoSecondsAfterTheStartEndWithTheDeadlineText) {
    // Holding the start for a second separates two possible deadlines: 1002 if counted from the
    // beginning of the capture, 1003 if counted from the completed start.
    service->holdStart = true;
    auto out = begin();
    runtime.advance(1.0);
    service->lastStream()->completeStart();
    runtime.runUntilIdle();
    SampleBuffer noImage = frame();
    noImage.imageBuffer.reset();
    SampleBuffer noAttachments = frame();
    noAttachments.attachments.clear();
    for (int i = 0; i < 4; ++i) {
        // Five buffers that must not count as a frame: status 1, no status, no image, no
        // attachments, and a good frame that arrives as audio.
        deliver(frame(1));
        deliver(frame(std::nullopt));
        deliver(noImage);
        deliver(noAttachments);
        deliver(frame(), SIZE_MAX, StreamOutputType::audio);
        runtime.advance(0.45);
    }
    // Four rounds of 0.45 s make 1.8 s since the start, so the capture is still waiting at 1002.8;
    // the 0.2 s below bring it to 1003.0.
    EXPECT_FALSE(out->result.has_value());
    runtime.advance(0.2);
    expectFailure(*out, MusicCoverCapture::kNoFrame);
    EXPECT_DOUBLE_EQ(out->at, 1003.0);
}

TEST_F(MusicCoverCaptureTest, AFrameBeforeTheStartCompletesStopsTheStreamOnlyAfterTheStart) {
    service->holdStart = true;
    auto out = begin();
    // The frame is here, but the start has not completed. The capture has to keep it and hold back
    // both the stop and the result until then.
    deliver(frame());
    auto stream = service->lastStream();
    EXPECT_EQ(stream->stopCalls, 0) << "the stop would overtake the start";
    EXPECT_FALSE(out->result.has_value());
    runtime.advance(0.4);
    stream->completeStart();
    runtime.runUntilIdle();
    expectImage(*out);
    EXPECT_EQ(stream->stopCalls, 1);
    EXPECT_FALSE(stream->running);
}

TEST_F(MusicCoverCaptureTest, ASecondCaptureWhileOneIsInFlightIsRefusedAtOnce) {
    // Keeps the first capture in flight while it waits for the content, so the second meets it at
    // its earliest stage.
    service->holdContent = true;
    auto first = begin();
    // Bounds the second would fail on, had it begun.
    auto second = begin(Rect{0, 0, 10, 10});
    ASSERT_TRUE(second->result.has_value());
    EXPECT_FALSE(second->result->has_value());
    // A 10 x 10 rectangle would have left the text about bounds. An empty error shows that a
    // refused capture does not touch the state of the running one.
    EXPECT_EQ(cover->lastError(), "");
    service->completeContent();
    runtime.runUntilIdle();
    // The first capture has moved on and now waits for a frame; a further one is refused at this
    // stage too. The counts below show that neither refused capture reached the service.
    auto third = begin();
    ASSERT_TRUE(third->result.has_value());
    EXPECT_EQ(service->contentFlags.size(), 1u);
    EXPECT_EQ(service->streams.size(), 1u);
    deliver(frame());
    expectImage(*first);
}

TEST_F(MusicCoverCaptureTest, TheDeadlineAndLateFramesOfACaptureNeverEndTheNextOne) {
    // Capture 1: a start that takes 2.5 s, with its frame coming first.
    service->holdStart = true;
    auto first = begin();
    auto oldStream = service->lastStream();
    // Copied while the capture is running, since the stream's outputs are removed when it ends.
    // The late frame below is sent through this copy.
    auto oldOutput = oldStream->outputs.at(0);
    runtime.advance(0.1);
    deliver(frame());
    runtime.advance(2.4);
    oldStream->completeStart();
    runtime.runUntilIdle();
    expectImage(*first);

    // Capture 2 begins at 3.0; capture 1's deadline comes at 4.5.
    service->holdStart = false;
    runtime.advance(0.5);
    auto second = begin();
    // Moves the clock to 4.6 s, past capture 1's deadline at 2.5 + 2 = 4.5 but short of capture
    // 2's at 3.0 + 2 = 5.0. A result here could only come from the old deadline.
    runtime.advance(1.6);
    EXPECT_FALSE(second->result.has_value()) << cover->lastError();
    // A late frame of capture 1's stream.
    oldOutput.queue->async([receiver = oldOutput.output] {
        if (auto r = receiver.lock()) r->didOutputSampleBuffer(frame(0, 10), StreamOutputType::screen);
    });
    runtime.runUntilIdle();
    EXPECT_FALSE(second->result.has_value());
    deliver(frame(0, 250));
    expectImage(*second);
    auto image = decodeDataAddress(**second->result);
    // The late frame has blue 10 and the right one 250, so this tells which of the two was
    // encoded. The tolerance allows for JPEG loss.
    EXPECT_NEAR(image->pixels[0], 250, 8);
}

TEST_F(MusicCoverCaptureTest, TimingsOfACaptureAddUp) {
    service->holdContent = true;
    auto out = begin();
    runtime.advance(0.05);
    service->completeContent();
    runtime.runUntilIdle();
    runtime.advance(0.2);
    deliver(frame());
    expectImage(*out);
    const auto& t = cover->lastTimings();
    // The two phases do not overlap: 0.05 s until the content, then 0.2 s until the frame, 0.25 s
    // in total. The small tolerance is for rounding when clock values near 1000 are subtracted.
    EXPECT_NEAR(t.content, 0.05, 1e-9);
    EXPECT_NEAR(t.firstFrame, 0.2, 1e-9);
    EXPECT_NEAR(t.total, 0.25, 1e-9);
}

}  // namespace
}  // namespace velmora::presentation

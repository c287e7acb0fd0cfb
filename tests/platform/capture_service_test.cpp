// Runs inside scripts/desktop-session (without --music): the capture service
// against the session's X server and PulseAudio, with stand-ins it starts.
#include "Velmora/platform/linux/capture/capture_service.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Velmora/platform/linux/bus/gdbus_workspace.h"
#include "Velmora/platform/thread_serial_queue.h"
#include "tests/platform/standin_process.h"

namespace velmora::platform {
namespace {

constexpr const char* kMusic = "com.apple.Music";

// Counts what a completion is called with, and how often.
struct Calls {
    // Guards count and error, since a completion may come on another thread than the test's.
    std::mutex mutex;
    int count = 0;
    std::optional<CaptureError> error;

    CaptureCompletion handler() {
        // Captures this, so the Calls object has to outlive any completion that can still come.
        return [this](std::optional<CaptureError> e) {
            std::lock_guard lock(mutex);
            ++count;
            error = std::move(e);
        };
    }
    // The handler sets count and error under one lock, so once this answers 1 the error is in
    // place to be read.
    int calls() {
        std::lock_guard lock(mutex);
        return count;
    }
};

// Serves as both output and delegate of a stream and keeps a tally of what it is told. Blocks and
// stops come on other threads while the test reads, so each method takes the lock.
class Receiver final : public StreamOutput, public StreamDelegate {
public:
    void didOutputSampleBuffer(const SampleBuffer& buffer, StreamOutputType type) override {
        // Linux thread names hold 15 characters and a terminating zero, which is why
        // "music.audio.analysis" is later compared as "music.audio.ana".
        char thread[16] = {};
        pthread_getname_np(pthread_self(), thread, sizeof thread);
        std::lock_guard lock(mutex);
        ++buffers;
        threads.insert(thread);
        const auto& format = *buffer.formatDescription->streamBasicDescription;
        // Once false it stays false, so a single block in a wrong format shows at the end of the
        // test.
        formatOk = formatOk && type == StreamOutputType::audio && format.formatID == audioFormatLinearPCM &&
                   (format.formatFlags & audioFormatFlagIsFloat) &&
                   !(format.formatFlags & audioFormatFlagIsBigEndian) && format.bitsPerChannel == 32 &&
                   format.sampleRate == 48000;
        for (const auto& b : *buffer.audioBufferList) {
            // A frame is two channels of 32-bit floats, 8 bytes. A block of 20 ms at 48000 Hz is
            // 960 frames or 7680 bytes, and a size not divisible by 8 would split a frame.
            wholeFrames = wholeFrames && b.numberChannels == 2 && b.dataByteSize % 8 == 0;
            frames += b.dataByteSize / 8;
            blockFrames.push_back(b.dataByteSize / 8);
        }
    }
    void didStopWithError(const std::shared_ptr<Stream>&, const CaptureError& error) override {
        std::lock_guard lock(mutex);
        ++stops;
        stopError = error;
    }

    std::mutex mutex;
    int buffers = 0;
    long frames = 0;
    std::vector<long> blockFrames;
    std::set<std::string> threads;
    bool formatOk = true;
    bool wholeFrames = true;
    int stops = 0;
    std::optional<CaptureError> stopError;

    int bufferCount() {
        std::lock_guard lock(mutex);
        return buffers;
    }
    int stopCount() {
        std::lock_guard lock(mutex);
        return stops;
    }
};

class LinuxCaptureServiceTest : public ::testing::Test {
protected:
    // Waits for the workspace to see Music and answers its content.
    ShareableContent contentWithMusic() {
        EXPECT_TRUE(waitFor([&] { return !workspace->runningApplications(kMusic).empty(); }, 15.0));
        std::mutex mutex;
        std::optional<ShareableContentResult> result;
        // The callback writes into locals of this function, so the wait below lasts a second
        // longer than completionDeadline.
        service->getShareableContent(false, false, [&](ShareableContentResult r) {
            std::lock_guard lock(mutex);
            result = std::move(r);
        });
        EXPECT_TRUE(waitFor(
            [&] {
                std::lock_guard lock(mutex);
                return result.has_value();
            },
            completionDeadline + 1));
        std::lock_guard lock(mutex);
        // Covers both no answer in time and an answer that is an error. The empty content returned
        // then makes at(0) in musicStream throw, so a test cannot go on without a display.
        if (!result || !std::holds_alternative<ShareableContent>(*result)) {
            ADD_FAILURE() << "no shareable content";
            return {};
        }
        return std::get<ShareableContent>(*result);
    }

    // Without `queue` the blocks come on the service's own thread.
    std::shared_ptr<Stream> musicStream(const ShareableContent& content, bool queued = true) {
        StreamConfiguration configuration;
        configuration.capturesAudio = true;
        auto stream =
            service->makeStream({content.displays.at(0), content.applications, {}}, configuration, receiver);
        // An empty result means that the output was accepted. A null queue asks for delivery on
        // the service's own thread.
        EXPECT_FALSE(
            stream->addStreamOutput(receiver, StreamOutputType::audio, queued ? queue : nullptr).has_value());
        return stream;
    }

    std::shared_ptr<DbusWorkspace> workspace = std::make_shared<DbusWorkspace>();
    std::shared_ptr<LinuxCaptureService> service =
        std::make_shared<LinuxCaptureService>(workspace, std::vector<std::string>{kMusic});
    std::shared_ptr<Receiver> receiver = std::make_shared<Receiver>();
    // The queue's name is also the name of its thread, by which the receiver tells where a block
    // was delivered.
    std::shared_ptr<SerialQueue> queue =
        std::make_shared<ThreadSerialQueue>("music.audio.analysis", QualityOfService::userInitiated);
};

TEST_F(LinuxCaptureServiceTest, ContentNamesMusicWithItsPidAndTheScreen) {
    StandInProcess music({"--no-audio"});
    const auto content = contentWithMusic();
    ASSERT_EQ(content.applications.size(), 1u);
    EXPECT_EQ(content.applications[0].bundleIdentifier, kMusic);
    EXPECT_EQ(content.applications[0].processID, music.pid());
    ASSERT_FALSE(content.displays.empty());
    // The frame has to match the desktop session's screen of 1440 by 900.
    EXPECT_EQ(content.displays[0].frame, Rect(0, 0, 1440, 900));
    EXPECT_TRUE(service->preflightScreenCaptureAccess());
}

// Whole stereo frames in blocks of about 20 ms (fresh enough for a page that
// may lag 25 ms, few enough to cost one wake-up each), on the output's queue
// or, without one, on the service's own thread; none once the stop completed.
TEST_F(LinuxCaptureServiceTest, WholeStereoFramesUntilTheStopCompletes) {
    StandInProcess music({"--playing", "--track", "1"});
    const auto content = contentWithMusic();
    struct Case {
        const char* name;
        bool queued;
        const char* thread;
    };
    for (const Case& c :
         {Case{"on the queue", true, "music.audio.ana"}, Case{"unqueued", false, "velmora.pulse"}}) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(receiver->mutex);
            // The receiver is shared by both cases, so what is judged for each is emptied first.
            // The format flags and the stops run on over both and are checked after the loop.
            receiver->blockFrames.clear();
            receiver->threads.clear();
        }
        auto stream = musicStream(content, c.queued);
        Calls start;
        stream->startCapture(start.handler());
        ASSERT_TRUE(waitFor([&] { return start.calls() == 1; }, completionDeadline + 1));
        EXPECT_FALSE(start.error.has_value()) << start.error->localizedDescription;
        const int before = receiver->bufferCount();
        // Twenty blocks of 20 ms are 0.4 s of sound, well within the five seconds allowed.
        ASSERT_TRUE(waitFor([&] { return receiver->bufferCount() > before + 20; }, 5.0))
            << "no audio arrived";
        // The sound server settles on the stream's latency within a moment
        // of its start; the blocks after that are the ones that count.
        {
            std::lock_guard lock(receiver->mutex);
            receiver->blockFrames.clear();
        }
        // One second brings about 50 blocks of 20 ms, of which more than 10 are demanded below.
        std::this_thread::sleep_for(std::chrono::seconds(1));

        Calls stop;
        stream->stopCapture(stop.handler());
        // Checked without waiting: the stop has completed by the time stopCapture returns.
        EXPECT_EQ(stop.calls(), 1);
        // The queue is serial, so an empty task run to its end shows that the blocks queued before
        // it have been delivered. Without this a block still waiting would count as one after the
        // stop.
        queue->sync([] {});
        const int after = receiver->bufferCount();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        queue->sync([] {});
        EXPECT_EQ(receiver->bufferCount(), after) << "blocks after the stop completed";
        EXPECT_EQ(start.calls(), 1);

        std::lock_guard lock(receiver->mutex);
        // Equality with a set of one also demands that no block came on any other thread.
        EXPECT_EQ(receiver->threads, std::set<std::string>{c.thread});
        auto sizes = receiver->blockFrames;
        ASSERT_GT(sizes.size(), 10u);
        std::sort(sizes.begin(), sizes.end());
        // The median, so that a few unusually short or long blocks do not decide the result.
        const long typical = sizes[sizes.size() / 2];
        // 48000 * 15 / 1000 is 720 frames and the upper limit 1200, with the wanted 960 in
        // between.
        EXPECT_GE(typical, 48000 * 15 / 1000) << "blocks of less than 15 ms";
        EXPECT_LE(typical, 48000 * 25 / 1000) << "blocks of more than 25 ms";
    }
    std::lock_guard lock(receiver->mutex);
    EXPECT_TRUE(receiver->formatOk);
    EXPECT_TRUE(receiver->wholeFrames);
    EXPECT_EQ(receiver->stops, 0);
}

// Stops or drops a stream before its start can have finished. The start's completion must come all
// the same, and come once.
TEST_F(LinuxCaptureServiceTest, EveryCompletionExactlyOnceWhenStoppedOrDroppedWhileStarting) {
    StandInProcess music({"--playing"});
    const auto content = contentWithMusic();
    struct Case {
        const char* name;
        bool drop;
    };
    for (const Case& c : {Case{"stopped at once", false}, Case{"dropped at once", true}}) {
        SCOPED_TRACE(c.name);
        auto stream = musicStream(content);
        Calls start;
        Calls stop;
        stream->startCapture(start.handler());
        if (c.drop) {
            // Gives up the test's reference while the start is under way; there is no stop to
            // complete in this case.
            stream.reset();
        } else {
            stream->stopCapture(stop.handler());
            EXPECT_EQ(stop.calls(), 1);
        }
        EXPECT_TRUE(waitFor([&] { return start.calls() >= 1; }, completionDeadline + 1));
        // The wait above ends at the first call, so this leaves time for a wrong second one to
        // show.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(start.calls(), 1);
        if (stream) {
            // A stopped stream does not start again.
            Calls again;
            stream->startCapture(again.handler());
            // The refusal comes before startCapture returns, so nothing is awaited.
            EXPECT_EQ(again.calls(), 1);
            EXPECT_TRUE(again.error.has_value());
        }
    }
    // A stop or drop by the caller is no failure, so the delegate is told nothing.
    EXPECT_EQ(receiver->stopCount(), 0);
}

TEST_F(LinuxCaptureServiceTest, MusicQuittingIsReportedOnce) {
    // Held by pointer so that the reset below can end Music in the middle of the test, while the
    // stream is running.
    auto music = std::make_unique<StandInProcess>(std::vector<std::string>{"--playing"});
    const auto content = contentWithMusic();
    auto stream = musicStream(content);
    Calls start;
    stream->startCapture(start.handler());
    ASSERT_TRUE(waitFor([&] { return start.calls() == 1; }, completionDeadline + 1));
    ASSERT_FALSE(start.error.has_value());
    music.reset();
    ASSERT_TRUE(waitFor([&] { return receiver->stopCount() == 1; }, 3.0));
    // Leaves time for a second report, which the count after it would catch.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(receiver->stopCount(), 1);
    std::lock_guard lock(receiver->mutex);
    // The error is set together with the stop count, so after the wait above it holds a value.
    EXPECT_EQ(receiver->stopError->domain, "PulseAudio");
    EXPECT_NE(receiver->stopError->code, streamErrorUserDeclined);
}

}  // namespace
}  // namespace velmora::platform

// Runs inside scripts/desktop-session (without --music): the capture service
// against the session's X server and PulseAudio, with stand-ins it starts.
#include "Velmora/platform/linux/capture/capture_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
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
    std::mutex mutex;
    int count = 0;
    std::optional<CaptureError> error;

    CaptureCompletion handler() {
        return [this](std::optional<CaptureError> e) {
            std::lock_guard lock(mutex);
            ++count;
            error = std::move(e);
        };
    }
    int calls() {
        std::lock_guard lock(mutex);
        return count;
    }
};

class Receiver final : public StreamOutput, public StreamDelegate {
public:
    void didOutputSampleBuffer(const SampleBuffer& buffer, StreamOutputType type) override {
        std::lock_guard lock(mutex);
        ++buffers;
        const auto& format = *buffer.formatDescription->streamBasicDescription;
        formatOk = formatOk && type == StreamOutputType::audio && format.formatID == audioFormatLinearPCM &&
                   (format.formatFlags & audioFormatFlagIsFloat) &&
                   !(format.formatFlags & audioFormatFlagIsBigEndian) && format.bitsPerChannel == 32 &&
                   format.sampleRate == 48000;
        for (const auto& b : *buffer.audioBufferList) {
            wholeFrames = wholeFrames && b.numberChannels == 2 && b.dataByteSize % 8 == 0;
            frames += b.dataByteSize / 8;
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
        if (!result || !std::holds_alternative<ShareableContent>(*result)) {
            ADD_FAILURE() << "no shareable content";
            return {};
        }
        return std::get<ShareableContent>(*result);
    }

    std::shared_ptr<Stream> musicStream(const ShareableContent& content) {
        StreamConfiguration configuration;
        configuration.capturesAudio = true;
        auto stream =
            service->makeStream({content.displays.at(0), content.applications, {}}, configuration, receiver);
        EXPECT_FALSE(stream->addStreamOutput(receiver, StreamOutputType::audio, queue).has_value());
        return stream;
    }

    std::shared_ptr<DbusWorkspace> workspace = std::make_shared<DbusWorkspace>();
    std::shared_ptr<LinuxCaptureService> service =
        std::make_shared<LinuxCaptureService>(workspace, std::vector<std::string>{kMusic});
    std::shared_ptr<Receiver> receiver = std::make_shared<Receiver>();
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
    EXPECT_EQ(content.displays[0].frame, Rect(0, 0, 1440, 900));
    EXPECT_TRUE(service->preflightScreenCaptureAccess());
}

TEST_F(LinuxCaptureServiceTest, WholeStereoFramesUntilTheStopCompletes) {
    StandInProcess music({"--playing", "--track", "1"});
    const auto content = contentWithMusic();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto stream = musicStream(content);
        Calls start;
        stream->startCapture(start.handler());
        ASSERT_TRUE(waitFor([&] { return start.calls() == 1; }, completionDeadline + 1));
        EXPECT_FALSE(start.error.has_value()) << start.error->localizedDescription;
        const int before = receiver->bufferCount();
        ASSERT_TRUE(waitFor([&] { return receiver->bufferCount() > before + 20; }, 5.0))
            << "no audio arrived";

        Calls stop;
        stream->stopCapture(stop.handler());
        EXPECT_EQ(stop.calls(), 1);
        queue->sync([] {});
        const int after = receiver->bufferCount();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        queue->sync([] {});
        EXPECT_EQ(receiver->bufferCount(), after) << "blocks after the stop completed";
        EXPECT_EQ(start.calls(), 1);
    }
    std::lock_guard lock(receiver->mutex);
    EXPECT_TRUE(receiver->formatOk);
    EXPECT_TRUE(receiver->wholeFrames);
    EXPECT_EQ(receiver->stops, 0);
}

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
            stream.reset();
        } else {
            stream->stopCapture(stop.handler());
            EXPECT_EQ(stop.calls(), 1);
        }
        EXPECT_TRUE(waitFor([&] { return start.calls() >= 1; }, completionDeadline + 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(start.calls(), 1);
        if (stream) {
            // A stopped stream does not start again.
            Calls again;
            stream->startCapture(again.handler());
            EXPECT_EQ(again.calls(), 1);
            EXPECT_TRUE(again.error.has_value());
        }
    }
    EXPECT_EQ(receiver->stopCount(), 0);
}

TEST_F(LinuxCaptureServiceTest, MusicQuittingIsReportedOnce) {
    auto music = std::make_unique<StandInProcess>(std::vector<std::string>{"--playing"});
    const auto content = contentWithMusic();
    auto stream = musicStream(content);
    Calls start;
    stream->startCapture(start.handler());
    ASSERT_TRUE(waitFor([&] { return start.calls() == 1; }, completionDeadline + 1));
    ASSERT_FALSE(start.error.has_value());
    music.reset();
    ASSERT_TRUE(waitFor([&] { return receiver->stopCount() == 1; }, 3.0));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(receiver->stopCount(), 1);
    std::lock_guard lock(receiver->mutex);
    EXPECT_EQ(receiver->stopError->domain, "PulseAudio");
    EXPECT_NE(receiver->stopError->code, streamErrorUserDeclined);
}

}  // namespace
}  // namespace velmora::platform

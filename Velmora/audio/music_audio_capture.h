#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Velmora/audio/audio_analyzer.h"
#include "Velmora/audio/audio_features.h"
#include "Velmora/platform/capture.h"
#include "Velmora/platform/executor.h"
#include "Velmora/platform/packet.h"
#include "Velmora/platform/task.h"
#include "Velmora/platform/workspace.h"

namespace velmora {

// Whose sound the capture records: Music, found among the shareable
// applications by its identifier, or a media player, named by the pid that
// owns its bus name and by the names its sound may carry instead (its desktop
// entry and Identity).
struct AudioCaptureTarget {
    // Empty for Music.
    std::string busName;
    int processID = 0;
    std::vector<std::string> names;
    // What the player calls itself, for the capture's sentences; empty for
    // Music.
    std::string identity;

    // A chosen player that does not run has its name but no bus name: it is
    // not Music.
    bool isMusic() const { return busName.empty() && identity.empty(); }
    friend bool operator==(const AudioCaptureTarget&, const AudioCaptureTarget&) = default;
};

// Captures the sound of its target (and nothing else), feeds every block to
// its analyser on the capture service's own thread as the block arrives (no
// hop to another thread per block) and keeps the latest features, a state
// word and a detail line; `snapshot()` turns them into the "audio" packet,
// and `sequence()` tells a reader on any thread whether there is anything
// new to turn.
//
// Always owned by a std::shared_ptr (it hands itself to the stream weakly as
// output and delegate). start(), stop() and snapshot() belong to the main
// thread; the generation counter, bumped by every start that proceeds (a
// resumption's included) and by every stop, is what lets an operation that
// resumes after a suspension see that it has been superseded.
//
// Listening lasts from start() to stop(). While it lasts, a capture that the
// platform ended or that could not start comes back by itself: a source that
// is gone ("sourceUnavailable") is tried again once it runs (Music as the
// workspace sees it; a player comes back as another process, through
// follow()), and a service that failed ("captureError", the sound server out
// of reach) is tried again after 0.25 s, 0.5 s, then every second. Such a
// resumption keeps the state and detail it found until it has a stream or
// another failure to tell. Only a missing permission and an unsupported
// format end listening: trying again cannot mend them.
class MusicAudioCapture final : public platform::StreamOutput,
                                public platform::StreamDelegate,
                                public std::enable_shared_from_this<MusicAudioCapture> {
public:
    static constexpr const char* source = "PulseAudio or PipeWire \u00b7 Music ONLY \u00b7 no microphone";

    MusicAudioCapture(platform::Runtime& runtime, std::shared_ptr<platform::CaptureService> capture,
                      std::shared_ptr<const platform::Workspace> workspace);
    ~MusicAudioCapture() override;

    MusicAudioCapture(const MusicAudioCapture&) = delete;
    MusicAudioCapture& operator=(const MusicAudioCapture&) = delete;

    // Begins listening. Returns once the attempt is "waiting", has failed,
    // or was superseded; does nothing while a capture is starting, running
    // or resuming.
    platform::Task<> start();
    // Ends listening. Returns once the stream (if any) has stopped and the
    // state is "stopped".
    platform::Task<> stop();

    // Main thread. Records `target` from now on: while listening the capture
    // is stopped and started again for it; otherwise the next start takes
    // it. Returns once that restart is over.
    platform::Task<> follow(AudioCaptureTarget target);
    const AudioCaptureTarget& target() const { return target_; }

    // Any thread. Listening: a capture is starting or running, or will come
    // back by itself.
    bool isActive() const;
    // The "audio" packet. Main thread.
    platform::Packet snapshot() const;

    // Features stop being live this long (seconds) after their block arrived.
    static constexpr double freshness = 0.5;

    // Any thread, without a lock: grows with every change to what
    // `snapshot()` reports other than time passing (a block analysed, the
    // features cleared, the state, the detail, listening starting or
    // ending), so a reader that keeps the last value it saw knows whether
    // there is anything new. Time alone changes the packet's ages and, once
    // `freshness` has passed since `AudioFeatures::receivedAt`, its state;
    // whether Music runs is the workspace's to tell.
    std::uint64_t sequence() const { return sequence_.load(std::memory_order_acquire); }
    // Any thread: the newest features and the sequence they belong to.
    struct Analysis {
        std::uint64_t sequence = 0;
        AudioFeatures features;
    };
    Analysis latest() const;

    // The stream's output, on the capture service's thread.
    void didOutputSampleBuffer(const platform::SampleBuffer& sampleBuffer,
                               platform::StreamOutputType type) override;
    // The stream's delegate; any thread.
    void didStopWithError(const std::shared_ptr<platform::Stream>& stream,
                          const platform::CaptureError& error) override;

    // The stored state, for reports and tests. Any thread.
    std::string state() const;
    std::string detail() const;
    std::int64_t generation() const { return generation_; }

private:
    // What brings a failed capture back while listening.
    enum class Recovery { none, sourceReturns, retry };

    void set(const char* state, std::string detail, bool streaming);
    void setListening(bool listening);
    // Under `lock_`, after every change to what it guards.
    void changed() { sequence_.fetch_add(1, std::memory_order_acq_rel); }
    platform::Task<> tryCapture(bool resuming);
    void startFailed(std::int64_t attempt, const platform::CaptureError& error);
    void ended(const char* state, std::string detail, Recovery recovery);
    void scheduleResume(Recovery recovery);
    void resume(Recovery recovery);
    void cancelResume();
    bool capturing() const;
    bool listening() const;
    platform::Task<> stopStream(std::shared_ptr<platform::Stream> stream);

    platform::MainThread& main_;
    platform::Clock& clock_;
    std::shared_ptr<platform::CaptureService> capture_;
    std::shared_ptr<const platform::Workspace> workspace_;

    // Main thread only.
    AudioCaptureTarget target_;
    std::shared_ptr<platform::Stream> stream_;
    std::int64_t generation_ = 0;
    std::optional<platform::TimerId> resume_;
    double resumeDelay_;
    // The generation of the resumption under way, if any.
    std::int64_t resuming_ = 0;

    // Held while a block is analysed (on the service's thread) and while the
    // main thread resets the analyser between streams: a stream that stops
    // late cannot analyse into the fresh state. Never contended in practice.
    std::mutex analysis_;
    AudioAnalyzer analyzer_;
    std::vector<std::vector<float>> channels_;
    std::vector<std::span<const float>> channelViews_;

    // Held only for copies and assignments.
    mutable std::mutex lock_;
    std::atomic<std::uint64_t> sequence_ = 0;
    AudioFeatures features_;
    std::string state_ = "stopped";
    std::string detail_;
    // A stream is starting or running.
    bool capturing_ = false;
    // From the analyser's reset for a new stream to the stop: a block that a
    // stopping stream delivers late is not kept by the stopped capture.
    bool keepsBlocks_ = false;
    // Between start() and stop() (or a failure no retry mends); written on
    // the main thread and by a block of an unsupported format.
    bool listening_ = false;
};

}  // namespace velmora

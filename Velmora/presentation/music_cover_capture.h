#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Velmora/platform/capture.h"
#include "Velmora/platform/executor.h"
#include "Velmora/platform/geometry.h"
#include "Velmora/platform/imaging.h"
#include "Velmora/platform/task.h"

namespace velmora::presentation {

// Turns the rectangle of the screen where Music shows the artwork thumbnail
// (one of the window inspector's candidates, in accessibility coordinates)
// into a 256 x 256 JPEG data address for the page. One capture records one
// complete frame of Music's own windows inside the rectangle through a
// short-lived screen stream, stopped as soon as the frame arrived or 2 s
// after the stream started.
//
// Always owned by a std::shared_ptr. capture() runs on the main thread
// between its suspension points; frames are encoded on "velmora.artwork".
// Each capture has a token: its deadline and its stream's frames finish only
// that capture, never a later one. One capture at a time: a second one asked
// for while one is in flight is refused.
class MusicCoverCapture final : public std::enable_shared_from_this<MusicCoverCapture> {
public:
    static constexpr const char* kQueueLabel = "velmora.artwork";
    static constexpr double kMinimumSide = 24;
    static constexpr double kMaximumSide = 180;
    static constexpr int kOutputSide = 256;
    static constexpr double kDeadline = 2.0;
    static constexpr double kCompressionFactor = 0.86;
    static constexpr const char* kDataPrefix = "data:image/jpeg;base64,";

    static constexpr const char* kBoundsUnavailable = "Music's window shows no artwork at valid bounds";
    static constexpr const char* kRegionUnavailable = "Music artwork region is not available on a display";
    static constexpr const char* kNoFrame = "No complete Music artwork frame within the capture deadline";
    // Music runs, but its window is out of the capture's reach.
    static constexpr const char* kWaylandWindow =
        "Music's window is a Wayland window, whose pixels only the compositor can read: the artwork shows "
        "when Music runs under XWayland or when the player publishes it over MPRIS";
    static constexpr const char* kNoXDisplay =
        "Music's window cannot be read without an X display: the artwork shows when the player publishes it "
        "over MPRIS";

    // Where the time of the last capture that got a frame went, in seconds.
    struct Timings {
        double content = 0;     // from the call until the shareable content arrived
        double firstFrame = 0;  // from the start request until the first complete frame arrived
        double encoding = 0;    // JPEG and base64 of that frame
        double total = 0;       // from the call until the result was handed back
    };

    MusicCoverCapture(platform::Runtime& runtime, std::shared_ptr<platform::CaptureService> capture,
                      std::shared_ptr<platform::Imaging> imaging);
    ~MusicCoverCapture();

    MusicCoverCapture(const MusicCoverCapture&) = delete;
    MusicCoverCapture& operator=(const MusicCoverCapture&) = delete;

    // Main thread. The data address, or nothing with `lastError` set; nothing
    // at once, `lastError` untouched, while another capture is in flight.
    platform::Task<std::optional<std::string>> capture(platform::Rect rect);

    // Main thread.
    const std::string& lastError() const { return lastError_; }
    bool isCapturing() const { return inFlight_; }
    const Timings& lastTimings() const { return timings_; }

    class FrameReceiver;

private:
    struct Pending {
        std::uint64_t token;
        std::function<void(std::optional<std::string>)> resume;
        double startRequested = 0;
    };
    struct Start;

    platform::Task<> startStream(std::shared_ptr<platform::Stream> stream, std::uint64_t token,
                                 std::shared_ptr<Start> start);
    void frame(std::uint64_t token, const platform::SampleBuffer& buffer, platform::StreamOutputType type);
    // Any thread. Resumes the pending capture when it is this token's.
    void finish(std::uint64_t token, std::optional<std::string> result);

    platform::MainThread& main_;
    platform::Clock& clock_;
    std::shared_ptr<platform::CaptureService> capture_;
    std::shared_ptr<platform::Imaging> imaging_;
    std::shared_ptr<platform::SerialQueue> queue_;

    std::string lastError_;
    bool inFlight_ = false;
    std::uint64_t nextToken_ = 0;

    Timings timings_;

    // Guards the pending capture and what its frame measured.
    mutable std::mutex lock_;
    std::optional<Pending> pending_;
    std::uint64_t framedToken_ = 0;
    double frameSeconds_ = 0;
    double encodingSeconds_ = 0;
};

}  // namespace velmora::presentation

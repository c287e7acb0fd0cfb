/*
 * Turns a screen rectangle showing Music's artwork into a JPEG data address by running a short
 * screen stream and keeping its first usable frame. capture() checks the rectangle, finds the
 * application and display, then parks its continuation in pending_ and spawns startStream(). From
 * there a frame on queue_, a failed start or the deadline reaches finish(), and the first to come
 * resumes capture(), which stops the stream. Tokens tie frames and deadlines to their own capture.
 * lock_ guards pending_ and the frame's measurements, which are shared between the queue and the
 * main thread.
 */
#include "Velmora/presentation/music_cover_capture.h"

#include <algorithm>
#include <cassert>
#include <utility>
#include <variant>
#include <vector>

#include "Velmora/platform/music_application.h"

namespace velmora::presentation {

using platform::CaptureError;
using platform::Rect;
using platform::SampleBuffer;
using platform::StreamOutputType;

namespace {

// Touching edges count as inside.
bool containsRect(const Rect& outer, const Rect& inner) {
    return inner.minX() >= outer.minX() && inner.minY() >= outer.minY() && inner.maxX() <= outer.maxX() &&
           inner.maxY() <= outer.maxY();
}

// Written so that a side that is not a number fails.
bool acceptedSide(double side) {
    return side >= MusicCoverCapture::kMinimumSide && side <= MusicCoverCapture::kMaximumSide;
}

}  // namespace

// The output of one capture's stream: frames reach the capture with the
// token of the capture that made the stream.
class MusicCoverCapture::FrameReceiver final : public platform::StreamOutput {
public:
    FrameReceiver(std::weak_ptr<MusicCoverCapture> owner, std::uint64_t token)
        : owner_(std::move(owner)), token_(token) {}
    void didOutputSampleBuffer(const SampleBuffer& buffer, StreamOutputType type) override {
        // Locking the owner keeps it alive while the frame is encoded; a frame that comes after
        // its destruction is dropped.
        if (auto owner = owner_.lock()) owner->frame(token_, buffer, type);
    }

private:
    std::weak_ptr<MusicCoverCapture> owner_;
    std::uint64_t token_;
};

// Whether the start of a capture's stream has completed, and who waits for it.
struct MusicCoverCapture::Start {
    bool done = false;
    // Set only when capture() has its result before the start completed; otherwise it stays empty
    // and nobody is called.
    std::function<void()> waiter;
};

// The main thread and the clock are kept as references, so both must outlive this object.
MusicCoverCapture::MusicCoverCapture(platform::Runtime& runtime,
                                     std::shared_ptr<platform::CaptureService> capture,
                                     std::shared_ptr<platform::Imaging> imaging)
    : main_(runtime.mainThread()),
      clock_(runtime.clock()),
      capture_(std::move(capture)),
      imaging_(std::move(imaging)),
      queue_(runtime.makeQueue(kQueueLabel, platform::QualityOfService::standard)) {}

MusicCoverCapture::~MusicCoverCapture() = default;

platform::Task<std::optional<std::string>> MusicCoverCapture::capture(Rect rect) {
    assert(main_.isCurrent());
    // Refused before anything else: the single pending slot belongs to the
    // capture in flight, whose caller is still waiting for it.
    if (inFlight_) co_return std::nullopt;
    // Keeps the object alive across every suspension below, even if the caller lets go of it
    // meanwhile.
    const auto self = shared_from_this();
    inFlight_ = true;
    const double began = clock_.uptime();
    // The first token is 1, so the initial framedToken_ of 0 matches no capture.
    const std::uint64_t token = ++nextToken_;
    // Every exit from here on must pass through this, or inFlight_ stays set and all later
    // captures are refused. Without an error argument lastError_ keeps what was stored before,
    // such as a service's own description.
    auto done = [this](std::optional<std::string> result, const char* error = nullptr) {
        if (error) lastError_ = error;
        inFlight_ = false;
        return result;
    };

    lastError_.clear();
    // Both limits are inclusive and each side is tested alone: 24 x 180 passes, 23.9 x 100 does
    // not. Missing screen access gives the same message.
    if (!acceptedSide(rect.width()) || !acceptedSide(rect.height()) ||
        !capture_->preflightScreenCaptureAccess()) {
        co_return done(std::nullopt, kBoundsUnavailable);
    }

    auto content = co_await platform::completionOf(
        main_, capture_, &platform::CaptureService::getShareableContent, false, false);
    const double contentSeconds = clock_.uptime() - began;
    if (const auto* error = std::get_if<CaptureError>(&content)) {
        lastError_ = error->localizedDescription;
        co_return done(std::nullopt);
    }
    const auto& shareable = std::get<platform::ShareableContent>(content);
    // The window only proves that Music shows the whole rectangle; the filter below is built from
    // the application and the display.
    const auto window = std::find_if(shareable.windows.begin(), shareable.windows.end(), [&](const auto& w) {
        return w.owningApplication && w.owningApplication->bundleIdentifier == kMusicBundleIdentifier &&
               containsRect(w.frame, rect);
    });
    const auto application =
        std::find_if(shareable.applications.begin(), shareable.applications.end(),
                     [](const auto& a) { return a.bundleIdentifier == kMusicBundleIdentifier; });
    // A rectangle across two displays fits neither: on a display ending at x = 1920, one from 1900
    // with width 48 ends at 1948 and is refused.
    const auto display = std::find_if(shareable.displays.begin(), shareable.displays.end(),
                                      [&](const auto& d) { return containsRect(d.frame, rect); });
    if (application != shareable.applications.end()) {
        // No window of Music could be found however it shows: saying where
        // it is would send the user looking for the wrong fault.
        const auto unreadable = shareable.unreadableWindows.find(application->processID);
        if (unreadable != shareable.unreadableWindows.end()) {
            co_return done(std::nullopt, unreadable->second == platform::UnreadableWindows::waylandClient
                                             ? kWaylandWindow
                                             : kNoXDisplay);
        }
    }
    // Past this test the iterators for the display and the application can be dereferenced.
    if (window == shareable.windows.end() || application == shareable.applications.end() ||
        display == shareable.displays.end()) {
        co_return done(std::nullopt, kRegionUnavailable);
    }

    platform::ContentFilter filter{*display, {*application}, {}};
    platform::StreamConfiguration configuration;
    configuration.capturesAudio = false;
    configuration.width = kOutputSide;
    configuration.height = kOutputSide;
    configuration.showsCursor = false;
    // The source rectangle is relative to the display's origin: with a display starting at x =
    // 1920, a rectangle at x = 2000 becomes x = 80.
    configuration.sourceRect = Rect(rect.minX() - display->frame.minX(), rect.minY() - display->frame.minY(),
                                    rect.width(), rect.height());
    configuration.pixelFormat = platform::pixelFormatBGRA;
    configuration.minimumFrameInterval = {1, 2};
    auto stream = capture_->makeStream(std::move(filter), configuration, {});
    // The stream holds its output weakly; this frame keeps it alive.
    auto receiver = std::make_shared<FrameReceiver>(weak_from_this(), token);
    if (auto error = stream->addStreamOutput(receiver, StreamOutputType::screen, queue_)) {
        lastError_ = error->localizedDescription;
        co_return done(std::nullopt);
    }

    auto start = std::make_shared<Start>();
    std::function<void(std::function<void(std::optional<std::string>)>)> wait =
        [this, stream, token, start](std::function<void(std::optional<std::string>)> resume) {
            {
                std::lock_guard guard(lock_);
                // Stored before the start is spawned, because finish() drops a result that has no
                // pending entry; a start failing at once would then leave capture() suspended for
                // good.
                pending_ = Pending{token, std::move(resume), clock_.uptime()};
            }
            platform::spawn(main_, startStream(stream, token, start));
        };
    auto result = co_await platform::completion<std::optional<std::string>>(main_, std::move(wait));

    // A frame can come before the start has completed; stopping then would
    // overtake the start and leave the stream running.
    if (!start->done) {
        std::function<void(std::function<void()>)> started = [start](std::function<void()> resume) {
            start->waiter = std::move(resume);
        };
        co_await platform::completion<void>(main_, std::move(started));
    }
    // Frames may still arrive until the stop completes; with pending_ already empty, frame()
    // ignores them.
    co_await platform::completionOf(main_, stream, &platform::Stream::stopCapture);
    stream->removeStreamOutput(StreamOutputType::screen);

    // A failed start and a missed deadline both arrive here as an empty result and share one
    // message.
    if (!result) co_return done(std::nullopt, kNoFrame);
    {
        std::lock_guard guard(lock_);
        // The token check keeps out measurements written by another capture's frame, such as one
        // still being encoded when its deadline passed.
        if (framedToken_ == token) {
            timings_ = Timings{contentSeconds, frameSeconds_, encodingSeconds_, clock_.uptime() - began};
        }
    }
    co_return done(std::move(result));
}

// Runs beside capture() and doubles as its deadline timer. The 2 s count from the completed start:
// if starting takes 0.5 s, the deadline falls 2.5 s after the request.
platform::Task<> MusicCoverCapture::startStream(std::shared_ptr<platform::Stream> stream, std::uint64_t token,
                                                std::shared_ptr<Start> start) {
    // Only what outlives this object is used after a suspension.
    std::weak_ptr<MusicCoverCapture> weak = weak_from_this();
    platform::MainThread& main = main_;
    auto error = co_await platform::completionOf(main, stream, &platform::Stream::startCapture);
    // Set on failure too, and before finish() can resume capture(), which then sees a completed
    // start and skips the wait.
    start->done = true;
    if (auto waiter = std::exchange(start->waiter, nullptr)) waiter();
    auto self = weak.lock();
    if (!self) co_return;
    if (error) {
        finish(token, std::nullopt);
        co_return;
    }
    // Holding the object through the sleep would keep it alive until the deadline for no use.
    self.reset();
    co_await platform::sleep(main, kDeadline);
    if ((self = weak.lock())) finish(token, std::nullopt);
}

void MusicCoverCapture::frame(std::uint64_t token, const SampleBuffer& buffer, StreamOutputType type) {
    if (type != StreamOutputType::screen || !buffer.imageBuffer || buffer.attachments.empty()) return;
    const auto& status = buffer.attachments.front().frameStatus;
    if (!status || *status != 0) return;
    double arrived = clock_.uptime();
    double requested = 0;
    {
        // Frames after the result was handed back change nothing.
        std::lock_guard guard(lock_);
        // The lock is released before encoding, so the entry may be gone afterwards; finish()
        // therefore checks the token again.
        if (!pending_ || pending_->token != token) return;
        requested = pending_->startRequested;
    }
    auto jpeg = imaging_->jpegData(*buffer.imageBuffer, kCompressionFactor);
    // The pending entry stays, so a later frame can still succeed before the deadline.
    if (!jpeg) return;
    std::string uri = kDataPrefix + imaging_->base64(*jpeg);
    {
        std::lock_guard guard(lock_);
        framedToken_ = token;
        frameSeconds_ = arrived - requested;
        encodingSeconds_ = clock_.uptime() - arrived;
    }
    finish(token, std::move(uri));
}

void MusicCoverCapture::finish(std::uint64_t token, std::optional<std::string> result) {
    std::function<void(std::optional<std::string>)> resume;
    {
        std::lock_guard guard(lock_);
        if (!pending_ || pending_->token != token) return;
        // Taking the continuation out under the lock lets only one caller resume the capture;
        // later ones find no entry.
        resume = std::move(pending_->resume);
        pending_.reset();
    }
    // Called after the lock is released, since capture() takes the same non-recursive mutex once
    // resumed.
    resume(std::move(result));
}

}  // namespace velmora::presentation

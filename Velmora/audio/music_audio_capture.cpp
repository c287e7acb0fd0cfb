#include "Velmora/audio/music_audio_capture.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <variant>

#include "Velmora/platform/music_application.h"

namespace velmora {
namespace {

using platform::CaptureError;
using platform::Packet;

constexpr const char* stoppedDetail = "Capture is stopped.";
constexpr const char* startingDetail = "Connecting to the sound server…";
constexpr const char* permissionDetail =
    "The sound server refuses to let Velmora record. Make sure PulseAudio or PipeWire (pipewire-pulse) runs "
    "in your desktop session, then reopen the app.";
constexpr const char* unavailableDetail =
    "Music's sound is not on the sound server. Open Music and try again.";
constexpr const char* waitingDetail = "Capture started. Waiting for audio from Music.";

// What a player's sentences call it where Music's say "Music".
std::string nameOf(const AudioCaptureTarget& target) {
    // The first usable choice wins: identity, then the last of the names, then the bus name. With
    // no identity and the names "a" and "b" the result is "b"; if that last name is empty, earlier
    // ones are not tried.
    if (!target.identity.empty()) return target.identity;
    if (!target.names.empty() && !target.names.back().empty()) return target.names.back();
    return target.busName;
}

std::string unavailableLine(const AudioCaptureTarget& target) {
    if (target.isMusic()) return unavailableDetail;
    const std::string name = nameOf(target);
    // A chosen player that does not run has no process to hear; the capture
    // follows it again by itself once it is back on the bus.
    if (target.busName.empty()) return name + " is not running. Listening resumes as soon as it starts.";
    return name + "'s sound is not on the sound server. Open " + name + " and try again.";
}

std::string waitingLine(const AudioCaptureTarget& target) {
    if (target.isMusic()) return waitingDetail;
    return "Capture started. Waiting for audio from " + nameOf(target) + ".";
}

// What the capture is limited to: a player is heard by its process, never
// as Music.
std::string sourceLine(const AudioCaptureTarget& target) {
    if (target.isMusic()) return MusicAudioCapture::source;
    std::string line = nameOf(target);
    if (target.processID > 0) line += " (pid " + std::to_string(target.processID) + ")";
    return line + " ONLY \u00b7 no microphone";
}

// What is heard, once blocks arrive.
std::string listeningLine(const AudioCaptureTarget& target) {
    return "Listening to " + (target.isMusic() ? std::string("Music") : nameOf(target)) + ".";
}

std::string silentLine(const AudioCaptureTarget& target) {
    return listeningLine(target) + " It is silent.";
}
constexpr const char* formatDetail = "Unsupported PCM format. Little-endian Float32 samples are required.";

// Above this level (dB) fresh audio is a signal, at or below it silence.
constexpr double signalThreshold = -65;
// A capture that failed while listening is tried again after the first delay,
// each later try after twice the last delay, never more than the longest: a
// sound server that is back is heard within about a second, and one that
// stays away costs one connection attempt a second.
constexpr double firstResume = 0.25;
constexpr double longestResume = 1.0;

std::string startErrorLine(const CaptureError& error) {
    return error.domain + " (" + std::to_string(error.code) + "): " + error.localizedDescription;
}

std::string platformStopLine(const CaptureError& error) {
    return "Stream stopped: " + error.domain + " (" + std::to_string(error.code) + ") " +
           error.localizedDescription;
}

// A number that JSON cannot carry would make the serialiser refuse the whole
// state packet; it is published as its idle value instead.
Packet finiteOr(double value, Packet idle) {
    return std::isfinite(value) ? Packet(value) : std::move(idle);
}

}  // namespace

MusicAudioCapture::MusicAudioCapture(platform::Runtime& runtime,
                                     std::shared_ptr<platform::CaptureService> capture,
                                     std::shared_ptr<const platform::Workspace> workspace)
    : main_(runtime.mainThread()),
      clock_(runtime.clock()),
      capture_(std::move(capture)),
      workspace_(std::move(workspace)),
      resumeDelay_(firstResume),
      detail_(stoppedDetail) {}

MusicAudioCapture::~MusicAudioCapture() = default;

bool MusicAudioCapture::isActive() const {
    std::lock_guard guard(lock_);
    return capturing_ || listening_;
}

bool MusicAudioCapture::capturing() const {
    std::lock_guard guard(lock_);
    return capturing_;
}

bool MusicAudioCapture::listening() const {
    std::lock_guard guard(lock_);
    return listening_;
}

std::string MusicAudioCapture::state() const {
    std::lock_guard guard(lock_);
    return state_;
}

std::string MusicAudioCapture::detail() const {
    std::lock_guard guard(lock_);
    return detail_;
}

void MusicAudioCapture::set(const char* state, std::string detail, bool streaming) {
    std::lock_guard guard(lock_);
    state_ = state;
    detail_ = std::move(detail);
    capturing_ = streaming;
    changed();
}

void MusicAudioCapture::setListening(bool listening) {
    std::lock_guard guard(lock_);
    listening_ = listening;
    changed();
}

MusicAudioCapture::Analysis MusicAudioCapture::latest() const {
    std::lock_guard guard(lock_);
    return {sequence(), features_};
}

platform::Task<> MusicAudioCapture::start() {
    // The task may outlive its caller's interest; the object must not go first.
    const auto self = shared_from_this();
    if (capturing() || (resuming_ != 0 && resuming_ == generation_)) co_return;
    setListening(true);
    // Asked for, a start is the next try at once.
    cancelResume();
    resumeDelay_ = firstResume;
    co_await tryCapture(false);
}

platform::Task<> MusicAudioCapture::tryCapture(bool resuming) {
    const auto self = shared_from_this();
    const std::int64_t attempt = ++generation_;
    if (resuming) {
        // The state found stays until this try has something new to say.
        resuming_ = attempt;
    } else {
        set("starting", startingDetail, true);
    }

    // Only a start the user asked for may prompt.
    if (!capture_->preflightScreenCaptureAccess() && (resuming || !capture_->requestScreenCaptureAccess())) {
        ended("permissionMissing", permissionDetail, Recovery::none);
        co_return;
    }

    auto content = co_await platform::completionOf(
        main_, capture_, &platform::CaptureService::getShareableContent, false, false);
    if (const auto* error = std::get_if<CaptureError>(&content)) {
        startFailed(attempt, *error);
        co_return;
    }
    if (generation_ != attempt) co_return;

    const auto& shareable = std::get<platform::ShareableContent>(content);
    std::optional<platform::ShareableApplication> application;
    if (target_.isMusic()) {
        const auto music =
            std::find_if(shareable.applications.begin(), shareable.applications.end(),
                         [](const auto& app) { return app.bundleIdentifier == kMusicBundleIdentifier; });
        if (music != shareable.applications.end()) application = *music;
    } else if (target_.processID > 0) {
        // A player is known by its bus name, not among the applications.
        application = platform::ShareableApplication{target_.busName, target_.processID, target_.names};
    }
    if (!application || shareable.displays.empty()) {
        ended("sourceUnavailable", unavailableLine(target_), Recovery::sourceReturns);
        co_return;
    }
    const platform::ShareableDisplay display = shareable.displays.front();

    // A stream kept after an unsupported format still feeds the analyser:
    // it must be stopped before the analyser starts afresh.
    if (auto previous = std::exchange(stream_, nullptr)) {
        co_await stopStream(std::move(previous));
        if (generation_ != attempt) co_return;
    }
    {
        std::lock_guard analysing(analysis_);
        analyzer_.reset();
    }
    {
        std::lock_guard guard(lock_);
        features_ = AudioFeatures();
        keepsBlocks_ = true;
        changed();
    }

    platform::ContentFilter filter{display, {*application}, {}};
    platform::StreamConfiguration configuration;
    configuration.capturesAudio = true;
    configuration.sampleRate = 48000;
    configuration.channelCount = 2;
    configuration.excludesCurrentProcessAudio = true;
    configuration.width = 2;
    configuration.height = 2;
    configuration.minimumFrameInterval = {1, 1};
    configuration.showsCursor = false;
    auto stream = capture_->makeStream(std::move(filter), configuration, weak_from_this());
    // The analysis is quick and never waits: it runs where the blocks arrive.
    if (auto error = stream->addStreamOutput(weak_from_this(), platform::StreamOutputType::audio, nullptr)) {
        startFailed(attempt, *error);
        co_return;
    }

    stream_ = stream;
    auto started = co_await platform::completionOf(main_, stream, &platform::Stream::startCapture);
    if (started) {
        startFailed(attempt, *started);
        co_return;
    }
    if (generation_ == attempt) {
        // A platform stop that came in while starting has already cleared the
        // stream and said why; the attempt is over then.
        if (stream_ == stream) {
            set("waiting", waitingLine(target_), true);
            resuming_ = 0;
            resumeDelay_ = firstResume;
        }
        co_return;
    }
    co_await stopStream(std::move(stream));
}

void MusicAudioCapture::startFailed(std::int64_t attempt, const CaptureError& error) {
    if (generation_ != attempt) return;
    stream_.reset();
    const bool declined =
        error.domain == platform::streamErrorDomain && error.code == platform::streamErrorUserDeclined;
    if (declined) {
        ended("permissionMissing", startErrorLine(error), Recovery::none);
    } else if (error.sourceGone) {
        ended("sourceUnavailable", unavailableLine(target_), Recovery::sourceReturns);
    } else {
        ended("captureError", startErrorLine(error), Recovery::retry);
    }
}

// Only for the current generation: superseded steps return before this.
void MusicAudioCapture::ended(const char* state, std::string detail, Recovery recovery) {
    set(state, std::move(detail), false);
    resuming_ = 0;
    if (recovery == Recovery::none) {
        setListening(false);
        return;
    }
    scheduleResume(recovery);
}

void MusicAudioCapture::scheduleResume(Recovery recovery) {
    if (resume_ || !listening()) return;
    // A player that quit comes back as another process: follow() brings it.
    if (recovery == Recovery::sourceReturns && !target_.isMusic()) return;
    const double delay = resumeDelay_;
    resumeDelay_ = std::min(delay * 2, longestResume);
    resume_ = main_.after(delay, [weak = weak_from_this(), recovery] {
        if (auto self = weak.lock()) {
            self->resume_.reset();
            self->resume(recovery);
        }
    });
}

void MusicAudioCapture::resume(Recovery recovery) {
    if (!listening() || capturing() || (resuming_ != 0 && resuming_ == generation_)) return;
    // The workspace answers from memory: waiting for Music costs nothing
    // until it runs.
    if (recovery == Recovery::sourceReturns && target_.isMusic() &&
        workspace_->runningApplications(kMusicBundleIdentifier).empty()) {
        scheduleResume(recovery);
        return;
    }
    platform::spawn(main_, tryCapture(true));
}

void MusicAudioCapture::cancelResume() {
    if (auto timer = std::exchange(resume_, std::nullopt)) main_.cancel(*timer);
}

platform::Task<> MusicAudioCapture::stopStream(std::shared_ptr<platform::Stream> stream) {
    // Errors of stopping change nothing: the stream is given up either way.
    co_await platform::completionOf(main_, stream, &platform::Stream::stopCapture);
    stream->removeStreamOutput(platform::StreamOutputType::audio);
}

platform::Task<> MusicAudioCapture::stop() {
    const auto self = shared_from_this();
    const std::int64_t attempt = ++generation_;
    setListening(false);
    cancelResume();
    resumeDelay_ = firstResume;
    if (auto stream = std::exchange(stream_, nullptr)) {
        co_await stopStream(std::move(stream));
        // A newer start or stop owns the state now.
        if (generation_ != attempt) co_return;
    }
    // No block arrives once the stream's stop has completed, and a block
    // that comes late from a stopping stream is not kept once the capture
    // says it has stopped.
    std::lock_guard guard(lock_);
    state_ = "stopped";
    detail_ = stoppedDetail;
    capturing_ = false;
    features_ = AudioFeatures();
    keepsBlocks_ = false;
    changed();
}

platform::Task<> MusicAudioCapture::follow(AudioCaptureTarget target) {
    const auto self = shared_from_this();
    if (target == target_) co_return;
    // Stored even while inactive, so that the next `start` uses the new target.
    target_ = std::move(target);
    if (!isActive()) co_return;
    // The number `stop` is about to draw. From 7 it makes 8; finding 9 afterwards means that
    // someone else has acted since.
    const std::int64_t stopping = generation_ + 1;
    co_await stop();
    // A stop or start asked for meanwhile (the application quitting above
    // all) owns the capture now: starting again would undo it.
    if (generation_ != stopping) co_return;
    co_await start();
}

void MusicAudioCapture::didStopWithError(const std::shared_ptr<platform::Stream>& stream,
                                         const CaptureError& error) {
    main_.post([weak = weak_from_this(), stream, error] {
        const auto self = weak.lock();
        if (!self || !self->stream_ || self->stream_ != stream) return;
        self->stream_.reset();
        if (error.code == platform::streamErrorUserDeclined) {
            self->ended("permissionMissing", platformStopLine(error), Recovery::none);
        } else if (error.sourceGone) {
            self->ended("sourceUnavailable", platformStopLine(error), Recovery::sourceReturns);
        } else {
            // The service itself failed (the sound server went away).
            self->ended("captureError", platformStopLine(error), Recovery::retry);
        }
    });
}

void MusicAudioCapture::didOutputSampleBuffer(const platform::SampleBuffer& buffer,
                                              platform::StreamOutputType type) {
    if (type != platform::StreamOutputType::audio || !buffer.isValid || !buffer.dataIsReady ||
        !buffer.formatDescription || !buffer.formatDescription->streamBasicDescription) {
        return;
    }
    const auto& format = *buffer.formatDescription->streamBasicDescription;
    if (format.formatID != platform::audioFormatLinearPCM ||
        !(format.formatFlags & platform::audioFormatFlagIsFloat) || format.bitsPerChannel != 32 ||
        (format.formatFlags & platform::audioFormatFlagIsBigEndian)) {
        std::lock_guard guard(lock_);
        state_ = "captureError";
        detail_ = formatDetail;
        capturing_ = false;
        // Every later try would meet the same format.
        listening_ = false;
        changed();
        return;
    }
    if (!buffer.audioBufferList) return;

    std::lock_guard analysing(analysis_);
    // The channel arrays keep their capacity from block to block.
    std::size_t used = 0;
    for (const auto& audio : *buffer.audioBufferList) {
        if (audio.data == nullptr || audio.numberChannels == 0) continue;
        const std::size_t count = audio.numberChannels;
        const std::size_t frames = audio.dataByteSize / 4 / count;
        const auto* samples = static_cast<const float*>(audio.data);
        for (std::size_t c = 0; c < count; ++c) {
            if (channels_.size() <= used) channels_.emplace_back();
            auto& channel = channels_[used++];
            channel.resize(frames);
            for (std::size_t i = 0; i < frames; ++i) channel[i] = samples[i * count + c];
        }
    }
    channelViews_.clear();
    for (std::size_t c = 0; c < used; ++c) channelViews_.emplace_back(channels_[c]);

    const double now = clock_.uptime();
    const AudioFeatures result = analyzer_.ingest(channelViews_, format.sampleRate, now);
    std::lock_guard guard(lock_);
    if (!keepsBlocks_) return;
    features_ = result;
    changed();
}

Packet MusicAudioCapture::snapshot() const {
    AudioFeatures features;
    std::string state;
    std::string detail;
    bool streaming = false;
    bool listens = false;
    {
        std::lock_guard guard(lock_);
        features = features_;
        state = state_;
        detail = detail_;
        streaming = capturing_;
        listens = listening_;
    }

    double age = -1;
    bool fresh = false;
    if (features.receivedAt > 0) {
        age = clock_.uptime() - features.receivedAt;
        fresh = streaming && age >= 0 && age < freshness;
    }
    // A player's stream watches the player's process itself and ends with
    // it: while it is active the player runs.
    const bool musicRuns =
        !target_.isMusic() || !workspace_->runningApplications(kMusicBundleIdentifier).empty();
    const double db = features.db();

    std::string published = state;
    if (streaming) {
        if (state == "starting") {
            published = "starting";
        } else if (!musicRuns) {
            published = "sourceUnavailable";
            detail = unavailableLine(target_);
        } else if (fresh) {
            const bool signal = db > signalThreshold;
            published = signal ? "signal" : "silence";
            // The stored line waits for audio; this says what is heard.
            detail = signal ? listeningLine(target_) : silentLine(target_);
        } else {
            published = "noBuffer";
        }
    }

    const auto live = [fresh](double value, Packet idle) { return fresh ? finiteOr(value, idle) : idle; };
    Packet spectrum = Packet::array();
    for (double band : features.spectrum) spectrum.push_back(live(band, 0));
    Packet centers = Packet::array();
    for (double center : AudioAnalyzer::centers) centers.push_back(center);

    Packet analysisAge = -1;
    if (features.analysisAt > 0) {
        analysisAge = finiteOr(std::max(0.0, (clock_.uptime() - features.analysisAt) * 1000), -1);
    }

    return Packet{
        {"state", published},
        {"detail", detail},
        {"active", streaming || listens},
        {"source", sourceLine(target_)},
        {"rms", live(features.rms, 0)},
        {"peak", live(features.peak, 0)},
        {"db", live(db, -100)},
        {"low", live(features.low, 0)},
        {"mid", live(features.mid, 0)},
        {"high", live(features.high, 0)},
        {"spectrum", std::move(spectrum)},
        {"spectrumCenters", std::move(centers)},
        {"centroid", live(features.centroid, 0)},
        {"flatness", live(features.flatness, 0)},
        {"flux", live(features.flux, 0)},
        {"spectralFrames", features.spectralFrames},
        {"analysisAgeMs", std::move(analysisAge)},
        {"sampleRate", finiteOr(features.sampleRate, 0)},
        {"buffers", features.buffers},
        {"frames", features.frames},
        {"bufferAgeMs", age < 0 ? Packet(-1) : finiteOr(age * 1000, -1)},
    };
}

}  // namespace velmora

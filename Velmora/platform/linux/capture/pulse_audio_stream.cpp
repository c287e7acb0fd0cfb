/*
 * Captures one application's sound by recording the monitor of the sink that plays it, restricted
 * to that application's sink input. A start checks the format and the process, waits for the
 * connection, then runs two queries in turn, first the list of sink inputs and then the chosen
 * sink's monitor name, before it connects a record stream. Audio read from that stream is cut to
 * whole frames and handed to the outputs. Sink-input news, a failed record stream and a retry
 * timer lead back to the look-up while the capture runs. Shared state is touched on the
 * connection's loop or under its lock, and every ending goes through teardown.
 */
#include "Velmora/platform/linux/capture/pulse_audio_stream.h"

#include <pulse/pulseaudio.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace velmora::platform {
namespace {

// The latency asked of the monitor source: the server hands over what it
// recorded about every 20 ms, half the wake-ups of 10 ms, and the newest block
// a packet reports is still at most about 20 ms old, within the 25 ms the
// page's audio may lag.
constexpr pa_usec_t fragment = 20 * PA_USEC_PER_MSEC;
// The server may hand those 20 ms over in pieces of 10 ms: a block is taken
// once this much is readable, so that each hand-over is analysed once.
constexpr pa_usec_t smallestBlock = 15 * PA_USEC_PER_MSEC;
// How often a process is checked where pidfd is missing, and how soon a
// binding that failed for another reason than its input going is tried again.
constexpr double processPoll = 0.25;
constexpr double retryBinding = 1.0;

// True for the errors that mean the input went away, not that recording it is impossible. The
// caller then keeps the capture alive and waits for another input instead of reporting a failure.
bool inputGone(int code) {
    return code == PA_ERR_KILLED || code == PA_ERR_NOENTITY;
}

// The application's process is not there (any more): the error its capture
// can recover from once the application runs again.
CaptureError processGone() {
    CaptureError error = pulseError(PA_ERR_NOENTITY);
    error.sourceGone = true;
    return error;
}

}  // namespace

// Only stores its arguments; nothing reaches the sound server until startCapture.
PulseAudioStream::PulseAudioStream(std::shared_ptr<PulseConnection> connection, ContentFilter filter,
                                   StreamConfiguration configuration, std::weak_ptr<StreamDelegate> delegate)
    : connection_(std::move(connection)),
      filter_(std::move(filter)),
      configuration_(configuration),
      delegate_(std::move(delegate)) {}

// By now weak_from_this no longer yields a reference, so callbacks that lock it do nothing. A
// start still under way gets its completion called with an error here. The lock is held to the end
// because start_ may own a timer on the loop, which has to be freed under it.
PulseAudioStream::~PulseAudioStream() {
    PulseLoopLock lock(connection_->loop());
    if (state_ == State::starting) {
        finishStart(pulseError(PA_ERR_BADSTATE));
    } else {
        teardown();
    }
    start_.reset();
}

std::optional<CaptureError> PulseAudioStream::addStreamOutput(
    std::weak_ptr<StreamOutput> output, StreamOutputType type,
    std::shared_ptr<SerialQueue> sampleHandlerQueue) {
    // Refused at once, without the lock, because configuration_ is const and this stream hands out
    // nothing but audio.
    if (type != StreamOutputType::audio || !configuration_.capturesAudio) {
        return pulseError(PA_ERR_NOTSUPPORTED);
    }
    PulseLoopLock lock(connection_->loop());
    outputs_.push_back({std::move(output), std::move(sampleHandlerQueue)});
    return std::nullopt;
}

// Removes every output at once, since an output is registered without an identity of its own.
std::optional<CaptureError> PulseAudioStream::removeStreamOutput(StreamOutputType type) {
    if (type != StreamOutputType::audio) return pulseError(PA_ERR_NOTSUPPORTED);
    PulseLoopLock lock(connection_->loop());
    outputs_.clear();
    return std::nullopt;
}

std::optional<std::uint32_t> PulseAudioStream::boundSinkInput() const {
    PulseLoopLock lock(connection_->loop());
    // recordInput_ keeps its old value after an unbind, so bound_ decides whether it means
    // anything.
    if (!bound_) return std::nullopt;
    return recordInput_;
}

void PulseAudioStream::startCapture(CaptureCompletion completion) {
    PulseLoopLock lock(connection_->loop());
    // Only an idle stream can start. Teardown leaves a started stream in stopped, so a second
    // capture needs a new object.
    if (state_ != State::idle) {
        completion(pulseError(PA_ERR_BADSTATE));
        return;
    }
    state_ = State::starting;
    start_ = std::make_unique<PulsePending<std::optional<CaptureError>>>(*connection_, std::move(completion),
                                                                         pulseError(PA_ERR_TIMEOUT));
    // Runs before the completion hears of the time-out, so the state is already stopped and no
    // callback of this start is left behind when the caller reacts.
    start_->onTimeout = [this] { teardown(); };
    // A format the server refuses would leave a stream that never binds.
    if (configuration_.sampleRate <= 0 || configuration_.sampleRate > static_cast<int>(PA_RATE_MAX) ||
        configuration_.channelCount <= 0 || configuration_.channelCount > static_cast<int>(PA_CHANNELS_MAX)) {
        finishStart(pulseError(PA_ERR_INVALID));
        return;
    }
    // A pid of zero or less names no single process, and kill would take it as a process group, so
    // it is treated like a process that has ended.
    if (filter_.includedApplications.empty() || filter_.includedApplications.front().processID <= 0) {
        finishStart(processGone());
        return;
    }
    pid_ = filter_.includedApplications.front().processID;
    watchProcess();
    // watchProcess may already have finished the start with an error. Registering after that
    // teardown would leave the connection with a listener that nothing removes until the next
    // teardown.
    if (state_ != State::starting) return;
    connection_->add(this);
    // The connection may keep this callback longer than the stream lives, so it holds a weak
    // reference and does nothing once the stream is gone.
    connection_->whenReady([weak = weak_from_this()](std::optional<CaptureError> error) {
        if (auto self = weak.lock()) self->contextReady(error);
    });
}

void PulseAudioStream::stopCapture(CaptureCompletion completion) {
    PulseLoopLock lock(connection_->loop());
    // Stopping during a start calls two completions: first the start's, with an error, then this
    // one, with success. Stopping an idle or already stopped stream also succeeds.
    if (state_ == State::starting) {
        finishStart(pulseError(PA_ERR_BADSTATE));
    } else {
        teardown();
    }
    // Nothing is handed to the queues from here on.
    completion(std::nullopt);
}

void PulseAudioStream::contextReady(const std::optional<CaptureError>& error) {
    // The stream may have been stopped or timed out while the connection was being made.
    if (state_ != State::starting) return;
    if (error) {
        finishStart(*error);
        return;
    }
    lookUp();
}

// Prefers a pidfd, which becomes readable when the process ends, so the loop wakes without
// polling. ESRCH means the process has already gone and ends the start at once; any other failure
// falls back to the timer.
void PulseAudioStream::watchProcess() {
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd_ >= 0) {
        pa_mainloop_api* api = connection_->api();
        pidWatch_ = api->io_new(
            api, pidfd_, PA_IO_EVENT_INPUT,
            [](pa_mainloop_api*, pa_io_event*, int, pa_io_event_flags_t, void* data) { processExited(data); },
            this);
        return;
    }
    if (errno == ESRCH) {
        finishStart(processGone());
        return;
    }
    pollProcess();
}

// Arms a one-shot timer that arms itself again for as long as the process exists, so at most one
// is pending.
void PulseAudioStream::pollProcess() {
    pidPoll_ = connection_->timer(
        processPoll,
        [](void* data) {
            auto* self = static_cast<PulseAudioStream*>(data);
            // The timer was freed before this callback ran. Clearing the pointer keeps teardown
            // from freeing it a second time.
            self->pidPoll_ = nullptr;
            // Signal 0 sends nothing and only tests for existence. Only ESRCH counts as gone:
            // EPERM, for instance, means the process exists but belongs to someone else.
            if (kill(self->pid_, 0) != 0 && errno == ESRCH) {
                processExited(self);
            } else {
                self->pollProcess();
            }
        },
        this);
}

void PulseAudioStream::processExited(void* data) {
    auto* self = static_cast<PulseAudioStream*>(data);
    const CaptureError error = processGone();
    if (self->state_ == State::starting) {
        self->finishStart(error);
    } else if (self->state_ == State::running) {
        self->platformStop(error);
    }
}

// Starts the first of the two queries, unless a record stream already exists. With a query in
// flight it only notes that another is wanted, so a burst of five changes costs one more look-up
// at most while no input is found.
void PulseAudioStream::lookUp() {
    if (state_ != State::starting && state_ != State::running) return;
    if (record_) return;
    if (lookup_) {
        lookUpAgain_ = true;
        return;
    }
    pa_context* context = connection_->context();
    if (!context) return;
    lookUpAgain_ = false;
    found_.reset();
    inputs_.clear();
    lookup_ = pa_context_get_sink_input_info_list(context, &PulseAudioStream::inputInfo, this);
    // No reply will come for a request that could not be sent, so it is handled as a look-up that
    // found nothing.
    if (!lookup_) looked(std::nullopt, 0);
}

// Called once for each sink input with eol at 0, then a last time with eol positive at the end of
// the list or negative on an error. The entries are gathered first and matched together at the
// end.
void PulseAudioStream::inputInfo(pa_context*, const pa_sink_input_info* info, int eol, void* data) {
    auto* self = static_cast<PulseAudioStream*>(data);
    if (eol == 0) {
        // An input attached to no sink has no monitor to record from.
        if (!info || info->sink == PA_INVALID_INDEX) return;
        const auto property = [&](const char* key) {
            const char* value = pa_proplist_gets(info->proplist, key);
            return std::string(value ? value : "");
        };
        self->inputs_.push_back({info->index, info->sink, property(PA_PROP_APPLICATION_PROCESS_ID),
                                 property(PA_PROP_APPLICATION_PROCESS_BINARY),
                                 property(PA_PROP_APPLICATION_NAME)});
        return;
    }
    // Released before looked runs, because looked stores the second query in the same field.
    pa_operation_unref(std::exchange(self->lookup_, nullptr));
    const auto inputs = std::exchange(self->inputs_, {});
    const auto match =
        eol < 0 ? std::nullopt : matchSinkInput(inputs, self->filter_.includedApplications.front(), getpid());
    if (match) {
        self->found_ = inputs[*match].index;
        self->foundSink_ = inputs[*match].sink;
    }
    self->looked(match ? self->found_ : std::nullopt, self->foundSink_);
}

void PulseAudioStream::looked(std::optional<std::uint32_t> input, std::uint32_t sink) {
    pa_context* context = connection_->context();
    // Finding no input is no error: the start succeeds, and recording begins when an input shows
    // up. A change noted during the query is followed up now, as that query may have been answered
    // before it.
    if (!input || !context) {
        if (state_ == State::starting) started();
        if (lookUpAgain_) lookUp();
        return;
    }
    found_ = input;
    monitor_.clear();
    lookup_ = pa_context_get_sink_info_by_index(context, sink, &PulseAudioStream::sinkInfo, this);
    if (!lookup_) {
        if (state_ == State::starting) started();
    }
}

void PulseAudioStream::sinkInfo(pa_context*, const pa_sink_info* info, int eol, void* data) {
    auto* self = static_cast<PulseAudioStream*>(data);
    if (eol == 0) {
        // The name is copied because info is valid only during this call.
        if (info && info->monitor_source_name) self->monitor_ = info->monitor_source_name;
        return;
    }
    pa_operation_unref(std::exchange(self->lookup_, nullptr));
    if (self->monitor_.empty()) {
        // The sink went between the two questions: ask again.
        if (self->state_ == State::starting) self->started();
        // The start's completion may have stopped the capture just before; lookUp checks the state
        // again and then does nothing.
        self->lookUp();
        return;
    }
    self->record(self->monitor_);
}

void PulseAudioStream::record(const std::string& monitor) {
    pa_context* context = connection_->context();
    if (!context || !found_) return;
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(configuration_.sampleRate),
                              static_cast<std::uint8_t>(configuration_.channelCount)};
    pa_stream* stream = pa_stream_new(context, "Velmora audio capture", &spec, nullptr);
    if (!stream) {
        recordFailed(pa_context_errno(context));
        return;
    }
    // Stored before connecting, so that recordFailed can release the stream through unbind if the
    // connect call fails.
    record_ = stream;
    recordInput_ = *found_;
    partial_.clear();
    // Has to come before the connect call, which passes the restriction to the server. Without it
    // the stream would record everything the sink plays.
    pa_stream_set_monitor_stream(stream, recordInput_);
    pa_stream_set_state_callback(stream, &PulseAudioStream::recordState, this);
    pa_stream_set_read_callback(stream, &PulseAudioStream::readable, this);
    pa_buffer_attr attributes;
    std::memset(&attributes, 0xff, sizeof attributes);  // the server's choice for everything else
    // At 48000 Hz with two channels a frame is 8 bytes, so 20 ms make 960 frames or 7680 bytes.
    attributes.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(fragment, &spec));
    // With PA_STREAM_ADJUST_LATENCY the server tunes the source towards fragsize as the overall
    // latency. PA_STREAM_DONT_MOVE keeps it from moving this recording to another source, whose
    // monitor would not carry the input.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream, monitor.c_str(), &attributes, flags) < 0) {
        recordFailed(pa_context_errno(context));
    }
}

// A start completes here once its stream is ready. Later failures, such as the input being
// removed, arrive here too.
void PulseAudioStream::recordState(pa_stream* stream, void* data) {
    auto* self = static_cast<PulseAudioStream*>(data);
    switch (pa_stream_get_state(stream)) {
        case PA_STREAM_READY:
            self->bound_ = true;
            if (self->state_ == State::starting) self->started();
            break;
        case PA_STREAM_FAILED:
            self->recordFailed(pa_context_errno(pa_stream_get_context(stream)));
            break;
        default:
            break;
    }
}

void PulseAudioStream::recordFailed(int code) {
    // Comes first because lookUp does nothing while record_ is set.
    unbind();
    // A lost server is reported by the connection, with its own error.
    if (!connection_->context()) return;
    if (state_ == State::starting) {
        // An input that vanished during the start is treated like an application that is not
        // playing yet, so the start still succeeds. Other errors fail it.
        if (inputGone(code)) {
            started();
        } else {
            finishStart(pulseError(code));
        }
        return;
    }
    if (state_ != State::running) return;
    if (inputGone(code)) {
        // Removed or moved: a moved input is bound again at once, a new one
        // when it appears.
        lookUp();
    } else if (!retry_) {
        retry_ = connection_->timer(
            retryBinding,
            [](void* data) {
                auto* self = static_cast<PulseAudioStream*>(data);
                // Already freed when this runs, so the pointer is cleared and a later failure can
                // arm a new timer.
                self->retry_ = nullptr;
                self->lookUp();
            },
            this);
    }
}

void PulseAudioStream::sinkInputChanged(std::uint32_t index, bool removed) {
    if (state_ != State::starting && state_ != State::running) return;
    if (record_ && removed && index == recordInput_) return;  // its record stream fails next
    if (!record_) lookUp();
}

void PulseAudioStream::readable(pa_stream* stream, std::size_t, void* data) {
    // An output called here may drop the last reference to this stream; a
    // stream whose last reference is already gone waits on the loop's lock to
    // tear down and has no one to hand blocks to.
    const auto self = static_cast<PulseAudioStream*>(data)->weak_from_this().lock();
    if (!self) return;
    const std::size_t frameBytes = pa_frame_size(pa_stream_get_sample_spec(stream));
    std::vector<unsigned char>& pending = self->partial_;
    // At 48000 Hz in stereo the threshold is 5760 bytes: a 10 ms piece of 3840 waits in the
    // stream's buffer, and the second one brings 7680, which is taken. Outside the running state
    // the data is drained without waiting and thrown away below.
    if (self->state_ == State::running &&
        pa_stream_readable_size(stream) < pa_usec_to_bytes(smallestBlock, pa_stream_get_sample_spec(stream))) {
        return;
    }
    while (pa_stream_readable_size(stream) > 0) {
        const void* bytes = nullptr;
        std::size_t size = 0;
        if (pa_stream_peek(stream, &bytes, &size) < 0 || size == 0) break;
        if (bytes) {
            const auto* from = static_cast<const unsigned char*>(bytes);
            pending.insert(pending.end(), from, from + size);
        } else {
            // A hole: what came before it cannot be completed.
            pending.clear();
        }
        // Needed after a hole as well as after data; without it the next peek would return the
        // same fragment again.
        pa_stream_drop(stream);
    }
    // Rounds down to whole frames. With 8-byte frames, 7684 pending bytes give a block of 7680,
    // and the last 4 begin the next one.
    const std::size_t whole = pending.size() / frameBytes * frameBytes;
    if (whole == 0 || self->state_ != State::running) {
        if (self->state_ != State::running) pending.clear();
        return;
    }
    self->deliver(pending.data(), whole);
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(whole));
}

void PulseAudioStream::deliver(const unsigned char* bytes, std::size_t size) {
    // The block's samples reuse last block's array unless someone still holds
    // it (a queued delivery, an output that kept a copy): a steady capture
    // allocates nothing per block.
    block_.storage.reset();
    // With the block's own reference dropped, a count of 1 means that samples_ is the sole owner.
    // A delivery still queued makes it 2, and a fresh array is made so that its samples are not
    // overwritten.
    if (!samples_ || samples_.use_count() != 1) samples_ = std::make_shared<std::vector<float>>();
    samples_->resize(size / sizeof(float));
    std::memcpy(samples_->data(), bytes, size);
    if (!block_.audioBufferList) {
        block_ = makeFloatAudioSampleBuffer({}, static_cast<std::uint32_t>(configuration_.channelCount),
                                            configuration_.sampleRate);
        block_.audioBufferList->resize(1);
    }
    // Taken after the resize, which may move the samples to another address. The sizes are in
    // bytes, so 7680 bytes stand for 1920 floats.
    block_.audioBufferList->front() = {static_cast<std::uint32_t>(configuration_.channelCount),
                                       static_cast<std::uint32_t>(size), samples_->data()};
    block_.storage = samples_;

    std::shared_ptr<const SampleBuffer> queued;
    for (const auto& output : outputs_) {
        if (!output.queue) {
            if (auto to = output.output.lock()) to->didOutputSampleBuffer(block_, StreamOutputType::audio);
            continue;
        }
        // Made once, for the first output with a queue, and shared by all the queued outputs of
        // this block.
        if (!queued) queued = std::make_shared<const SampleBuffer>(block_);
        // The task holds the output weakly, so an output that goes away before its turn is
        // skipped.
        output.queue->async([receiver = output.output, queued] {
            if (auto to = receiver.lock()) to->didOutputSampleBuffer(*queued, StreamOutputType::audio);
        });
    }
}

void PulseAudioStream::started() {
    if (state_ != State::starting) return;
    // Set before the completion runs, so that a stopCapture made from it sees a running stream and
    // does not try to finish the start again.
    state_ = State::running;
    start_->finish(std::nullopt);
}

// Ends a start that failed. Teardown goes first so that the completion finds the stream stopped;
// the pending start then calls its completion at most once.
void PulseAudioStream::finishStart(std::optional<CaptureError> error) {
    teardown();
    if (start_) start_->finish(std::move(error));
}

void PulseAudioStream::serverLost(const CaptureError& error) {
    // The server's end took the look-up and the record stream with it.
    if (state_ == State::starting) {
        finishStart(error);
    } else if (state_ == State::running) {
        platformStop(error);
    }
}

// Ends a running capture and tells the delegate, after teardown so that nothing more is delivered
// once it hears the error.
void PulseAudioStream::platformStop(const CaptureError& error) {
    teardown();
    auto self = weak_from_this().lock();
    auto delegate = delegate_.lock();
    // A stream that is being destroyed has no one left to tell.
    if (self && delegate) delegate->didStopWithError(self, error);
}

// Releases everything the capture holds and may run repeatedly, since each handle is cleared as it
// is released. An idle stream stays idle.
void PulseAudioStream::teardown() {
    if (state_ == State::starting || state_ == State::running) state_ = State::stopped;
    unbind();
    if (lookup_) {
        // Cancelling keeps the reply from arriving later with a pointer to a stream that may be
        // gone.
        pa_operation_cancel(lookup_);
        pa_operation_unref(std::exchange(lookup_, nullptr));
    }
    lookUpAgain_ = false;
    connection_->freeTimer(std::exchange(retry_, nullptr));
    connection_->freeTimer(std::exchange(pidPoll_, nullptr));
    if (pidWatch_) {
        // The watch goes before its descriptor is closed, or the loop would poll a closed or
        // reused number.
        connection_->api()->io_free(std::exchange(pidWatch_, nullptr));
    }
    if (pidfd_ >= 0) close(std::exchange(pidfd_, -1));
    connection_->remove(this);
}

void PulseAudioStream::unbind() {
    bound_ = false;
    partial_.clear();
    if (!record_) return;
    pa_stream* stream = std::exchange(record_, nullptr);
    // The callbacks are cleared first because disconnecting changes the stream's state and would
    // call recordState again.
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    if (pa_stream_get_state(stream) == PA_STREAM_READY || pa_stream_get_state(stream) == PA_STREAM_CREATING) {
        pa_stream_disconnect(stream);
    }
    pa_stream_unref(stream);
}

}  // namespace velmora::platform

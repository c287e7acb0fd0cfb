/*
 * Plays what the source callback renders through a PulseAudio stream, with all callbacks arriving
 * on the GLib main loop. start() opens the context, a ready context opens the stream, and the
 * stream's write requests then pull frames from the source. Losing the context drops both objects,
 * while a failed stream leaves the context in place; one shared timer rebuilds whichever is
 * missing. The paused flag and the media name outlive the connection, so a new stream starts with
 * the current values.
 */
#include "audio_output.h"

#include <glib.h>
#include <pulse/glib-mainloop.h>
#include <pulse/pulseaudio.h>

#include <cstdio>

#include "Velmora/platform/music_application.h"
#include "library.h"

namespace velmora::standin {
namespace {
constexpr unsigned kReconnectSeconds = 1;
constexpr pa_usec_t kTargetLatency = 100 * 1000;  // short, so that pausing and seeking are heard at once
constexpr pa_usec_t kRequestSize = 20 * 1000;
}  // namespace

AudioOutput::AudioOutput(Source source) : source_(std::move(source)) {
    mainloop_ = pa_glib_mainloop_new(nullptr);
}

AudioOutput::~AudioOutput() {
    // The timer's callback holds `this`, so it goes first. drop() must come before the main loop
    // is freed, because the context was created on that loop's API.
    if (reconnectSource_) g_source_remove(reconnectSource_);
    drop();
    pa_glib_mainloop_free(mainloop_);
}

void AudioOutput::start() {
    connect();
}

// Overwrites `context_`, so it must be null on entry; the reconnect timer checks that before
// calling.
void AudioOutput::connect() {
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Music");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, kMusicBundleIdentifier);
    pa_proplist_sets(props, PA_PROP_APPLICATION_ICON_NAME, "multimedia-audio-player");
    context_ = pa_context_new_with_proplist(pa_glib_mainloop_get_api(mainloop_), "Music", props);
    pa_proplist_free(props);
    pa_context_set_state_callback(context_, &AudioOutput::contextState, this);
    // A connection that fails at once may already have been reported (and
    // the context dropped) by the state callback, from inside this call.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0 && context_) {
        lost(pa_context_errno(context_));
    }
}

// Takes the error code by value because drop() releases the context it came from. `warned_` limits
// the message to one per outage: retries stay quiet until a context becomes ready and clears it.
void AudioOutput::lost(int error) {
    if (!warned_) {
        std::fprintf(stderr, "velmora-music: no sound server (%s); playing silently, retrying every %u s\n",
                     pa_strerror(error), kReconnectSeconds);
        warned_ = true;
    }
    drop();
    scheduleReconnect();
}

void AudioOutput::contextState(pa_context* context, void* data) {
    auto* self = static_cast<AudioOutput*>(data);
    switch (pa_context_get_state(context)) {
        case PA_CONTEXT_READY:
            self->warned_ = false;
            self->createStream();
            break;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            self->lost(pa_context_errno(context));
            break;
        default:
            break;
    }
}

void AudioOutput::scheduleReconnect() {
    // At most one timer is pending, so several failures in a row lead to a single retry.
    if (reconnectSource_) return;
    reconnectSource_ = g_timeout_add_seconds(
        kReconnectSeconds,
        [](gpointer data) -> gboolean {
            auto* self = static_cast<AudioOutput*>(data);
            // Cleared before anything else: connect() and createStream() can fail at once and
            // schedule again, and a stale id would make that call return early, ending the
            // retries.
            self->reconnectSource_ = 0;
            if (!self->context_) {
                self->connect();
            } else if (!self->stream_ && pa_context_get_state(self->context_) == PA_CONTEXT_READY) {
                self->createStream();
            }
            return G_SOURCE_REMOVE;
        },
        this);
}

void AudioOutput::createStream() {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kSampleRate, kChannels};
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "music");
    // Used both for the first stream and for replacements, which is why name and pause state come
    // from members and not from arguments.
    stream_ = pa_stream_new_with_proplist(context_, mediaName_.c_str(), &spec, nullptr, props);
    pa_proplist_free(props);
    if (!stream_) {
        scheduleReconnect();
        return;
    }
    pa_stream_set_state_callback(stream_, &AudioOutput::streamState, this);
    pa_stream_set_write_callback(stream_, &AudioOutput::streamWrite, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    // At 48000 frames of 8 bytes a second, 100 ms is 38400 bytes and the 20 ms request below is
    // 7680 bytes, or 960 frames. The fields set to -1 leave the choice to the server.
    attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(kTargetLatency, &spec));
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(pa_usec_to_bytes(kRequestSize, &spec));
    attr.fragsize = static_cast<uint32_t>(-1);
    // With ADJUST_LATENCY the target length covers the sink's latency as well, not just this
    // stream's buffer. Starting corked keeps a stream opened during a pause from playing.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY |
                                                      (paused_ ? PA_STREAM_START_CORKED : PA_STREAM_NOFLAGS));
    if (pa_stream_connect_playback(stream_, nullptr, &attr, flags, nullptr, nullptr) < 0) {
        std::fprintf(stderr, "velmora-music: cannot open a playback stream: %s\n",
                     pa_strerror(pa_context_errno(context_)));
        pa_stream_unref(stream_);
        stream_ = nullptr;
        scheduleReconnect();
    }
}

void AudioOutput::streamState(pa_stream* stream, void* data) {
    auto* self = static_cast<AudioOutput*>(data);
    if (pa_stream_get_state(stream) == PA_STREAM_FAILED && stream == self->stream_) {
        std::fprintf(stderr, "velmora-music: playback stream failed: %s\n",
                     pa_strerror(pa_context_errno(pa_stream_get_context(stream))));
        // Detached before the unref so that no later callback for this stream can reach the
        // object.
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_write_callback(stream, nullptr, nullptr);
        pa_stream_unref(stream);
        self->stream_ = nullptr;
        // The context is still there: a stream killed by the server (its sink
        // was removed, say) comes back a little later on another sink.
        self->scheduleReconnect();
    }
}

// The server may lend a smaller buffer than asked for, hence the loop. Only whole frames are
// written: of 20 bytes lent, 2 frames use 16, and the remaining 4 make no frame, so the next round
// cancels its buffer and returns.
void AudioOutput::streamWrite(pa_stream* stream, std::size_t bytes, void* data) {
    auto* self = static_cast<AudioOutput*>(data);
    while (bytes > 0) {
        void* buffer = nullptr;
        std::size_t size = bytes;
        if (pa_stream_begin_write(stream, &buffer, &size) < 0 || !buffer || size == 0) return;
        const std::size_t frames = size / (sizeof(float) * kChannels);
        if (frames == 0) {
            pa_stream_cancel_write(stream);
            return;
        }
        self->source_(static_cast<float*>(buffer), frames);
        const std::size_t used = frames * sizeof(float) * kChannels;
        pa_stream_write(stream, buffer, used, nullptr, 0, PA_SEEK_RELATIVE);
        // The min keeps the unsigned count from wrapping below zero if the buffer lent was larger
        // than the request.
        bytes -= std::min(bytes, used);
    }
}

// The flag is stored even without a stream, since createStream() reads it. Releasing the operation
// only gives up the handle; the request still goes to the server.
void AudioOutput::setPaused(bool paused) {
    paused_ = paused;
    if (stream_ && pa_stream_get_state(stream_) == PA_STREAM_READY) {
        pa_operation* op = pa_stream_cork(stream_, paused ? 1 : 0, nullptr, nullptr);
        if (op) pa_operation_unref(op);
    }
}

void AudioOutput::flush() {
    if (stream_ && pa_stream_get_state(stream_) == PA_STREAM_READY) {
        pa_operation* op = pa_stream_flush(stream_, nullptr, nullptr);
        if (op) pa_operation_unref(op);
    }
}

void AudioOutput::setMediaName(const std::string& name) {
    mediaName_ = name;
    if (stream_ && pa_stream_get_state(stream_) == PA_STREAM_READY) {
        pa_operation* op = pa_stream_set_name(stream_, name.c_str(), nullptr, nullptr);
        if (op) pa_operation_unref(op);
    }
}

// Callbacks are removed first because disconnecting changes the state, and a terminated context
// would otherwise enter lost() and from there drop() again. The stream goes before the context it
// belongs to. Both pointers end up null, so a repeated call does nothing.
void AudioOutput::drop() {
    if (stream_) {
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_write_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }
    if (context_) {
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }
}

}  // namespace velmora::standin

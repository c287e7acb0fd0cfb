// Playback through PulseAudio on the GLib main loop, so that the render
// callback runs on the main thread with everything else and needs no locks.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

struct pa_context;
struct pa_glib_mainloop;
struct pa_stream;

namespace velmora::standin {

class AudioOutput {
public:
    // Fills `frames` interleaved stereo frames; called whenever the server wants more.
    using Source = std::function<void(float* out, std::size_t frames)>;

    explicit AudioOutput(Source source);
    ~AudioOutput();
    AudioOutput(const AudioOutput&) = delete;
    AudioOutput& operator=(const AudioOutput&) = delete;

    // Connects (and reconnects after the server went away) in the background.
    void start();
    // Corked while paused: the sink input stays, but plays nothing.
    void setPaused(bool paused);
    // Drops what the server has buffered, after a jump in the music.
    void flush();
    // Shown by mixers and used by the sound server's stream restore.
    void setMediaName(const std::string& name);

private:
    static void contextState(pa_context* context, void* self);
    static void streamState(pa_stream* stream, void* self);
    static void streamWrite(pa_stream* stream, std::size_t bytes, void* self);
    void connect();
    // The server is out of reach: play silently and try again later.
    void lost(int error);
    void createStream();
    void drop();
    void scheduleReconnect();

    Source source_;
    pa_glib_mainloop* mainloop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    bool paused_ = true;
    std::string mediaName_ = "Music";
    unsigned reconnectSource_ = 0;
    bool warned_ = false;
};

}  // namespace velmora::standin

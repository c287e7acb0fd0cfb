// Playback state of the stand-in Music: which track, where in it, playing or
// not. Pure logic over an injected clock, so that the rules can be tested
// without a sound server or a display.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace velmora::standin {

class Transport {
public:
    using Clock = std::function<double()>;  // seconds, monotonic

    // Previous goes back a track only within this many seconds of its start;
    // later it restarts the current track.
    static constexpr double kRestartThreshold = 3.0;

    Transport(std::vector<double> durations, Clock clock);

    bool empty() const { return durations_.empty(); }
    std::size_t count() const { return durations_.size(); }
    bool playing() const { return playing_; }
    std::size_t index() const { return index_; }
    double duration() const { return empty() ? 0.0 : durations_[index_]; }
    double position() const;

    // Changes whenever the position jumps (another track, a seek, a restart),
    // so that the audio output knows to start again from position().
    std::uint64_t generation() const { return generation_; }

    void play();
    void pause();
    void togglePlayPause();
    void stop();
    void next();
    void previous();
    void select(std::size_t index);
    void seek(double seconds);
    // A new track at the end of the list; the current one is kept.
    void append(double duration);

    // Moves past the end of a track into the next (the last loops to the first).
    // Returns true when the track changed.
    bool tick();

private:
    void jumpTo(std::size_t index, double position);

    std::vector<double> durations_;
    Clock clock_;
    std::size_t index_ = 0;
    bool playing_ = false;
    double base_ = 0.0;       // position when playback last started or jumped
    double startedAt_ = 0.0;  // clock reading at that moment, while playing
    std::uint64_t generation_ = 0;
};

}  // namespace velmora::standin

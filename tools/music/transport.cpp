/*
 * Derives the position on demand from a base position and the clock reading taken when playback
 * last started or jumped, so nothing has to count time. Track changes, seeks and restarts meet in
 * jumpTo, which resets both and raises the generation; play and pause leave the generation alone.
 * A caller has to run tick regularly, since otherwise the position stays clamped to the end of the
 * track.
 */
#include "transport.h"

#include <algorithm>

namespace velmora::standin {

Transport::Transport(std::vector<double> durations, Clock clock)
    : durations_(std::move(durations)), clock_(std::move(clock)) {}

double Transport::position() const {
    if (empty()) return 0.0;
    const double p = playing_ ? base_ + (clock_() - startedAt_) : base_;
    return std::clamp(p, 0.0, duration());
}

void Transport::play() {
    if (empty() || playing_) return;
    startedAt_ = clock_();
    playing_ = true;
}

void Transport::pause() {
    if (!playing_) return;
    // Stored before playing_ is cleared, because position() adds the elapsed time only while
    // playing.
    base_ = position();
    playing_ = false;
}

void Transport::togglePlayPause() {
    playing_ ? pause() : play();
}

void Transport::stop() {
    pause();
    if (empty()) return;
    jumpTo(index_, 0.0);
}

void Transport::next() {
    if (empty()) return;
    jumpTo((index_ + 1) % count(), 0.0);
}

void Transport::previous() {
    if (empty()) return;
    if (position() > kRestartThreshold) {
        jumpTo(index_, 0.0);
    } else {
        // Adding count() first keeps the unsigned subtraction from wrapping: with 3 tracks, index
        // 0 gives (0 + 3 - 1) % 3 = 2.
        jumpTo((index_ + count() - 1) % count(), 0.0);
    }
}

void Transport::select(std::size_t index) {
    if (index >= count()) return;
    jumpTo(index, 0.0);
}

void Transport::seek(double seconds) {
    if (empty()) return;
    jumpTo(index_, std::clamp(seconds, 0.0, duration()));
}

void Transport::append(double duration) {
    durations_.push_back(std::max(duration, 0.0));
}

bool Transport::tick() {
    if (empty() || !playing_) return false;
    double p = base_ + (clock_() - startedAt_);
    if (p < duration()) return false;
    // Carry the overshoot into the following tracks, so that a late tick does
    // not stretch the gap between them; a list of empty tracks cannot loop forever.
    std::size_t i = index_;
    // With tracks of 10 and 5 seconds, 12 seconds into the first becomes 2 seconds into the
    // second.
    for (std::size_t steps = 0; p >= durations_[i] && steps < count(); ++steps) {
        p -= durations_[i];
        i = (i + 1) % count();
    }
    jumpTo(i, std::min(p, durations_[i]));
    return true;
}

void Transport::jumpTo(std::size_t index, double position) {
    index_ = index;
    base_ = position;
    startedAt_ = clock_();
    ++generation_;
}

}  // namespace velmora::standin

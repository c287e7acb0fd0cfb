#pragma once

#include <cstdint>

namespace velmora {

// What one call of the publisher has to do on this tick.
struct PublishDue {
    bool passThrough = false;  // refresh the panel's mouse pass-through
    bool packet = false;       // build and send a state packet
    bool musicPoll = false;    // the background read of Music's state
    bool health = false;       // the health record (diagnostics only)
    bool status = false;       // the status record (diagnostics only)
};

// The publisher's one tick counter. Forced calls count too, so they shift
// the phase of all periodic work alike.
class PublishSchedule {
public:
    PublishDue advance(bool force, bool visible, bool expanded);
    std::int64_t tick() const { return tick_; }

private:
    std::int64_t tick_ = 0;
};

}  // namespace velmora

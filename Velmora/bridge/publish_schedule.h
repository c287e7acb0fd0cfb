#pragma once

#include <cstdint>

namespace velmora {

// What the page shows at the moment of a call, as far as the timer cares.
struct PublishScene {
    bool visible = false;   // the capsule is on screen
    bool expanded = false;  // the panel is open
    // Something on the page moves: the sculpture, shown and not paused, hears
    // sound or has its idle motion on; or the panel animates or is dragged.
    bool moving = false;
    // The capture runs, so sound may start at any moment.
    bool listening = false;
};

// What one call of the publisher has to do.
struct PublishDue {
    bool passThrough = false;  // refresh the panel's mouse pass-through
    bool packet = false;       // build and send a state packet
    bool musicPoll = false;    // the background read of Music's state
    bool health = false;       // the health record (diagnostics only)
    bool status = false;       // the status record (diagnostics only)
    double interval = 0;       // the timer's interval from this call on
};

// When the publisher runs and what each call does, by the clock. The timer
// runs at the rate packets leave while anything moves: 30 a second compact,
// 60 expanded. While nothing moves it runs slowly: ten times a second while
// the capture listens (so that sound starting is seen within 0.1 s), once a
// second otherwise and while hidden; a packet then goes out when it holds
// something new, and at least once a second. Motion is held for a second
// after it stops, so the page's fade after the sound has packets to follow
// and a level hovering at the threshold does not flip the timer to and fro.
// Forced calls always send, and
// write both records. Music's background read and the health record are due
// every two seconds, the status record every second, the pass-through at
// most thirty times a second.
class PublishSchedule {
public:
    static constexpr double kCompactInterval = 1.0 / 30.0;
    static constexpr double kExpandedInterval = 1.0 / 60.0;
    static constexpr double kListeningInterval = 0.1;
    static constexpr double kStillInterval = 1.0;
    static constexpr double kMusicPollPeriod = 2.0;
    static constexpr double kHealthPeriod = 2.0;
    static constexpr double kStatusPeriod = 1.0;
    static constexpr double kPassThroughPeriod = 1.0 / 30.0;
    // The longest a shown page goes without a packet.
    static constexpr double kHeartbeat = 1.0;
    static constexpr double kMotionHold = 1.0;

    // `changed`: the packet would hold something the last one did not.
    PublishDue advance(double now, bool force, const PublishScene& scene, bool changed);
    // Calls so far, forced ones too.
    std::int64_t tick() const { return tick_; }

private:
    // A period counted from the call that last did the work. A timer firing
    // a hair early still counts, so work every n-th tick stays every n-th.
    struct Period {
        double seconds;
        double last = -1e300;
        bool due(double now, bool force = false);
    };

    std::int64_t tick_ = 0;
    double movedAt_ = -1e300;
    Period packet_{kHeartbeat};
    Period musicPoll_{kMusicPollPeriod};
    Period health_{kHealthPeriod};
    Period status_{kStatusPeriod};
    Period passThrough_{kPassThroughPeriod};
};

}  // namespace velmora

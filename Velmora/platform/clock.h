#pragma once

namespace velmora::platform {

// The two clocks of the system. Uptime (monotonic, seconds since boot) stamps
// audio blocks, measures time-outs and rate limits and is the packets'
// "nativeTime"; the wall clock only appears in records and reports.
class Clock {
public:
    virtual ~Clock() = default;
    virtual double uptime() const = 0;     // CLOCK_MONOTONIC, seconds
    virtual double wallClock() const = 0;  // CLOCK_REALTIME, seconds since 1970
};

// The real clocks of this machine.
Clock& systemClock();

}  // namespace velmora::platform

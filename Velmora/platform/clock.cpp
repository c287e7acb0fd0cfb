/*
 * Reads the system's monotonic and real-time clocks as seconds in a double, through one
 * process-wide object built on first use.
 */
#include "Velmora/platform/clock.h"

#include <time.h>

namespace velmora::platform {
namespace {

double readClock(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    // 2 s and 500000000 ns give 2.5.
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

class SystemClock final : public Clock {
public:
    double uptime() const override { return readClock(CLOCK_MONOTONIC); }
    double wallClock() const override { return readClock(CLOCK_REALTIME); }
};

}  // namespace

Clock& systemClock() {
    static SystemClock clock;
    return clock;
}

}  // namespace velmora::platform

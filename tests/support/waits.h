#pragma once

// Deadlines of the integration tests, stretched for slow builds.
//
// Sanitized builds run several times slower; their test presets set
// VELMORA_WAIT_SCALE (a positive number, 1 when unset) and every deadline a
// test waits on is multiplied by it, as in scripts/desktop/waits.py. A wait is
// a deadline, not a pause: it ends as soon as the awaited thing is there.

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace velmora::waits {

inline double scale() {
    static const double value = [] {
        const char* text = std::getenv("VELMORA_WAIT_SCALE");
        if (text == nullptr || *text == '\0') return 1.0;
        char* end = nullptr;
        double parsed = std::strtod(text, &end);
        if (*end != '\0' || !(parsed > 0) || !std::isfinite(parsed)) {
            throw std::invalid_argument(std::string("VELMORA_WAIT_SCALE must be a positive number, not '") +
                                        text + "'");
        }
        return parsed;
    }();
    return value;
}

// A deadline of `seconds` in a normal build, stretched for this one.
inline double scaled(double seconds) {
    return seconds * scale();
}

// Polls `done` every 20 ms until it answers true or the scaled deadline of
// `seconds` has passed.
inline bool waitFor(const std::function<bool()>& done, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(scaled(seconds));
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace velmora::waits

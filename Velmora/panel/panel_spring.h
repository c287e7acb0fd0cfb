#pragma once

#include <cstdint>

#include "Velmora/platform/geometry.h"
#include "Velmora/platform/packet.h"

namespace velmora {

// The critically damped spring that moves the panel's size towards its
// target: stiffness 400, damping 40, unit mass, so it never overshoots. Pure.
namespace PanelSpring {

inline constexpr double stiffness = 400;
inline constexpr double damping = 40;
inline constexpr int subSteps = 4;
inline constexpr double longestStep = 0.04;
inline constexpr double timerInterval = 1.0 / 60.0;

// One timer step of `dt` seconds: four sub-steps of semi-implicit Euler
// (velocity first, then the position with the new velocity). A late step
// advances by the real time up to 40 ms; one under 1 ms by 1 ms.
void step(platform::Size& presentation, platform::Size& velocity, platform::Size target, double dt);

// Close enough to stop: under 0.15 points of size error and 0.6 points per
// second of speed, both summed over width and height.
bool settled(platform::Size presentation, platform::Size velocity, platform::Size target);

}  // namespace PanelSpring

// The intervals between the steps of one animation, as running totals: an
// animation that a page keeps retargeting may run for ever.
struct MotionSamples {
    std::uint64_t count = 0;
    double sumMs = 0;
    double maxMs = 0;
    std::uint64_t over25Ms = 0;

    void add(double intervalMs);
    void clear() { *this = {}; }
    // "durationMs", "frames", "meanIntervalMs", "maxIntervalMs", "intervalsOver25Ms".
    platform::Packet metrics(double durationMs) const;
};

}  // namespace velmora

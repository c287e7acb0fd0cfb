/*
 * Integrates the panel's size towards a target and keeps timing totals for a run. `step` changes
 * size and velocity in place, width and height independently, and `settled` tells the caller when
 * to stop.
 */
#include "Velmora/panel/panel_spring.h"

#include <algorithm>
#include <cmath>

namespace velmora {

namespace PanelSpring {

namespace {

void advance(double& position, double& speed, double target, double h) {
    // From rest at height 80 towards 660 with h = 1/240, speed becomes 400 * 580 / 240, about 967,
    // and the height grows by about 4 points.
    speed += (stiffness * (target - position) - damping * speed) * h;
    position += speed * h;
}

}  // namespace

void step(platform::Size& presentation, platform::Size& velocity, platform::Size target, double dt) {
    // A zero or negative interval also takes the short fixed step, so time never runs backwards.
    const double h = dt >= 0.001 ? std::min(dt, longestStep) / subSteps : 0.00025;
    for (int i = 0; i < subSteps; ++i) {
        advance(presentation.width, velocity.width, target.width, h);
        advance(presentation.height, velocity.height, target.height, h);
    }
}

bool settled(platform::Size presentation, platform::Size velocity, platform::Size target) {
    const double error =
        std::abs(presentation.width - target.width) + std::abs(presentation.height - target.height);
    const double speed = std::abs(velocity.width) + std::abs(velocity.height);
    return error < 0.15 && speed < 0.6;
}

}  // namespace PanelSpring

void MotionSamples::add(double intervalMs) {
    ++count;
    sumMs += intervalMs;
    maxMs = count == 1 ? intervalMs : std::max(maxMs, intervalMs);
    if (intervalMs > 25) ++over25Ms;
}

platform::Packet MotionSamples::metrics(double durationMs) const {
    // An empty run reports zeros: the mean divides by 1 instead of 0.
    const double frames = static_cast<double>(count);
    return {
        {"durationMs", durationMs},
        {"frames", frames},
        {"meanIntervalMs", sumMs / (count == 0 ? 1.0 : frames)},
        {"maxIntervalMs", count == 0 ? 0.0 : maxMs},
        {"intervalsOver25Ms", static_cast<double>(over25Ms)},
    };
}

}  // namespace velmora

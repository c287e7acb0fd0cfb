/*
 * Checks the spring that animates the panel's size, and the frame interval statistics kept by
 * MotionSamples. A caller holds the shown size and its velocity, passes both to PanelSpring::step
 * once per frame, which updates them in place, and stops when settled reports true. The tests pin
 * the step counts, the limits on a step's length and the arithmetic inside one step.
 */
#include "Velmora/panel/panel_spring.h"

#include <gtest/gtest.h>

#include "Velmora/panel/panel_geometry.h"

namespace velmora {
namespace {

using platform::Size;

// Steps of `dt` from rest at `from` until the spring settles at `to`.
int stepsToSettle(Size from, Size to, double dt) {
    Size presentation = from;
    Size velocity;
    for (int step = 1; step <= 1000; ++step) {
        PanelSpring::step(presentation, velocity, to, dt);
        if (PanelSpring::settled(presentation, velocity, to)) return step;
    }
    // No row expects -1, so a spring that has not settled after 1000 steps fails the comparison.
    return -1;
}

TEST(PanelSpring, StepsToSettleAtCommonRates) {
    const Size collapsed = PanelGeometry::collapsedSize;
    const Size expanded = PanelGeometry::expandedSize;
    struct Rate {
        double dt;
        int steps;
    };
    // The counts differ but the time hardly does: 43 / 60 is about 0.72 s, 44 * 0.016 about 0.70 s
    // and 23 / 30 about 0.77 s.
    for (Rate rate : {Rate{1.0 / 60, 43}, Rate{0.016, 44}, Rate{1.0 / 30, 23}}) {
        SCOPED_TRACE(rate.dt);
        EXPECT_EQ(stepsToSettle(collapsed, expanded, rate.dt), rate.steps);
        EXPECT_EQ(stepsToSettle(expanded, collapsed, rate.dt), rate.steps);
    }
}

TEST(PanelSpring, NeverOvershoots) {
    Size presentation = PanelGeometry::collapsedSize;
    Size velocity;
    const Size target = PanelGeometry::expandedSize;
    // 120 steps are two seconds, well past the 43 needed to settle, so the rest after arrival is
    // covered too.
    for (int i = 0; i < 120; ++i) {
        PanelSpring::step(presentation, velocity, target, 1.0 / 60);
        EXPECT_LE(presentation.width, target.width);
        EXPECT_LE(presentation.height, target.height);
    }
}

TEST(PanelSpring, LongStepsAdvanceFortyMillisecondsAndShortOnesOne) {
    auto after = [](double dt) {
        Size presentation{0, 0};
        Size velocity;
        PanelSpring::step(presentation, velocity, {100, 100}, dt);
        return presentation;
    };
    // The time step is held between 1 ms and 40 ms, so a late frame cannot make the size leap. The
    // 0.039 and 0.0011 cases show that values inside the range are used as given.
    EXPECT_EQ(after(0.100), after(0.040));
    EXPECT_NE(after(0.100), after(0.039));
    EXPECT_EQ(after(0.0005), after(0.001));
    EXPECT_NE(after(0.0011), after(0.001));
}

TEST(PanelSpring, FirstSubStepIsVelocityThenPosition) {
    Size presentation{0, 0};
    Size velocity;
    // One sub-step of 10 ms by hand: v = 400 * 100 * 0.01 = 400, p = 4; then three more.
    double v = 0, p = 0;
    // Position uses the velocity just updated; the other order would leave p at 0 after the first
    // pass. The second pass gives v = 400 + (400 * 96 - 40 * 400) * 0.01 = 624 and p = 10.24.
    for (int i = 0; i < 4; ++i) {
        v += (400 * (100 - p) - 40 * v) * 0.01;
        p += v * 0.01;
    }
    PanelSpring::step(presentation, velocity, {100, 50}, 0.04);
    EXPECT_DOUBLE_EQ(presentation.width, p);
    EXPECT_DOUBLE_EQ(velocity.width, v);
}

TEST(PanelSpring, SettleTestIsStrict) {
    const Size target{100, 100};
    // Both conditions must hold: the next case is at rest but too far away, the last is on target
    // but still moving.
    EXPECT_TRUE(PanelSpring::settled({100.07, 100.07}, {0.29, 0.29}, target));
    EXPECT_FALSE(PanelSpring::settled({100.1, 100.06}, {0, 0}, target));
    EXPECT_FALSE(PanelSpring::settled({100, 100}, {0.3, 0.3}, target));
}

TEST(MotionSamples, RunningTotalsGiveTheMetrics) {
    MotionSamples samples;
    EXPECT_EQ(samples.metrics(0), (platform::Packet{{"durationMs", 0.0},
                                                    {"frames", 0.0},
                                                    {"meanIntervalMs", 0.0},
                                                    {"maxIntervalMs", 0.0},
                                                    {"intervalsOver25Ms", 0.0}}));
    for (double ms : {16.0, 30.0, 25.0, 17.0}) samples.add(ms);
    // The duration is the argument, not the sum of the samples. The mean is 88 / 4 = 22, and only
    // 30 counts as over 25, because the sample of exactly 25 does not.
    auto metrics = samples.metrics(88);
    EXPECT_EQ(metrics["durationMs"], 88.0);
    EXPECT_EQ(metrics["frames"], 4.0);
    EXPECT_DOUBLE_EQ(metrics["meanIntervalMs"].get<double>(), 22.0);
    EXPECT_EQ(metrics["maxIntervalMs"], 30.0);
    EXPECT_EQ(metrics["intervalsOver25Ms"], 1.0);
    samples.clear();
    samples.add(0.5);
    // A maximum left over from before clear would still read 30 here.
    EXPECT_EQ(samples.metrics(1)["maxIntervalMs"], 0.5);
}

}  // namespace
}  // namespace velmora

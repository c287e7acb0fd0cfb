#include "Velmora/bridge/publish_schedule.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

struct Totals {
    int packets = 0;
    int passThrough = 0;
    int musicPolls = 0;
    int health = 0;
    int status = 0;
};

Totals run(PublishSchedule& schedule, int calls, bool visible, bool expanded, bool force = false) {
    Totals totals;
    for (int i = 0; i < calls; ++i) {
        auto due = schedule.advance(force, visible, expanded);
        totals.packets += due.packet;
        totals.passThrough += due.passThrough;
        totals.musicPolls += due.musicPoll;
        totals.health += due.health;
        totals.status += due.status;
    }
    return totals;
}

TEST(PublishSchedule, PacketsPerHundredTwentyTimerCalls) {
    struct Case {
        bool visible;
        bool expanded;
        int packets;
        int passThrough;
    } cases[] = {{true, true, 120, 60}, {true, false, 60, 60}, {false, false, 2, 0}, {false, true, 2, 0}};
    for (const auto& c : cases) {
        PublishSchedule schedule;
        auto totals = run(schedule, 120, c.visible, c.expanded);
        EXPECT_EQ(totals.packets, c.packets) << c.visible << c.expanded;
        EXPECT_EQ(totals.passThrough, c.passThrough) << c.visible << c.expanded;
        EXPECT_EQ(totals.musicPolls, 1);
        EXPECT_EQ(totals.health, 1);
        EXPECT_EQ(totals.status, 2);
        EXPECT_EQ(schedule.tick(), 120);
    }
}

TEST(PublishSchedule, ForcedCallsAlwaysSendAndShiftThePhase) {
    PublishSchedule schedule;
    auto forced = schedule.advance(true, false, false);
    EXPECT_TRUE(forced.packet);
    EXPECT_TRUE(forced.health);
    EXPECT_TRUE(forced.status);
    // Hidden, one forced call plus 120 timer calls: the forced one and two
    // periodic ones, now at ticks 60 and 120 of the shared counter.
    auto totals = run(schedule, 120, false, false);
    EXPECT_EQ(totals.packets, 2);
    EXPECT_EQ(schedule.tick(), 121);

    PublishSchedule compact;
    compact.advance(true, true, false);  // tick 1
    auto next = compact.advance(false, true, false);
    EXPECT_TRUE(next.packet);  // tick 2: the phase moved with the forced call
    EXPECT_TRUE(next.passThrough);
}

TEST(PublishSchedule, MusicPollOnlyAtTheHundredTwentiethTick) {
    PublishSchedule schedule;
    for (int i = 1; i <= 240; ++i) {
        auto due = schedule.advance(false, true, true);
        EXPECT_EQ(due.musicPoll, i % 120 == 0) << i;
    }
}

}  // namespace
}  // namespace velmora

#include "Velmora/bridge/publish_schedule.h"

#include <gtest/gtest.h>

#include <functional>

namespace velmora {
namespace {

struct Totals {
    int calls = 0;
    int packets = 0;
    int passThrough = 0;
    int musicPolls = 0;
    int health = 0;
    int status = 0;
};

// The timer as the publisher runs it: each call at the interval the one
// before asked for, over `seconds` from `start`. `changed` says whether the
// packet of call n holds something new.
Totals run(PublishSchedule& schedule, double start, double seconds, const PublishScene& scene,
           const std::function<bool(int)>& changed = [](int) { return false; }) {
    Totals totals;
    double now = start;
    double interval = PublishSchedule::kStillInterval;
    // The first call is the shell's, forced, as when the page says ready.
    auto due = schedule.advance(now, true, scene, true);
    for (;;) {
        interval = due.interval;
        now += interval;
        if (now > start + seconds + 1e-9) break;
        due = schedule.advance(now, false, scene, changed(totals.calls));
        ++totals.calls;
        totals.packets += due.packet;
        totals.passThrough += due.passThrough;
        totals.musicPolls += due.musicPoll;
        totals.health += due.health;
        totals.status += due.status;
    }
    return totals;
}

// What the page and the records get in ten seconds of each scene.
TEST(PublishSchedule, TimerCallsAndPacketsPerSceneOverTenSeconds) {
    const auto always = [](int) { return true; };
    const auto never = [](int) { return false; };
    struct Case {
        const char* name;
        PublishScene scene;
        std::function<bool(int)> changed;
        int calls;
        int packets;
        int passThrough;
    } cases[] = {
        {"compact, moving", {true, false, true, true}, never, 300, 300, 300},
        {"expanded, moving", {true, true, true, true}, never, 600, 600, 300},
        {"compact, still, listening", {true, false, false, true}, never, 100, 10, 100},
        {"compact, still, listening, news every call", {true, false, false, true}, always, 100, 100, 100},
        {"expanded, still, not listening", {true, true, false, false}, never, 10, 10, 10},
        {"hidden", {false, false, false, true}, never, 10, 10, 0},
        {"hidden, the sculpture would move", {false, true, true, true}, never, 10, 10, 0},
    };
    for (const auto& c : cases) {
        PublishSchedule schedule;
        auto totals = run(schedule, 1000, 10, c.scene, c.changed);
        EXPECT_EQ(totals.calls, c.calls) << c.name;
        EXPECT_EQ(totals.packets, c.packets) << c.name;
        EXPECT_EQ(totals.passThrough, c.passThrough) << c.name;
        EXPECT_EQ(totals.musicPolls, 5) << c.name;
        EXPECT_EQ(totals.health, 5) << c.name;
        EXPECT_EQ(totals.status, 10) << c.name;
    }
}

TEST(PublishSchedule, ForcedCallsAlwaysSendAndWriteBothRecordsWithoutMovingThePeriodicWork) {
    PublishSchedule schedule;
    const PublishScene hidden{false, false, false, false};
    auto first = schedule.advance(1000, false, hidden, false);
    EXPECT_TRUE(first.packet && first.musicPoll && first.health && first.status);
    auto forced = schedule.advance(1000.3, true, hidden, false);
    EXPECT_TRUE(forced.packet);
    EXPECT_TRUE(forced.health);
    EXPECT_TRUE(forced.status);
    EXPECT_FALSE(forced.musicPoll) << "the poll keeps its own two seconds";
    EXPECT_TRUE(schedule.advance(1002, false, hidden, false).musicPoll);
    EXPECT_EQ(schedule.tick(), 3);
}

// The timer follows what the page shows from the call that sees it change:
// the shell forces a call when the panel shows, hides or expands.
TEST(PublishSchedule, TheIntervalFollowsTheSceneAndMotionIsHeldForASecond) {
    PublishSchedule schedule;
    const PublishScene hidden{false, false, true, true};
    const PublishScene moving{true, false, true, true};
    const PublishScene still{true, false, false, true};
    EXPECT_EQ(schedule.advance(1000, false, hidden, false).interval, PublishSchedule::kStillInterval);
    EXPECT_EQ(schedule.advance(1000.2, true, moving, false).interval, PublishSchedule::kCompactInterval);
    PublishScene expanded = moving;
    expanded.expanded = true;
    EXPECT_EQ(schedule.advance(1000.25, true, expanded, false).interval, PublishSchedule::kExpandedInterval);
    // The sound stops: packets keep their rate for a second, then the slow
    // look for sound begins, and the page hears only what is new.
    EXPECT_EQ(schedule.advance(1000.5, false, still, false).interval, PublishSchedule::kCompactInterval);
    EXPECT_TRUE(schedule.advance(1001.2, false, still, false).packet);
    auto slow = schedule.advance(1001.3, false, still, false);
    EXPECT_EQ(slow.interval, PublishSchedule::kListeningInterval);
    EXPECT_FALSE(slow.packet);
    EXPECT_TRUE(schedule.advance(1001.4, false, still, true).packet);
    EXPECT_EQ(schedule.advance(1001.5, false, moving, false).interval, PublishSchedule::kCompactInterval);
}

}  // namespace
}  // namespace velmora

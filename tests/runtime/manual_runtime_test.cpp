/*
 * Drives a simulated main thread and named serial queues on a clock that the tests move by hand,
 * and checks which work runs, in what order and at which reading. The fixture gives each test its
 * own runtime, and callbacks record themselves with the clock's time in a shared list, so order
 * and timing are compared together. Tests queue work first and then let it run through advance,
 * runUntilIdle or a sync on a queue. The clock is also tested alone, without a runtime.
 */
#include "tests/support/manual_runtime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::platform {
namespace {

// The defaulted comparison is exact on the time as well, which works because note rounds it first.
struct Event {
    std::string what;
    double at;
    bool operator==(const Event&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Event& event) {
    return out << event.what << "@" << event.at;
}

class ManualRuntimeTest : public ::testing::Test {
protected:
    // Microseconds after the start, so the table can use plain decimals.
    void note(const std::string& what) {
        // 1000.1 - 1000.0 is not exactly 0.1 in binary. Scaling by 1e6, rounding to 100000 and
        // dividing back gives the same double as the literal 0.1.
        events.push_back({what, std::round((runtime.clock().uptime() - 1000.0) * 1e6) / 1e6});
    }

    ManualRuntime runtime;
    std::vector<Event> events;
};

TEST_F(ManualRuntimeTest, AdvanceRunsExactlyWhatIsDueInOrderAtItsOwnTime) {
    auto queue = runtime.makeQueue("test.queue", QualityOfService::utility);
    auto& main = runtime.mainThread();
    main.every(0.1, [&] { note("tick"); });
    main.after(0.25, [&] { note("after"); });
    queue->asyncAfter(0.2, [&] {
        note("queue");
        // Work added while running joins the agenda at its own due time.
        main.post([&] { note("result"); });
        queue->asyncAfter(0.1, [&] { note("too late"); });
    });
    main.post([&] { note("post"); });
    queue->async([&] { note("queue now"); });

    // The end of the step is inclusive: the item due at exactly 0.25 is one of the seven.
    EXPECT_EQ(runtime.advance(0.25), 7u);
    // Items due at the same moment run in the order they joined the agenda. At 0.2 the queue item,
    // added up front, comes before the second tick, and "result", posted from inside the queue
    // item, comes after both.
    EXPECT_EQ(events, (std::vector<Event>{{"post", 0.0},
                                          {"queue now", 0.0},
                                          {"tick", 0.1},
                                          {"queue", 0.2},
                                          {"tick", 0.2},
                                          {"result", 0.2},
                                          {"after", 0.25}}));
    EXPECT_DOUBLE_EQ(runtime.clock().uptime(), 1000.25);
    EXPECT_EQ(runtime.dueCount(), 0u);
    EXPECT_EQ(runtime.pendingCount(), 2u);  // the next tick and "too late"
    ASSERT_TRUE(runtime.nextDueTime().has_value());
    EXPECT_DOUBLE_EQ(*runtime.nextDueTime(), 1000.3);
}

TEST_F(ManualRuntimeTest, RepeatingTimerKeepsItsCadenceAndStopsWhenCancelled) {
    int ticks = 0;
    // 1/60 has no exact binary form, so a plain running sum could push the sixtieth tick just past
    // 1.0. The exact counts of 60 and 600 show that no tick is lost or gained at the boundary.
    TimerId timer = runtime.mainThread().every(1.0 / 60.0, [&] { ++ticks; });
    runtime.advance(1.0);
    EXPECT_EQ(ticks, 60);
    runtime.advance(9.0);
    EXPECT_EQ(ticks, 600);

    TimerId selfCancelling = 0;
    int fired = 0;
    selfCancelling = runtime.mainThread().every(0.5, [&] {
        // Cancelling from inside the third call must also prevent the repeat that would follow it;
        // ten seconds would otherwise allow twenty calls.
        if (++fired == 3) runtime.mainThread().cancel(selfCancelling);
    });
    runtime.mainThread().cancel(timer);
    runtime.mainThread().cancel(timer);  // twice, and unknown ids, do nothing
    runtime.mainThread().cancel(987654);
    runtime.advance(10);
    EXPECT_EQ(ticks, 600);
    EXPECT_EQ(fired, 3);
    EXPECT_EQ(runtime.pendingCount(), 0u);
}

TEST_F(ManualRuntimeTest, IsCurrentFollowsWhereWorkRunsAndSyncRunsTheQueuesDueWorkFirst) {
    auto first = runtime.makeQueue("first", QualityOfService::utility);
    auto second = runtime.makeQueue("second", QualityOfService::background);
    std::vector<std::string> seen;
    // Names are appended rather than chosen, so two places claiming to be current at once would
    // show up as a joined string such as "mainfirst".
    auto where = [&] {
        std::string s;
        if (runtime.mainThread().isCurrent()) s += "main";
        if (first->isCurrent()) s += "first";
        if (second->isCurrent()) s += "second";
        return s;
    };
    first->async([&] { seen.push_back("a:" + where()); });
    second->async([&] { seen.push_back("other:" + where()); });
    first->asyncAfter(5, [&] { seen.push_back("delayed:" + where()); });
    // Sync first runs what is already due on its own queue, hence "a" before "sync". "other" has
    // to wait until the nested sync drains the second queue.
    first->sync([&] {
        seen.push_back("sync:" + where());
        second->sync([&] { seen.push_back("nested:" + where()); });
        first->sync([&] { seen.push_back("inline:" + where()); });
    });
    seen.push_back("test:" + where());
    EXPECT_EQ(seen, (std::vector<std::string>{"a:first", "sync:first", "other:second", "nested:second",
                                              "inline:first", "test:main"}));
    EXPECT_EQ(runtime.pendingCount(), 1u);  // only the delayed item is left
    EXPECT_EQ(runtime.queue("second"), second);
    EXPECT_EQ(runtime.queue("second")->qualityOfService(), QualityOfService::background);
}

TEST_F(ManualRuntimeTest, DestroyedQueueStillRunsDueWorkButDropsDelayedWork) {
    auto queue = runtime.makeQueue("short.lived", QualityOfService::standard);
    queue->async([&] { note("due"); });
    queue->asyncAfter(1, [&] { note("delayed"); });
    queue.reset();
    EXPECT_EQ(runtime.queue("short.lived"), nullptr);
    runtime.advance(2);
    EXPECT_EQ(events, (std::vector<Event>{{"due", 0.0}}));
}

TEST_F(ManualRuntimeTest, PostsFromOtherThreadsJoinTheAgenda) {
    std::vector<int> order;
    std::thread worker([&] {
        // i is copied because the callbacks run after the loop has ended. order needs no lock, as
        // it is filled only from runUntilIdle, after the join.
        for (int i = 0; i < 100; ++i) runtime.mainThread().post([&order, i] { order.push_back(i); });
    });
    worker.join();
    EXPECT_TRUE(order.empty());  // nothing runs until the test says so
    EXPECT_EQ(runtime.runUntilIdle(), 100u);
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST_F(ManualRuntimeTest, RunawaySelfPostingFailsInsteadOfHanging) {
    // The function captures itself by reference, so each run posts it again and the agenda never
    // empties.
    std::function<void()> again = [&] { runtime.mainThread().post(again); };
    runtime.mainThread().post(again);
    EXPECT_THROW(runtime.runUntilIdle(), std::runtime_error);
}

TEST(ManualClockTest, WallClockMovesWithUptimeAndUptimeNeverGoesBack) {
    ManualClock clock(50.0, 1'000.0);
    clock.advance(2.5);
    EXPECT_DOUBLE_EQ(clock.uptime(), 52.5);
    EXPECT_DOUBLE_EQ(clock.wallClock(), 1'002.5);
    clock.setWallClock(5'000.0);
    // Going back to 40 and advancing by -1 both leave uptime at 52.5. The wall clock ignores the
    // negative step too, or the last check would not reach 5001.
    clock.setUptime(40.0);
    clock.advance(-1);
    EXPECT_DOUBLE_EQ(clock.uptime(), 52.5);
    clock.advance(1);
    EXPECT_DOUBLE_EQ(clock.wallClock(), 5'001.0);
}

}  // namespace
}  // namespace velmora::platform

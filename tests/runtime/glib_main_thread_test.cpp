/*
 * Exercises the main thread's posts, timers, quitting and coroutine resumption on a real GLib
 * context. Work is queued first and runs only once the test iterates the context through runUntil,
 * run or a nested iteration. Closures therefore write to the test's locals on the test's own
 * thread, and most flags and lists need no lock. Other threads come in only to post, to quit or to
 * finish an awaited step.
 */
#include "Velmora/platform/linux/runtime/glib_main_thread.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "Velmora/platform/linux/runtime/glib_runtime.h"
#include "Velmora/platform/task.h"
#include "Velmora/platform/thread_serial_queue.h"

namespace velmora::platform {
namespace {

// Each test iterates a context of its own, so nothing leaks between tests.
class GLibMainThreadTest : public ::testing::Test {
protected:
    // The context is declared before main and so exists when GLibMainThread is built on it.
    GLibMainThreadTest() : context(g_main_context_new()), main(std::make_unique<GLibMainThread>(context)) {}
    ~GLibMainThreadTest() override {
        // Released first, while the context it was built on is still held.
        main.reset();
        g_main_context_unref(context);
    }

    // Generous: only a hang would ever reach it.
    static constexpr double patience = 30.0;

    GMainContext* context;
    std::unique_ptr<GLibMainThread> main;
};

TEST_F(GLibMainThreadTest, PostsFromManyThreadsRunOnTheMainThreadInEachThreadsOrder) {
    constexpr int threads = 4, perThread = 500;
    // Unlocked on purpose: the posting threads only queue closures, and each push_back happens on
    // the main thread inside runUntil.
    std::vector<std::vector<int>> received(threads);
    std::atomic<int> offMain{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                main->post([&, t, i] {
                    if (!main->isCurrent()) ++offMain;
                    received[t].push_back(i);
                });
            }
        });
    }
    auto total = [&] {
        std::size_t n = 0;
        for (auto& r : received) n += r.size();
        return n;
    };
    // The loop runs while the threads may still be posting, so arrivals overlap with dispatch. The
    // wait ends at 4 * 500 = 2000 entries.
    ASSERT_TRUE(main->runUntil([&] { return total() == threads * perThread; }, patience));
    for (auto& poster : posters) poster.join();
    EXPECT_EQ(offMain, 0);
    for (int t = 0; t < threads; ++t) {
        ASSERT_EQ(received[t].size(), static_cast<std::size_t>(perThread));
        // Each thread's numbers must come back as 0 to 499 in sequence; the order between threads
        // is left open.
        for (int i = 0; i < perThread; ++i) ASSERT_EQ(received[t][i], i) << "thread " << t;
    }
}

TEST_F(GLibMainThreadTest, PostedWorkAndTimersKeepOrder) {
    std::vector<std::string> order;
    // The later timer is set first, so the expected order can only come from the due times.
    main->after(0.03, [&] { order.push_back("after 30ms"); });
    main->after(0.01, [&] { order.push_back("after 10ms"); });
    TimerId cancelled = main->after(0.02, [&] { order.push_back("cancelled"); });
    main->cancel(cancelled);
    main->post([&] {
        order.push_back("first post");
        // Queued while "second post" is already waiting, so it runs after it and not at once
        // inside the current closure.
        main->post([&] { order.push_back("posted from a post"); });
    });
    main->post([&] { order.push_back("second post"); });
    // Five entries are expected without the cancelled one. Had that timer fired, its entry would
    // come before "after 30ms" and spoil the comparison.
    ASSERT_TRUE(main->runUntil([&] { return order.size() == 5; }, patience));
    EXPECT_EQ(order, (std::vector<std::string>{"first post", "second post", "posted from a post",
                                               "after 10ms", "after 30ms"}));
}

TEST_F(GLibMainThreadTest, RepeatingTimerFiresUntilItCancelsItself) {
    int fired = 0;
    TimerId timer = 0;
    // The closure reads timer by reference because the id is known only once every() returns; it
    // cannot fire before the loop runs below.
    timer = main->every(1.0 / 60.0, [&] {
        if (++fired == 5) main->cancel(timer);
    });
    bool later = false;
    // Five firings take about 83 ms, so 200 ms leaves several more periods in which a timer that
    // was not really cancelled would raise the count.
    main->after(0.2, [&] { later = true; });
    ASSERT_TRUE(main->runUntil([&] { return later; }, patience));
    EXPECT_EQ(fired, 5);
}

TEST_F(GLibMainThreadTest, RepeatingTimerSkipsPeriodsMissedWhileTheLoopWasStalled) {
    // The first firing stalls the loop for 25 periods. Replaying the missed
    // deadlines would make the firings keep up with the elapsed periods;
    // skipping them leaves the count about 24 behind, however slow the machine.
    constexpr double interval = 0.01;
    int fired = 0;
    gint64 started = g_get_monotonic_time(), ended = 0;
    TimerId timer = 0;
    timer = main->every(interval, [&] {
        if (++fired == 1) g_usleep(250'000);
        if (fired == 30) {
            ended = g_get_monotonic_time();
            main->cancel(timer);
        }
    });
    ASSERT_TRUE(main->runUntil([&] { return ended != 0; }, patience));
    double periods = static_cast<double>(ended - started) / 1e6 / interval;
    // With skipping, 30 firings take about 54 periods, and 30 <= 54 - 15 holds. With replay the
    // 30th firing would come near period 30, and 30 <= 15 fails. The margin of 15 instead of 24
    // allows for jitter.
    EXPECT_LE(fired, periods - 15) << "periods elapsed: " << periods;
}

TEST_F(GLibMainThreadTest, TimersAndPostsRunDuringNestedIterations) {
    // A closure that spins the context itself, like a drag or a menu does.
    int ticks = 0;
    bool crossThreadArrived = false, nestedDone = false;
    TimerId timer = main->every(0.005, [&] { ++ticks; });
    main->post([&] {
        // The closure posted here refers to locals of the test, which stay alive because the
        // nested loop does not end before it has run.
        std::thread([&] { main->post([&] { crossThreadArrived = true; }); }).detach();
        while (ticks < 3 || !crossThreadArrived) g_main_context_iteration(context, TRUE);
        nestedDone = true;
    });
    ASSERT_TRUE(main->runUntil([&] { return nestedDone; }, patience));
    main->cancel(timer);
    EXPECT_GE(ticks, 3);
}

TEST_F(GLibMainThreadTest, QuitFromAnotherThreadEndsRun) {
    bool ran = false;
    // Quitting is started from inside a post, so the loop is already running when the other thread
    // calls quit().
    main->post([&] {
        ran = true;
        std::thread([this] { main->quit(); }).detach();
    });
    main->run();
    EXPECT_TRUE(ran);
}

TEST(LinuxRuntimeTest, QueueResultsComeBackToTheMainThread) {
    GMainContext* context = g_main_context_new();
    {
        // The inner scope destroys the runtime and its queue before the context is released.
        LinuxRuntime runtime(context);
        auto queue = runtime.makeQueue("test.linux", QualityOfService::utility);
        EXPECT_EQ(queue->label(), "test.linux");
        bool onQueue = false, backOnMain = false;
        queue->async([&] {
            // Written on the queue's thread, but read only after the post back to the main thread
            // has ended run(), which orders the two.
            onQueue = queue->isCurrent() && !runtime.mainThread().isCurrent();
            runtime.mainThread().post([&] {
                backOnMain = runtime.mainThread().isCurrent();
                runtime.quit();
            });
        });
        runtime.run();
        EXPECT_TRUE(onQueue);
        EXPECT_TRUE(backOnMain);
        EXPECT_GT(runtime.clock().uptime(), 0.0);
        EXPECT_GT(runtime.clock().wallClock(), 1.6e9);
    }
    g_main_context_unref(context);
}

TEST_F(GLibMainThreadTest, TaskResumesOnTheMainThreadAfterQueueHopsCompletionsAndSleeps) {
    ThreadSerialQueue queue("test.task.hop", QualityOfService::utility);
    std::vector<std::string> log;
    std::thread::id mainId = std::this_thread::get_id(), workerId, handlerId;
    bool finished = false;
    // Needs both signs to agree: the thread that runs the test, and the main thread object's own
    // view.
    auto where = [&] {
        return std::this_thread::get_id() == mainId && main->isCurrent() ? "main" : "elsewhere";
    };
    // The closure is kept in a named variable because a coroutine lambda's captures live in the
    // closure object, not in the coroutine; it must outlive the last resumption.
    auto task = [&]() -> Task<> {
        int doubled = co_await onQueue(queue, *main, [&] {
            workerId = std::this_thread::get_id();
            return 21 * 2;
        });
        log.push_back(std::to_string(doubled) + " " + where());
        std::string text =
            co_await completion<std::string>(*main, [&](std::function<void(std::string)> done) {
                // done is copied into the thread, since the function that starts it returns at
                // once. handlerId is set before done is called, so it is in place when the task
                // resumes.
                std::thread([&handlerId, done] {
                    handlerId = std::this_thread::get_id();
                    done("from a thread");
                }).detach();
            });
        log.push_back(text + " " + where());
        co_await sleep(*main, 0.01);
        log.push_back(std::string("slept ") + where());
        finished = true;
    };
    spawn(*main, task());
    ASSERT_TRUE(main->runUntil([&] { return finished; }, patience));
    EXPECT_EQ(log, (std::vector<std::string>{"42 main", "from a thread main", "slept main"}));
    // Shows that the work really left the main thread; otherwise the "main" entries in the log
    // would prove nothing about the way back.
    EXPECT_NE(workerId, mainId);
    EXPECT_NE(handlerId, mainId);
}

}  // namespace
}  // namespace velmora::platform

#include "Velmora/platform/thread_serial_queue.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora::platform {
namespace {

// A gate the test opens; queue items block on it to hold the worker busy.
class Gate {
public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// Thread-safe record of what ran, in order.
class Log {
public:
    void add(std::string entry) {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
    }
    std::vector<std::string> entries() {
        std::lock_guard lock(mutex_);
        return entries_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> entries_;
};

TEST(ThreadSerialQueueTest, RunsImmediateAndDelayedWorkByDueTimeThenSubmission) {
    // Every ordering below follows from submission order and lower bounds on
    // time alone, so a slow machine cannot reorder it.
    Log log;
    ThreadSerialQueue queue("test.order", QualityOfService::standard);
    Gate gate;
    std::promise<void> finished;
    queue.async([&] { gate.wait(); });
    for (int i = 0; i < 50; ++i) queue.async([&, i] { log.add("now" + std::to_string(i)); });
    queue.asyncAfter(0.001, [&] { log.add("early"); });
    // Held up past "early"'s due time, the worker must still run "early"
    // before work submitted afterwards.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    queue.async([&] { log.add("after early"); });
    queue.asyncAfter(0.001, [&] { log.add("delayed after early"); });
    queue.asyncAfter(0.002, [&] {
        log.add("last");
        finished.set_value();
    });
    gate.open();
    finished.get_future().wait();

    std::vector<std::string> expected;
    for (int i = 0; i < 50; ++i) expected.push_back("now" + std::to_string(i));
    expected.insert(expected.end(), {"early", "after early", "delayed after early", "last"});
    EXPECT_EQ(log.entries(), expected);
}

TEST(ThreadSerialQueueTest, SyncWaitsForEarlierWorkAndRunsInlineOnItsOwnQueue) {
    ThreadSerialQueue queue("test.sync", QualityOfService::utility);
    std::vector<int> order;  // only touched on the queue
    for (int i = 0; i < 10; ++i) queue.async([&, i] { order.push_back(i); });
    bool inside = false, outside = queue.isCurrent();
    queue.sync([&] {
        inside = queue.isCurrent();
        // Nested sync on the same queue would deadlock if it did not run inline.
        queue.sync([&] { order.push_back(100); });
        order.push_back(10);
    });
    EXPECT_FALSE(outside);
    EXPECT_TRUE(inside);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 100, 10}));
}

TEST(ThreadSerialQueueTest, WorkerThreadIsNamedAfterTheLabel) {
    struct Case {
        const char* label;
        const char* threadName;
    } cases[] = {
        {"velmora.artwork", "velmora.artwork"},
        {"music.audio.analysis", "music.audio.ana"},
        {"companion.music.accessibility", "companion.music"},
    };
    for (const auto& c : cases) {
        ThreadSerialQueue queue(c.label, QualityOfService::userInitiated);
        char name[32] = {};
        queue.sync([&] { pthread_getname_np(pthread_self(), name, sizeof name); });
        EXPECT_STREQ(name, c.threadName);
        EXPECT_EQ(queue.label(), c.label);
        EXPECT_EQ(queue.qualityOfService(), QualityOfService::userInitiated);
    }
}

TEST(ThreadSerialQueueTest, ShutdownRunsDueWorkAndDropsDelayedWork) {
    std::atomic<int> immediate{0};
    std::atomic<bool> delayedRan{false};
    Gate gate;
    auto queue = std::make_unique<ThreadSerialQueue>("test.shutdown", QualityOfService::background);
    queue->async([&] { gate.wait(); });
    for (int i = 0; i < 100; ++i) queue->async([&] { ++immediate; });
    queue->asyncAfter(30, [&] { delayedRan = true; });
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        gate.open();
    });
    queue.reset();  // blocks until the gate opens and the due work has run
    opener.join();
    EXPECT_EQ(immediate, 100);
    EXPECT_FALSE(delayedRan);
}

TEST(ThreadSerialQueueTest, LastOwnerReleasedFromItsOwnItemFinishesWithoutDeadlock) {
    // Holds the only reference; its destructor runs on the worker itself.
    struct LastOwner {
        std::shared_ptr<ThreadSerialQueue> queue;
        std::promise<void>* released;
        ~LastOwner() {
            queue.reset();
            released->set_value();
        }
    };
    std::promise<void> released;
    Gate gate;
    auto queue = std::make_shared<ThreadSerialQueue>("test.self", QualityOfService::standard);
    queue->async([&] { gate.wait(); });
    queue->async([owner = std::make_shared<LastOwner>(queue, &released)] {});
    queue.reset();
    gate.open();
    EXPECT_EQ(released.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

}  // namespace
}  // namespace velmora::platform

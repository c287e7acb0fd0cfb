/*
 * Exercises coroutine tasks on a ManualRuntime, whose clock the tests move by hand. A test writes
 * a task as a lambda, hands it to spawn and then turns the runtime with runUntilIdle or advance
 * until the awaited sleep, completion, queue hop or inner task has resumed it. The lambdas capture
 * by reference and the coroutine reads those captures through the lambda object, so both the
 * lambda and the locals must outlive the frame. Counts of copies and owners, and flags set by
 * destructors, show that frames and arguments are released.
 */
#include "Velmora/platform/task.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/manual_runtime.h"

namespace velmora::platform {
namespace {

// Sets a flag when the frame that holds it is destroyed.
struct FrameWitness {
    // Points at a flag outside the frame, which must still be there when the frame goes.
    bool* destroyed;
    ~FrameWitness() { *destroyed = true; }
};

class TaskTest : public ::testing::Test {
protected:
    double now() { return runtime.clock().uptime(); }

    ManualRuntime runtime;
    MainThread& main = runtime.mainThread();
};

TEST_F(TaskTest, SpawnedTaskStartsOnTheNextTurnAndSleepsOnTheClock) {
    std::vector<double> marks;
    auto task = [&]() -> Task<> {
        marks.push_back(now());
        co_await sleep(main, 10);
        marks.push_back(now());
        co_await sleep(main, 0);
        marks.push_back(now());
    };
    spawn(main, task());
    // spawn queues the start and does not run the body itself.
    EXPECT_TRUE(marks.empty());
    runtime.runUntilIdle();
    EXPECT_EQ(marks, (std::vector<double>{1000}));
    // The clock starts at 1000, so 9.5 leaves the sleep half a unit short of 1010; the next 0.5
    // reaches it, and the sleep of 0 then resumes within the same advance, which gives the second
    // 1010.
    runtime.advance(9.5);
    EXPECT_EQ(marks.size(), 1u);
    runtime.advance(0.5);
    EXPECT_EQ(marks, (std::vector<double>{1000, 1010, 1010}));
    EXPECT_EQ(runtime.pendingCount(), 0u);
}

TEST_F(TaskTest, CompletionResumesOnTheMainThreadWhereverTheHandlerFires) {
    enum class Fire { inline_, otherThread, otherThreadTwice };
    for (Fire fire : {Fire::inline_, Fire::otherThread, Fire::otherThreadTwice}) {
        std::optional<int> result;
        bool resumedOnMain = false;
        std::thread firing;
        auto task = [&]() -> Task<> {
            result = co_await completion<int>(main, [&](std::function<void(int)> done) {
                // The handler may fire before the task has finished suspending.
                if (fire == Fire::inline_) {
                    done(7);
                } else {
                    firing = std::thread([done, fire] {
                        done(7);
                        if (fire == Fire::otherThreadTwice) done(8);
                    });
                }
            });
            // The thread id says something only while firing is still joinable. With the inline
            // handler, or after the join, its id is that of no thread, and main.isCurrent()
            // carries the check.
            resumedOnMain = main.isCurrent() && std::this_thread::get_id() != firing.get_id();
        };
        spawn(main, task());
        runtime.runUntilIdle();
        // The first run starts the task and with it the thread. Joining makes sure that the
        // handler has fired, so the second run finds the resumption on the main thread; a joinable
        // thread left to its destructor would also end the program.
        if (firing.joinable()) firing.join();
        runtime.runUntilIdle();
        EXPECT_EQ(result, 7) << static_cast<int>(fire);
        EXPECT_TRUE(resumedOnMain) << static_cast<int>(fire);
    }
}

TEST_F(TaskTest, VoidCompletionAndQueueHopsResumeWithResultsInOrder) {
    auto queue = runtime.makeQueue("test.work", QualityOfService::utility);
    std::vector<std::string> log;
    auto task = [&]() -> Task<> {
        co_await completion(main, [&](std::function<void()> done) { queue->async(done); });
        log.push_back("completed");
        // A unique_ptr cannot be copied, so this compiles only if the result is moved all the way
        // back to the main thread.
        auto words = co_await onQueue(*queue, main, [&] {
            log.push_back(queue->isCurrent() ? "work on queue" : "work elsewhere");
            return std::make_unique<std::string>("moved out");
        });
        log.push_back(*words + (main.isCurrent() ? " on main" : " elsewhere"));
        co_await onQueue(*queue, main, [&] { log.push_back("void work"); });
        log.push_back("done");
    };
    spawn(main, task());
    runtime.runUntilIdle();
    EXPECT_EQ(log, (std::vector<std::string>{"completed", "work on queue", "moved out on main", "void work",
                                             "done"}));
}

// A completion-taking service as the platform's interfaces are: the
// handler comes last, after the arguments, and may be kept to fire later.
class Service {
public:
    // Keeps the call rather than answering, so the test decides when the handler fires.
    void lookUp(int key, std::string prefix, std::function<void(std::string)> done) {
        pending = [done, key, prefix] { done(prefix + std::to_string(key)); };
    }
    void stop(std::function<void()> done) const { done(); }
    std::function<void()> pending;
};

// Counts the copies alive, so that a copy destroyed twice shows.
struct Counted {
    // Copies and moves both add one, since a moved-from object is destroyed as well; a balanced
    // run ends at 0, a leak above it and a double destruction below.
    static inline int alive = 0;
    std::shared_ptr<int> payload = std::make_shared<int>(5);
    Counted() { ++alive; }
    Counted(const Counted& other) : payload(other.payload) { ++alive; }
    Counted(Counted&& other) noexcept : payload(std::move(other.payload)) { ++alive; }
    ~Counted() { --alive; }
};

TEST_F(TaskTest, CompletionOfCallsTheMethodWithItsArgumentsAndTheHandlerLast) {
    auto service = std::make_shared<Service>();
    std::vector<std::string> log;
    auto task = [&]() -> Task<> {
        // Written inline in the co_await expression, as callers write it.
        log.push_back(co_await completionOf(main, service, &Service::lookUp, 42, std::string("key ")));
        co_await completionOf(main, std::shared_ptr<const Service>(service), &Service::stop);
        log.push_back("stopped");
        // Lives in the coroutine frame across the next co_await; reading 5 from its payload
        // afterwards shows that the frame was kept whole.
        Counted counted;
        co_await completionOf(main, service, &Service::stop);
        log.push_back(std::to_string(*counted.payload));
    };
    spawn(main, task());
    runtime.runUntilIdle();
    ASSERT_TRUE(service->pending);
    EXPECT_TRUE(log.empty());
    // The call holds the service only until it is made.
    EXPECT_EQ(service.use_count(), 1);
    // Empties pending before the call, so that the service does not go on holding the handler and
    // whatever it has captured.
    std::exchange(service->pending, nullptr)();
    runtime.runUntilIdle();
    EXPECT_EQ(log, (std::vector<std::string>{"key 42", "stopped", "5"}));
    EXPECT_EQ(Counted::alive, 0);
}

TEST_F(TaskTest, CompletionOfHoldsItsArgumentsOnceEach) {
    struct Holder {
        void take(Counted counted, std::function<void(int)> done) { done(*counted.payload); }
    };
    auto holder = std::make_shared<Holder>();
    std::optional<int> result;
    auto task = [&]() -> Task<> { result = co_await completionOf(main, holder, &Holder::take, Counted()); };
    spawn(main, task());
    runtime.runUntilIdle();
    EXPECT_EQ(result, 5);
    EXPECT_EQ(Counted::alive, 0);
    EXPECT_EQ(holder.use_count(), 1);
}

Task<int> slowSquare(MainThread& main, int value, double delay) {
    co_await sleep(main, delay);
    co_return value* value;
}

Task<std::string> describe(MainThread& main) {
    int a = co_await slowSquare(main, 3, 1.0);
    int b = co_await slowSquare(main, 4, 2.0);
    co_return std::to_string(a) + "+" + std::to_string(b);
}

TEST_F(TaskTest, AwaitedTasksRunInOrderAndHandBackTheirResults) {
    std::string result;
    double finishedAt = 0;
    auto task = [&]() -> Task<> {
        result = co_await describe(main);
        finishedAt = now();
    };
    spawn(main, task());
    // The second delay starts when the first ends: 1000 + 1 + 2 = 1003. At 1002.5 the result must
    // still be empty, which it would not be if the two delays ran side by side and ended at 1002.
    runtime.advance(2.5);
    EXPECT_TRUE(result.empty());
    runtime.advance(0.5);
    EXPECT_EQ(result, "9+16");
    EXPECT_DOUBLE_EQ(finishedAt, 1003.0);
}

TEST_F(TaskTest, TaskWhoseResumptionCanNeverComeIsReleased) {
    // A handler dropped unfired, and a task still sleeping when the runtime
    // goes away: both frames must be destroyed rather than leak.
    bool droppedDestroyed = false, sleepingDestroyed = false, continued = false;
    auto dropped = [&]() -> Task<> {
        FrameWitness witness{&droppedDestroyed};
        // The handler dies with this lambda's parameter, so nothing is left that could resume the
        // task.
        co_await completion(main, [](std::function<void()>) {});
        continued = true;
    };
    // Takes its main thread as a parameter because it sleeps on the other runtime, which goes away
    // at the end of the block below.
    auto sleeping = [&](MainThread& m) -> Task<> {
        FrameWitness witness{&sleepingDestroyed};
        co_await sleep(m, 3600);
        continued = true;
    };
    {
        ManualRuntime other;
        spawn(main, dropped());
        spawn(other.mainThread(), sleeping(other.mainThread()));
        other.runUntilIdle();
        runtime.runUntilIdle();
        EXPECT_TRUE(droppedDestroyed);
        EXPECT_FALSE(sleepingDestroyed);
    }
    EXPECT_TRUE(sleepingDestroyed);
    EXPECT_FALSE(continued);
}

}  // namespace
}  // namespace velmora::platform

/*
 * Runs closures handed over by any thread on one thread, with a single mutex guarding the queue,
 * the timers and the quit flag. Posting work or adding a timer stores it and wakes run(), which
 * takes posted closures first and turns to the earliest timer once that queue is empty. The mutex
 * is released around each closure, so work may post, cancel or quit without deadlock.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "Velmora/platform/executor.h"

namespace velmora::serve {

// The main thread of a command-line tool: a plain queue of posted closures and
// timers, drained by run() on the thread that created it until quit().
class QueueMainThread final : public platform::MainThread {
public:
    QueueMainThread() : owner_(std::this_thread::get_id()) {}

    void post(platform::Closure work) override {
        {
            std::lock_guard lock(mutex_);
            posted_.push_back(std::move(work));
        }
        wake_.notify_one();
    }

    platform::TimerId after(double seconds, platform::Closure work) override {
        return addTimer(seconds, 0, std::move(work));
    }

    platform::TimerId every(double interval, platform::Closure work) override {
        return addTimer(interval, interval, std::move(work));
    }

    // The map is ordered by deadline, so the id has to be searched for. An unknown id, or a
    // one-shot already taken out to run, changes nothing.
    void cancel(platform::TimerId timer) override {
        std::lock_guard lock(mutex_);
        for (auto it = timers_.begin(); it != timers_.end(); ++it) {
            if (it->second.id == timer) {
                timers_.erase(it);
                break;
            }
        }
    }

    bool isCurrent() const override { return std::this_thread::get_id() == owner_; }

    // Any thread: makes run() return after the closure it is running.
    void quit() {
        {
            std::lock_guard lock(mutex_);
            quitting_ = true;
        }
        wake_.notify_one();
    }

    void run() {
        std::unique_lock lock(mutex_);
        while (!quitting_) {
            if (!posted_.empty()) {
                platform::Closure work = std::move(posted_.front());
                posted_.pop_front();
                lock.unlock();
                work();
                lock.lock();
                continue;
            }
            if (!timers_.empty() && timers_.begin()->first <= Clock::now()) {
                auto node = timers_.extract(timers_.begin());
                Timer timer = std::move(node.mapped());
                if (timer.interval > Duration::zero()) {
                    // Missed deadlines are skipped rather than replayed.
                    auto next = node.key() + timer.interval;
                    while (next <= Clock::now()) next += timer.interval;
                    // Copied and queued again before it runs, so that its own work can cancel it
                    // by id. A 1-second timer due at 10.0 and reached at 12.4 is next due at 13.0.
                    timers_.emplace(next, timer);
                }
                lock.unlock();
                timer.work();
                lock.lock();
                continue;
            }
            if (timers_.empty()) {
                // Only a new closure, a new timer or quit() can give the loop something to do; a
                // spurious wake merely repeats the tests.
                wake_.wait(lock);
            } else {
                wake_.wait_until(lock, timers_.begin()->first);
            }
        }
        // Cleared so that run() can be called again. Closures still queued stay for that call.
        quitting_ = false;
    }

private:
    using Clock = std::chrono::steady_clock;
    using Duration = Clock::duration;

    // An interval of zero marks a one-shot.
    struct Timer {
        platform::TimerId id;
        Duration interval;
        platform::Closure work;
    };

    platform::TimerId addTimer(double delay, double interval, platform::Closure work) {
        auto toDuration = [](double seconds) {
            return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
        };
        std::lock_guard lock(mutex_);
        platform::TimerId id = nextTimer_++;
        timers_.emplace(Clock::now() + toDuration(delay), Timer{id, toDuration(interval), std::move(work)});
        // The new deadline may be earlier than the one run() is sleeping towards.
        wake_.notify_one();
        return id;
    }

    std::thread::id owner_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<platform::Closure> posted_;
    // Keyed by deadline, so begin() is due first; several timers may share one deadline.
    std::multimap<Clock::time_point, Timer> timers_;
    platform::TimerId nextTimer_ = 1;
    bool quitting_ = false;
};

}  // namespace velmora::serve

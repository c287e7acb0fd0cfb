#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "Velmora/platform/executor.h"

namespace velmora::testing {

// A main thread that only queues what is posted; the test runs the queue
// itself, so it sees exactly what reached the main thread and when.
class PostingMainThread final : public platform::MainThread {
public:
    void post(platform::Closure work) override {
        {
            std::lock_guard lock(mutex_);
            posted_.push_back(std::move(work));
        }
        wake_.notify_all();
    }
    platform::TimerId after(double, platform::Closure) override {
        ADD_FAILURE() << "the server sets no timers on the main thread";
        return 0;
    }
    platform::TimerId every(double, platform::Closure) override {
        ADD_FAILURE() << "the server sets no timers on the main thread";
        return 0;
    }
    void cancel(platform::TimerId) override {}
    bool isCurrent() const override { return std::this_thread::get_id() == owner_; }

    // Runs posted closures until `done` holds or `seconds` have passed.
    bool runUntil(const std::function<bool()>& done, double seconds = 5) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        std::unique_lock lock(mutex_);
        while (!done()) {
            if (posted_.empty()) {
                if (wake_.wait_until(lock, deadline) == std::cv_status::timeout && posted_.empty()) {
                    return done();
                }
                continue;
            }
            platform::Closure work = std::move(posted_.front());
            posted_.pop_front();
            lock.unlock();
            work();
            lock.lock();
        }
        return true;
    }

    // Runs what has been posted so far.
    void drain() {
        std::deque<platform::Closure> due;
        {
            std::lock_guard lock(mutex_);
            due.swap(posted_);
        }
        for (auto& work : due) work();
    }

    std::size_t pending() {
        std::lock_guard lock(mutex_);
        return posted_.size();
    }

private:
    std::thread::id owner_ = std::this_thread::get_id();
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<platform::Closure> posted_;
};

}  // namespace velmora::testing

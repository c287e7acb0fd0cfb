/*
 * Runs closures one at a time on a single worker thread, in order of due time. Submitting files a
 * closure in a map under the mutex and wakes the worker, which takes out the earliest one once it
 * is due and runs it unlocked. The queue object and the worker share ownership of that state.
 * Destroying the queue lets work that is already due run and drops the rest.
 */
#include "Velmora/platform/thread_serial_queue.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace velmora::platform {

using SteadyClock = std::chrono::steady_clock;

struct ThreadSerialQueue::State {
    // The sequence breaks ties: of two closures due at the same instant, number 4 runs before
    // number 5. It also makes each key unique, so emplace does not discard a closure.
    struct Key {
        SteadyClock::time_point due;
        std::uint64_t sequence;
        bool operator<(const Key& other) const {
            return due != other.due ? due < other.due : sequence < other.sequence;
        }
    };

    std::string label;
    QualityOfService qos;
    std::mutex mutex;
    std::condition_variable wake;
    std::map<Key, Closure> agenda;
    std::uint64_t nextSequence = 0;
    bool stopping = false;
    SteadyClock::time_point stopTime;
    std::thread::id workerId;
    std::atomic<int> nice{0};
    std::thread worker;

    void submit(SteadyClock::time_point due, Closure work) {
        {
            std::lock_guard lock(mutex);
            agenda.emplace(Key{due, nextSequence++}, std::move(work));
        }
        wake.notify_one();
    }

    void run();
};

namespace {

int niceFor(QualityOfService qos) {
    switch (qos) {
        case QualityOfService::utility:
            return 4;
        case QualityOfService::background:
            return 10;
        default:
            // Raising a thread above the default priority needs privileges
            // a desktop application does not have.
            return 0;
    }
}

}  // namespace

void ThreadSerialQueue::State::run() {
    // Linux limits a thread name to 16 bytes including the terminator and refuses a longer one.
    pthread_setname_np(pthread_self(), label.substr(0, 15).c_str());
    if (int wanted = niceFor(qos); wanted != 0) {
        // On Linux the nice value is per thread when addressed by thread id.
        if (setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), wanted) == 0) nice = wanted;
    }

    std::unique_lock lock(mutex);
    // After each wake, even a spurious one, the loop looks at the front of the agenda again, so a
    // newly submitted earlier item replaces the one being waited for.
    for (;;) {
        auto now = SteadyClock::now();
        if (stopping) {
            // Run what was due when shutdown began; drop what was not.
            if (agenda.empty() || stopTime < agenda.begin()->first.due) break;
        } else if (agenda.empty()) {
            wake.wait(lock);
            continue;
        } else if (now < agenda.begin()->first.due) {
            wake.wait_until(lock, agenda.begin()->first.due);
            continue;
        }
        // Extracting moves the node out without copying the closure, which can then run unlocked
        // and submit more work itself.
        auto item = agenda.extract(agenda.begin());
        lock.unlock();
        item.mapped()();
        // Destroy the closure (and what it captured) outside the lock.
        item = {};
        lock.lock();
    }
    agenda.clear();
}

ThreadSerialQueue::ThreadSerialQueue(std::string label, QualityOfService qos)
    : state_(std::make_shared<State>()) {
    state_->label = std::move(label);
    state_->qos = qos;
    // The worker keeps the state alive, so it can outlive this object when the
    // queue is released from one of its own items.
    std::unique_lock lock(state_->mutex);
    // The worker needs this lock before it can take an item, so workerId is set by the time an
    // item calls isCurrent() or sync().
    state_->worker = std::thread([state = state_] { state->run(); });
    state_->workerId = state_->worker.get_id();
}

ThreadSerialQueue::~ThreadSerialQueue() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        state_->stopTime = SteadyClock::now();
    }
    state_->wake.notify_one();
    // A thread cannot join itself. Once detached, the worker finishes the current item and
    // whatever else is due, using its own reference to the state.
    if (std::this_thread::get_id() == state_->workerId) {
        state_->worker.detach();
    } else {
        state_->worker.join();
    }
}

const std::string& ThreadSerialQueue::label() const {
    return state_->label;
}

QualityOfService ThreadSerialQueue::qualityOfService() const {
    return state_->qos;
}

void ThreadSerialQueue::async(Closure work) {
    state_->submit(SteadyClock::now(), std::move(work));
}

void ThreadSerialQueue::asyncAfter(double seconds, Closure work) {
    auto now = SteadyClock::now();
    if (!(seconds > 0)) {  // also catches NaN
        state_->submit(now, std::move(work));
        return;
    }
    // Clamp absurd delays so the time point cannot overflow.
    constexpr double maxSeconds = 100.0 * 365 * 24 * 3600;
    // The limit is 3,153,600,000 s, about 3.2e18 ns, which fits a signed 64-bit nanosecond count
    // (up to about 9.2e18).
    auto delay = std::chrono::duration_cast<SteadyClock::duration>(
        std::chrono::duration<double>(std::min(seconds, maxSeconds)));
    state_->submit(now + delay, std::move(work));
}

void ThreadSerialQueue::sync(const Closure& work) {
    // Waiting here for an item queued behind the running one would deadlock, so the work runs at
    // once, ahead of anything queued.
    if (isCurrent()) {
        work();
        return;
    }
    std::mutex doneMutex;
    std::condition_variable doneSignal;
    bool done = false;
    std::exception_ptr failure;
    async([&] {
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        // Notifying under the lock keeps the waiter from returning, and destroying these locals,
        // while notify_one still uses them.
        std::lock_guard lock(doneMutex);
        done = true;
        doneSignal.notify_one();
    });
    std::unique_lock lock(doneMutex);
    doneSignal.wait(lock, [&] { return done; });
    if (failure) std::rethrow_exception(failure);
}

bool ThreadSerialQueue::isCurrent() const {
    return std::this_thread::get_id() == state_->workerId;
}

// Reads 0 until the worker has lowered its priority, and also when setpriority fails.
int ThreadSerialQueue::niceValue() const {
    return state_->nice;
}

}  // namespace velmora::platform

/*
 * Runs main-thread posts, timers and serial queues on simulated time from one ordered map, the
 * agenda. Each submission gets a due time and a sequence number; runThrough takes out the
 * earliest, moves the clock to its due time and calls it. The `running` stack tells whose work is
 * on top, which is how the main thread and the queues answer isCurrent. Closures run and die
 * outside the mutex, because either can call back into the agenda. Queues own the agenda and
 * waiting closures may own queues, so the runtime's destructor clears the agenda to break such
 * cycles.
 */
#include "tests/support/manual_runtime.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace velmora::platform {

// Only the gap between the clocks is stored: uptime 1000 and wall clock 1,700,000,000 give
// 1,699,999,000, so after 5 more seconds wallClock() returns 1,700,000,005.
ManualClock::ManualClock(double uptime, double wallClock)
    : uptime_(uptime), wallOffset_(wallClock - uptime) {}

double ManualClock::uptime() const {
    return uptime_;
}

double ManualClock::wallClock() const {
    return uptime_ + wallOffset_;
}

void ManualClock::setUptime(double uptime) {
    if (uptime > uptime_) uptime_ = uptime;
}

void ManualClock::advance(double seconds) {
    if (seconds > 0) uptime_ = uptime_ + seconds;
}

void ManualClock::setWallClock(double wallClock) {
    wallOffset_ = wallClock - uptime_;
}

namespace {

// Identifies a queue by its address. Agenda entries share ownership of it, so the label and the
// unique address outlast the queue while its work is waiting.
struct QueueIdentity {
    std::string label;
};

// A repeating timer fires at start + n * interval, like the real one.
struct TimerInfo {
    bool repeating;
    double start;
    double interval;
    // The n of the firing now on the agenda, starting at 1.
    std::uint64_t period;
    std::shared_ptr<Closure> work;
};

// Items due within this margin of the target count as due, so that a timer
// at start + 60 * (1/60) fires within advance(1.0) despite rounding.
constexpr double dueMargin = 1e-9;
// The most items one runThrough call may run before it throws instead of looping on.
constexpr std::size_t runawayLimit = 1'000'000;

}  // namespace

class ManualAgenda final : public MainThread {
public:
    struct Key {
        double due;
        std::uint64_t sequence;
        bool operator<(const Key& other) const {
            // The sequence breaks ties, so items with equal due times run in the order they were
            // submitted.
            return due != other.due ? due < other.due : sequence < other.sequence;
        }
    };
    struct Entry {
        Closure work;
        std::shared_ptr<const QueueIdentity> owner;  // null: the main thread
        // 0 marks ordinary work, so timer ids start at 1. A timer's entry has no closure of its
        // own; it is looked up by this id when the entry fires.
        TimerId timer = 0;
    };

    explicit ManualAgenda(double uptime) : clock(uptime), testThread(std::this_thread::get_id()) {}

    // MainThread
    void post(Closure work) override {
        std::lock_guard lock(mutex);
        insertLocked(clock.uptime(), Entry{std::move(work), nullptr, 0});
    }
    TimerId after(double seconds, Closure work) override {
        // Negative values and NaN both become 0: the timer is due at once but still waits for the
        // agenda to run.
        return addTimer(false, std::max(0.0, seconds > 0 ? seconds : 0.0), std::move(work));
    }
    TimerId every(double interval, Closure work) override {
        // Written as a negation so that NaN is raised to the minimum too. With an interval of 0
        // the timer would fall due at the same moment again and again until the runaway limit.
        if (!(interval >= 1e-4)) interval = 1e-4;
        return addTimer(true, interval, std::move(work));
    }
    void cancel(TimerId timer) override {
        // Declared before the lock so that it is destroyed after the lock is released: dropping
        // the closure may release a queue, whose destructor locks this mutex.
        std::shared_ptr<Closure> work;
        std::lock_guard lock(mutex);
        auto found = timers.find(timer);
        if (found == timers.end()) return;
        work = std::move(found->second.work);
        timers.erase(found);
        // Timer entries carry no closure, so erasing them under the lock is safe.
        std::erase_if(entries, [timer](const auto& item) { return item.second.timer == timer; });
    }
    bool isCurrent() const override {
        // The thread is checked first because `running` is read without the lock and belongs to
        // the test's thread. An empty stack means the test's own code, which counts as the main
        // thread; a null on top means main-thread work.
        return std::this_thread::get_id() == testThread && (running.empty() || running.back() == nullptr);
    }

    void submit(double delay, std::shared_ptr<const QueueIdentity> owner, Closure work) {
        std::lock_guard lock(mutex);
        insertLocked(clock.uptime() + (delay > 0 ? delay : 0.0), Entry{std::move(work), std::move(owner), 0});
    }

    bool isRunning(const QueueIdentity* owner) const {
        return std::this_thread::get_id() == testThread && !running.empty() && running.back() == owner;
    }

    void dropFuture(const QueueIdentity* owner) {
        std::vector<Entry> dropped;  // destroyed after the lock is released
        std::lock_guard lock(mutex);
        double now = clock.uptime();
        for (auto it = entries.begin(); it != entries.end();) {
            // Items within the margin count as due and stay, matching what runThrough would run at
            // this moment.
            if (it->second.owner.get() == owner && it->first.due > now + dueMargin) {
                dropped.push_back(std::move(it->second));
                it = entries.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Runs one queue's items that are due now, then `work`, as that queue.
    void runQueueNow(const std::shared_ptr<const QueueIdentity>& owner, const Closure& work) {
        for (;;) {
            std::optional<Entry> next;
            {
                std::lock_guard lock(mutex);
                double now = clock.uptime();
                // The scan starts afresh for each item, since running one may add or remove
                // entries. Other owners' items are passed over and keep their places, and the
                // clock does not move.
                for (auto it = entries.begin(); it != entries.end() && it->first.due <= now + dueMargin;
                     ++it) {
                    if (it->second.owner == owner) {
                        next = std::move(it->second);
                        entries.erase(it);
                        break;
                    }
                }
            }
            if (!next) break;
            runAs(next->owner.get(), next->work);
        }
        runAs(owner.get(), work);
    }

    std::size_t runThrough(double target) {
        std::size_t ran = 0;
        for (;;) {
            Entry entry;
            {
                std::lock_guard lock(mutex);
                if (entries.empty() || entries.begin()->first.due > target + dueMargin) break;
                auto node = entries.extract(entries.begin());
                // Work sees its own due time as now: in an advance from 1000 to 1002, an item due
                // at 1000.5 that calls after(1) sets a timer for 1001.5, which still fires in the
                // same call.
                clock.setUptime(node.key().due);
                entry = std::move(node.mapped());
                if (entry.timer != 0) entry.work = fireTimerLocked(entry.timer);
            }
            // The count spans the whole call, and the item that exceeds the limit has already left
            // the agenda when this throws.
            if (++ran > runawayLimit) {
                throw std::runtime_error("ManualRuntime: work keeps scheduling itself for the same moment");
            }
            if (entry.work) runAs(entry.owner.get(), entry.work);
        }
        std::lock_guard lock(mutex);
        // Covers the time left after the last item. If that item lay within the margin beyond the
        // target, the clock keeps the slightly later value.
        clock.setUptime(target);
        return ran;
    }

    // Dropping closures may release tasks and queues that add or remove work
    // in turn: repeat until nothing is left, never under the lock.
    void clear() {
        for (;;) {
            std::map<Key, Entry> dropped;
            std::map<TimerId, TimerInfo> droppedTimers;
            {
                std::lock_guard lock(mutex);
                // The swap empties the members under the lock; the closures die at the end of the
                // pass, when the inner block has released it.
                dropped.swap(entries);
                droppedTimers.swap(timers);
            }
            if (dropped.empty() && droppedTimers.empty()) break;
        }
    }

    ManualClock clock;
    std::thread::id testThread;
    mutable std::mutex mutex;
    std::map<Key, Entry> entries;
    std::map<TimerId, TimerInfo> timers;
    std::uint64_t nextSequence = 0;
    TimerId nextTimer = 1;
    std::vector<const QueueIdentity*> running;
    std::vector<std::weak_ptr<ManualQueue>> made;

private:
    void insertLocked(double due, Entry entry) {
        // The caller holds the mutex. The rising sequence makes each key unique, so emplace cannot
        // turn an entry away.
        entries.emplace(Key{due, nextSequence++}, std::move(entry));
    }

    TimerId addTimer(bool repeating, double delay, Closure work) {
        std::lock_guard lock(mutex);
        TimerId id = nextTimer++;
        double start = clock.uptime();
        timers.emplace(id, TimerInfo{repeating, start, delay, 1, std::make_shared<Closure>(std::move(work))});
        insertLocked(start + delay, Entry{nullptr, nullptr, id});
        return id;
    }

    // Returns the closure to run for a timer's firing and schedules the next one.
    Closure fireTimerLocked(TimerId id) {
        auto found = timers.find(id);
        if (found == timers.end()) return nullptr;
        auto work = found->second.work;
        if (found->second.repeating) {
            auto& info = found->second;
            ++info.period;
            // Counting from the start keeps rounding errors from adding up: start 1000 and
            // interval 0.5 give 1000.5, 1001 and 1001.5. The next entry goes in before the closure
            // runs, so a closure that cancels its own timer removes it.
            insertLocked(info.start + static_cast<double>(info.period) * info.interval,
                         Entry{nullptr, nullptr, id});
        } else {
            timers.erase(found);
        }
        // The captured pointer keeps the closure alive while it runs, even if it cancels its own
        // timer.
        return [work] { (*work)(); };
    }

    void runAs(const QueueIdentity* owner, const Closure& work) {
        running.push_back(owner);
        // Popping in a destructor restores the stack even when the work throws.
        struct Pop {
            std::vector<const QueueIdentity*>& running;
            ~Pop() { running.pop_back(); }
        } pop{running};
        work();
    }
};

// The identity copies the label before label_ moves from it. Members are initialized in the order
// the class declares them, so identity_ has to stay declared ahead of label_.
ManualQueue::ManualQueue(std::shared_ptr<ManualAgenda> agenda, std::string label, QualityOfService qos)
    : agenda_(std::move(agenda)),
      identity_(std::make_shared<QueueIdentity>(QueueIdentity{label})),
      label_(std::move(label)),
      qos_(qos) {}

ManualQueue::~ManualQueue() {
    agenda_->dropFuture(static_cast<const QueueIdentity*>(identity_.get()));
}

void ManualQueue::async(Closure work) {
    agenda_->submit(0, std::static_pointer_cast<const QueueIdentity>(identity_), std::move(work));
}

void ManualQueue::asyncAfter(double seconds, Closure work) {
    agenda_->submit(seconds, std::static_pointer_cast<const QueueIdentity>(identity_), std::move(work));
}

void ManualQueue::sync(const Closure& work) {
    // Inside this queue's own work, the closure runs inline, ahead of anything else that is due;
    // draining here would start the next items in the middle of the current one.
    if (isCurrent()) {
        work();
        return;
    }
    agenda_->runQueueNow(std::static_pointer_cast<const QueueIdentity>(identity_), work);
}

bool ManualQueue::isCurrent() const {
    return agenda_->isRunning(static_cast<const QueueIdentity*>(identity_.get()));
}

ManualRuntime::ManualRuntime(double uptime) : agenda_(std::make_shared<ManualAgenda>(uptime)) {}

ManualRuntime::~ManualRuntime() {
    agenda_->clear();
}

MainThread& ManualRuntime::mainThread() {
    return *agenda_;
}

ManualClock& ManualRuntime::clock() {
    return agenda_->clock;
}

std::shared_ptr<SerialQueue> ManualRuntime::makeQueue(std::string label, QualityOfService qos) {
    auto made = std::make_shared<ManualQueue>(agenda_, std::move(label), qos);
    std::lock_guard lock(agenda_->mutex);
    // A weak reference, so the list does not keep a queue alive; queues() skips those that are
    // gone.
    agenda_->made.push_back(made);
    return made;
}

std::size_t ManualRuntime::advance(double seconds) {
    double target = agenda_->clock.uptime() + (seconds > 0 ? seconds : 0.0);
    return agenda_->runThrough(target);
}

std::size_t ManualRuntime::runUntilIdle() {
    return agenda_->runThrough(agenda_->clock.uptime());
}

std::size_t ManualRuntime::pendingCount() const {
    std::lock_guard lock(agenda_->mutex);
    return agenda_->entries.size();
}

std::size_t ManualRuntime::dueCount() const {
    std::lock_guard lock(agenda_->mutex);
    // The margin is the one runThrough uses, so an item counted here is one that runUntilIdle
    // would run.
    double now = agenda_->clock.uptime();
    return static_cast<std::size_t>(
        std::count_if(agenda_->entries.begin(), agenda_->entries.end(),
                      [&](const auto& item) { return item.first.due <= now + dueMargin; }));
}

std::optional<double> ManualRuntime::nextDueTime() const {
    std::lock_guard lock(agenda_->mutex);
    if (agenda_->entries.empty()) return std::nullopt;
    return agenda_->entries.begin()->first.due;
}

std::vector<PendingItem> ManualRuntime::pending() const {
    std::lock_guard lock(agenda_->mutex);
    std::vector<PendingItem> items;
    for (const auto& [key, entry] : agenda_->entries) {
        items.push_back({key.due, entry.owner ? entry.owner->label : "main", entry.timer != 0});
    }
    return items;
}

std::vector<std::shared_ptr<ManualQueue>> ManualRuntime::queues() const {
    std::lock_guard lock(agenda_->mutex);
    std::vector<std::shared_ptr<ManualQueue>> alive;
    for (const auto& weak : agenda_->made) {
        if (auto queue = weak.lock()) alive.push_back(std::move(queue));
    }
    return alive;
}

std::shared_ptr<ManualQueue> ManualRuntime::queue(const std::string& label) const {
    // The list is in creation order, so when queues share a label the oldest one still alive is
    // returned.
    for (auto& queue : queues()) {
        if (queue->label() == label) return queue;
    }
    return nullptr;
}

}  // namespace velmora::platform

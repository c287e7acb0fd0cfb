#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Velmora/platform/executor.h"

namespace velmora::platform {

// A clock that moves only when told to. The wall clock moves along with the
// uptime; setting it changes only its offset.
class ManualClock final : public Clock {
public:
    explicit ManualClock(double uptime = 1000.0, double wallClock = 1'700'000'000.0);

    double uptime() const override;
    double wallClock() const override;

    // Uptime never goes backwards; an earlier value is ignored.
    void setUptime(double uptime);
    void advance(double seconds);
    void setWallClock(double wallClock);

private:
    std::atomic<double> uptime_;
    std::atomic<double> wallOffset_;
};

class ManualAgenda;

// A serial queue whose items wait in the manual runtime's agenda.
class ManualQueue final : public SerialQueue {
public:
    ManualQueue(std::shared_ptr<ManualAgenda> agenda, std::string label, QualityOfService qos);
    // Like a real queue: what is already due still runs, delayed work is dropped.
    ~ManualQueue() override;

    const std::string& label() const override { return label_; }
    QualityOfService qualityOfService() const override { return qos_; }
    void async(Closure work) override;
    void asyncAfter(double seconds, Closure work) override;
    // Runs this queue's items that are already due, then `work`, right away.
    void sync(const Closure& work) override;
    bool isCurrent() const override;

private:
    std::shared_ptr<ManualAgenda> agenda_;
    std::shared_ptr<const void> identity_;
    std::string label_;
    QualityOfService qos_;
};

// One entry of the agenda, for assertions and failure messages.
struct PendingItem {
    double due;
    std::string where;  // "main" or the queue's label
    bool timer;
};

// A deterministic runtime for tests. The main thread, its timers, every queue
// made here and the task resumptions (which are posts) share one agenda,
// ordered by due time and then by submission. Nothing runs until the test
// calls advance() or runUntilIdle(); everything then runs on the test's
// thread, with the clock set to each item's due time while it runs. post() is
// safe from other threads (completion handlers); the rest belongs to the
// test's thread.
class ManualRuntime final : public Runtime {
public:
    explicit ManualRuntime(double uptime = 1000.0);
    ~ManualRuntime() override;

    MainThread& mainThread() override;
    ManualClock& clock() override;
    std::shared_ptr<SerialQueue> makeQueue(std::string label, QualityOfService qos) override;

    // Runs, in order, everything due up to now + seconds (work added while
    // running joins in) and leaves the clock at now + seconds. Returns how
    // many items ran.
    std::size_t advance(double seconds);
    // Runs everything due now, including what that work posts for now.
    std::size_t runUntilIdle();

    std::size_t pendingCount() const;
    std::size_t dueCount() const;  // pending items due now
    std::optional<double> nextDueTime() const;
    std::vector<PendingItem> pending() const;

    // The queues made so far that are still alive, in creation order.
    std::vector<std::shared_ptr<ManualQueue>> queues() const;
    std::shared_ptr<ManualQueue> queue(const std::string& label) const;

private:
    std::shared_ptr<ManualAgenda> agenda_;
};

}  // namespace velmora::platform

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Velmora/platform/clock.h"

namespace velmora::platform {

using Closure = std::function<void()>;

enum class QualityOfService { userInteractive, userInitiated, standard, utility, background };

const char* toString(QualityOfService qos);

// A serial queue: closures run one at a time, in the order they were
// submitted, on one worker thread named after the label. Destroying the queue
// runs what is already due, drops delayed work and joins the worker.
class SerialQueue {
public:
    virtual ~SerialQueue() = default;

    virtual const std::string& label() const = 0;
    virtual QualityOfService qualityOfService() const = 0;

    // Any thread. FIFO with everything else submitted to the queue.
    virtual void async(Closure work) = 0;
    // Any thread. Runs `work` no earlier than `seconds` from now; items that
    // become due at the same time keep their submission order.
    virtual void asyncAfter(double seconds, Closure work) = 0;
    // Any thread but the queue's own: runs `work` on the queue after everything
    // submitted before it and returns when it has finished. Called on the
    // queue itself it runs `work` inline rather than deadlocking.
    virtual void sync(const Closure& work) = 0;
    // True while the calling code runs on this queue.
    virtual bool isCurrent() const = 0;
};

using TimerId = std::uint64_t;

// The main thread: the one thread that owns all user-interface state. Work
// reaches it from other threads only through `post`.
class MainThread {
public:
    virtual ~MainThread() = default;

    // Any thread. Runs `work` on the main thread, in posting order.
    virtual void post(Closure work) = 0;
    // Main thread. One-shot timer; returns an id for `cancel`.
    virtual TimerId after(double seconds, Closure work) = 0;
    // Main thread. Repeating timer with a precise interval (microsecond
    // deadlines on the monotonic clock). Missed deadlines are skipped, not
    // replayed, so a stalled loop does not fire a burst afterwards.
    virtual TimerId every(double interval, Closure work) = 0;
    // Main thread. Cancelling an unknown or finished timer does nothing.
    virtual void cancel(TimerId timer) = 0;
    // True on the main thread.
    virtual bool isCurrent() const = 0;
};

// Everything a subsystem needs to run code at the right time and place. The
// production runtime runs on the GLib main context; tests use a manual one.
class Runtime {
public:
    virtual ~Runtime() = default;
    virtual MainThread& mainThread() = 0;
    virtual Clock& clock() = 0;
    virtual std::shared_ptr<SerialQueue> makeQueue(std::string label, QualityOfService qos) = 0;
};

}  // namespace velmora::platform

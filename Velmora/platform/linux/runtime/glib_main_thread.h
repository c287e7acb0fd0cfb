#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Velmora/platform/executor.h"

// Forward declarations keep GLib out of the includers of this header.
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _GSource GSource;

namespace velmora::platform {

// The main thread on a GLib main context (the GTK main loop uses the default
// one). It must be created on the thread that iterates the context.
//
// Posted closures go through one FIFO and one wake-up source, so they keep
// their posting order across threads and also run in nested iterations of
// the context (modal loops, drags). Timers are timerfds on CLOCK_MONOTONIC
// with absolute nanosecond deadlines start + n * interval: a 1/60 s timer
// averages exactly 1/60 s instead of GLib's whole milliseconds.
class GLibMainThread final : public MainThread {
public:
    explicit GLibMainThread(GMainContext* context = nullptr);
    ~GLibMainThread() override;

    GLibMainThread(const GLibMainThread&) = delete;
    GLibMainThread& operator=(const GLibMainThread&) = delete;

    void post(Closure work) override;
    TimerId after(double seconds, Closure work) override;
    TimerId every(double interval, Closure work) override;
    void cancel(TimerId timer) override;
    bool isCurrent() const override;

    GMainContext* context() const { return context_; }

    // Runs the context until quit() (any thread). Calls nest; quit() ends the
    // innermost one.
    void run();
    void quit();
    // Iterates the context until `done` answers true or `timeoutSeconds` have
    // passed; returns what `done` answered last. For tools and tests.
    bool runUntil(const std::function<bool()>& done, double timeoutSeconds);

    struct Timer;

private:
    friend struct WakeSource;
    void drainPosted();
    TimerId addTimer(double firstDelay, double interval, bool repeating, Closure work);
    void forgetTimer(TimerId id);

    GMainContext* context_;
    std::thread::id owner_;
    GSource* wakeSource_ = nullptr;

    std::mutex postedMutex_;
    std::deque<Closure> posted_;

    std::mutex timersMutex_;
    std::map<TimerId, GSource*> timers_;
    std::atomic<TimerId> nextTimer_{1};

    std::vector<GMainLoop*> loops_;
    std::mutex loopsMutex_;
};

}  // namespace velmora::platform

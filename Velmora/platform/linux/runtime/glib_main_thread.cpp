#include "Velmora/platform/linux/runtime/glib_main_thread.h"

#include <glib-unix.h>
#include <glib.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace velmora::platform {
namespace {

std::int64_t monotonicNanoseconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Seconds to nanoseconds for delays, with NaN and negative delays meaning
// "now" and absurd ones capped at a century so the sum cannot overflow.
std::int64_t delayNanoseconds(double seconds) {
    if (!(seconds > 0)) return 0;
    constexpr double century = 100.0 * 365 * 24 * 3600;
    return std::llround(std::min(seconds, century) * 1e9);
}

}  // namespace

struct WakeSource {
    GSource base;
    GLibMainThread* owner;

    static gboolean dispatch(GSource* source, GSourceFunc, gpointer) {
        reinterpret_cast<WakeSource*>(source)->owner->drainPosted();
        return G_SOURCE_CONTINUE;
    }
};

struct GLibMainThread::Timer {
    GLibMainThread* owner = nullptr;
    TimerId id = 0;
    int fd = -1;
    bool repeating = false;
    std::int64_t startNs = 0;
    double interval = 0;
    std::uint64_t period = 0;
    Closure work;

    ~Timer() {
        if (fd >= 0) close(fd);
    }

    void arm(std::int64_t deadlineNs) const {
        itimerspec spec{};
        // A zero value would disarm the timer; the monotonic clock is never 0.
        deadlineNs = std::max<std::int64_t>(deadlineNs, 1);
        spec.it_value.tv_sec = deadlineNs / 1'000'000'000;
        spec.it_value.tv_nsec = deadlineNs % 1'000'000'000;
        timerfd_settime(fd, TFD_TIMER_ABSTIME, &spec, nullptr);
    }

    // Deadlines are computed from the start each time rather than accumulated,
    // so rounding never drifts the cadence.
    std::int64_t deadline(std::uint64_t n) const {
        return startNs + std::llround(static_cast<double>(n) * interval * 1e9);
    }

    static gboolean fired(gint fd, GIOCondition, gpointer data);
};

namespace {

using TimerHandle = std::shared_ptr<GLibMainThread::Timer>;

GSourceFuncs wakeFuncs = {nullptr, nullptr, WakeSource::dispatch, nullptr, nullptr, nullptr};

}  // namespace

GLibMainThread::GLibMainThread(GMainContext* context)
    : context_(context ? context : g_main_context_default()), owner_(std::this_thread::get_id()) {
    g_main_context_ref(context_);
    wakeSource_ = g_source_new(&wakeFuncs, sizeof(WakeSource));
    reinterpret_cast<WakeSource*>(wakeSource_)->owner = this;
    g_source_set_name(wakeSource_, "velmora.main.post");
    // Posted work keeps running while a posted closure spins a nested loop;
    // items are taken one at a time, so order holds across the nesting.
    g_source_set_can_recurse(wakeSource_, TRUE);
    g_source_attach(wakeSource_, context_);
}

GLibMainThread::~GLibMainThread() {
    // Dropping queued work and timers releases what their closures hold,
    // which may post or cancel in turn: repeat until nothing is left, and
    // never hold a lock while closures are destroyed.
    for (;;) {
        std::vector<GSource*> sources;
        std::deque<Closure> dropped;
        {
            std::lock_guard lock(timersMutex_);
            for (auto& [id, source] : timers_) sources.push_back(source);
            timers_.clear();
        }
        {
            std::lock_guard lock(postedMutex_);
            dropped.swap(posted_);
        }
        if (sources.empty() && dropped.empty()) break;
        for (GSource* source : sources) {
            g_source_destroy(source);
            g_source_unref(source);
        }
    }
    g_source_destroy(wakeSource_);
    g_source_unref(wakeSource_);
    g_main_context_unref(context_);
}

void GLibMainThread::post(Closure work) {
    std::lock_guard lock(postedMutex_);
    bool wasEmpty = posted_.empty();
    posted_.push_back(std::move(work));
    // Setting the ready time wakes the context when another thread owns it.
    if (wasEmpty) g_source_set_ready_time(wakeSource_, 0);
}

void GLibMainThread::drainPosted() {
    std::size_t budget;
    {
        std::lock_guard lock(postedMutex_);
        g_source_set_ready_time(wakeSource_, -1);
        budget = posted_.size();
    }
    // Only what was waiting when this turn began, so a closure that keeps
    // posting cannot starve the rest of the loop.
    while (budget-- > 0) {
        Closure work;
        {
            std::lock_guard lock(postedMutex_);
            if (posted_.empty()) break;
            work = std::move(posted_.front());
            posted_.pop_front();
        }
        work();
    }
    std::lock_guard lock(postedMutex_);
    if (!posted_.empty()) g_source_set_ready_time(wakeSource_, 0);
}

gboolean GLibMainThread::Timer::fired(gint fd, GIOCondition, gpointer data) {
    TimerHandle timer = *static_cast<TimerHandle*>(data);
    std::uint64_t expirations = 0;
    if (read(fd, &expirations, sizeof expirations) < 0 && errno == EAGAIN) {
        return G_SOURCE_CONTINUE;  // spurious wake-up
    }
    if (!timer->repeating) {
        timer->owner->forgetTimer(timer->id);
        timer->work();
        return G_SOURCE_REMOVE;
    }
    // Skip every period that has already passed: one call per wake-up, and
    // the next deadline is the first one still in the future.
    std::int64_t now = monotonicNanoseconds();
    auto periodNs = timer->interval * 1e9;
    auto next =
        static_cast<std::uint64_t>(std::floor(static_cast<double>(now - timer->startNs) / periodNs)) + 1;
    if (next <= timer->period) next = timer->period + 1;
    while (timer->deadline(next) <= now) ++next;
    timer->period = next;
    timer->arm(timer->deadline(next));
    timer->work();
    return G_SOURCE_CONTINUE;
}

TimerId GLibMainThread::addTimer(double firstDelay, double interval, bool repeating, Closure work) {
    int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "timerfd_create");
    auto timer = std::make_shared<Timer>();
    timer->owner = this;
    timer->id = nextTimer_++;
    timer->fd = fd;
    timer->repeating = repeating;
    timer->interval = interval;
    timer->work = std::move(work);
    timer->startNs = monotonicNanoseconds();
    timer->arm(timer->startNs + delayNanoseconds(firstDelay));
    if (repeating) timer->period = 1;

    GSource* source = g_unix_fd_source_new(fd, G_IO_IN);
    g_source_set_name(source, repeating ? "velmora.main.every" : "velmora.main.after");
    // The callback data is a shared handle so a timer that cancels itself
    // stays alive until its closure returns.
    g_source_set_callback(source, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(&Timer::fired)),
                          new TimerHandle(timer),
                          [](gpointer data) { delete static_cast<TimerHandle*>(data); });
    TimerId id = timer->id;
    {
        std::lock_guard lock(timersMutex_);
        timers_.emplace(id, source);  // keeps the reference from g_unix_fd_source_new
    }
    g_source_attach(source, context_);
    return id;
}

TimerId GLibMainThread::after(double seconds, Closure work) {
    return addTimer(seconds, 0, false, std::move(work));
}

TimerId GLibMainThread::every(double interval, Closure work) {
    // A zero or negative interval would spin; take the smallest sensible one.
    if (!(interval >= 1e-4)) interval = 1e-4;
    return addTimer(interval, interval, true, std::move(work));
}

void GLibMainThread::forgetTimer(TimerId id) {
    GSource* source = nullptr;
    {
        std::lock_guard lock(timersMutex_);
        auto found = timers_.find(id);
        if (found == timers_.end()) return;
        source = found->second;
        timers_.erase(found);
    }
    g_source_unref(source);
}

void GLibMainThread::cancel(TimerId timer) {
    GSource* source = nullptr;
    {
        std::lock_guard lock(timersMutex_);
        auto found = timers_.find(timer);
        if (found == timers_.end()) return;
        source = found->second;
        timers_.erase(found);
    }
    g_source_destroy(source);
    g_source_unref(source);
}

bool GLibMainThread::isCurrent() const {
    return std::this_thread::get_id() == owner_;
}

void GLibMainThread::run() {
    GMainLoop* loop = g_main_loop_new(context_, FALSE);
    {
        std::lock_guard lock(loopsMutex_);
        loops_.push_back(loop);
    }
    g_main_loop_run(loop);
    {
        std::lock_guard lock(loopsMutex_);
        std::erase(loops_, loop);
    }
    g_main_loop_unref(loop);
}

void GLibMainThread::quit() {
    std::lock_guard lock(loopsMutex_);
    if (!loops_.empty()) g_main_loop_quit(loops_.back());
}

bool GLibMainThread::runUntil(const std::function<bool()>& done, double timeoutSeconds) {
    std::int64_t deadline = monotonicNanoseconds() + delayNanoseconds(timeoutSeconds);
    // A timer of our own guarantees a wake-up at the deadline.
    TimerId guard = after(timeoutSeconds, [] {});
    bool finished = done();
    while (!finished && monotonicNanoseconds() < deadline) {
        g_main_context_iteration(context_, TRUE);
        finished = done();
    }
    cancel(guard);
    return finished;
}

}  // namespace velmora::platform

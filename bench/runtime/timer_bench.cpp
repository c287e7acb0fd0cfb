// The cadence of the main thread's repeating timer: 600 firings of the 1/60 s
// timer, reported as the mean and maximum interval between firings, beside
// GLib's own 16 ms timeout as a baseline.

#include <benchmark/benchmark.h>
#include <glib.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include "Velmora/platform/linux/runtime/glib_main_thread.h"

namespace {

// Counts the gaps between firings, so a run needs one timestamp more: 601.
constexpr int intervals = 600;

// The monotonic clock is not moved by changes to the wall-clock time. The seconds are widened to
// 64 bits before the multiplication so that the product fits.
std::int64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Needs at least two timestamps, since n is the number of gaps and divides the sum; measure()
// delivers 601. The "firings" counter therefore shows 600. A mean of 16.667 ms gives a rate of 60
// Hz.
void report(benchmark::State& state, const std::vector<std::int64_t>& firings) {
    double sum = 0, maximum = 0, minimum = 1e300;
    for (std::size_t i = 1; i < firings.size(); ++i) {
        double ms = static_cast<double>(firings[i] - firings[i - 1]) / 1e6;
        sum += ms;
        maximum = std::max(maximum, ms);
        minimum = std::min(minimum, ms);
    }
    auto n = static_cast<double>(firings.size() - 1);
    state.counters["firings"] = n;
    state.counters["mean_ms"] = sum / n;
    state.counters["max_ms"] = maximum;
    state.counters["min_ms"] = minimum;
    state.counters["rate_hz"] = 1000.0 / (sum / n);
}

// Runs `install` on a fresh context and iterates it until 601 firings (600
// intervals) have been recorded.
template <class Install>
std::vector<std::int64_t> measure(Install install) {
    GMainContext* context = g_main_context_new();
    std::vector<std::int64_t> firings;
    firings.reserve(intervals + 1);
    {
        // The inner block ends the life of the main thread object before the context is released
        // below. The uninstall step also has to run inside it, because it may hold a reference to
        // that object.
        velmora::platform::GLibMainThread main(context);
        auto fired = [&] { firings.push_back(nowNs()); };
        // install() starts the timer and returns the function that stops it. The loop blocks in
        // each iteration until a source is due, so it does not spin between firings.
        auto uninstall = install(main, context, fired);
        while (firings.size() < intervals + 1) g_main_context_iteration(context, TRUE);
        uninstall();
    }
    g_main_context_unref(context);
    return firings;
}

void BM_PreciseTimer60Hz(benchmark::State& state) {
    std::vector<std::int64_t> firings;
    for (auto _ : state) {
        firings =
            measure([](velmora::platform::GLibMainThread& main, GMainContext*, std::function<void()> fired) {
                auto id = main.every(1.0 / 60.0, fired);
                return [&main, id] { main.cancel(id); };
            });
    }
    report(state, firings);
}

void BM_GTimeoutAdd16ms(benchmark::State& state) {
    std::vector<std::int64_t> firings;
    for (auto _ : state) {
        firings = measure(
            [](velmora::platform::GLibMainThread&, GMainContext* context, std::function<void()> fired) {
                // The source outlives this call, so the callback is copied to the heap. The source
                // owns that copy and deletes it through the destroy notification.
                auto* callback = new std::function<void()>(std::move(fired));
                // GLib's timeout here takes whole milliseconds, so the baseline aims at 1000 / 16
                // = 62.5 Hz and not at 60.
                GSource* source = g_timeout_source_new(16);
                g_source_set_callback(
                    source,
                    [](gpointer data) -> gboolean {
                        (*static_cast<std::function<void()>*>(data))();
                        return G_SOURCE_CONTINUE;
                    },
                    callback, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
                g_source_attach(source, context);
                return [source] {
                    // Destroying detaches the source from its context; the unref then gives up the
                    // reference held since its creation.
                    g_source_destroy(source);
                    g_source_unref(source);
                };
            });
    }
    report(state, firings);
}

BENCHMARK(BM_PreciseTimer60Hz)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GTimeoutAdd16ms)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

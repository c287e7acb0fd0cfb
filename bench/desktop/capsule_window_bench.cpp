// The capsule window on a real X server (`bench/run desktop` starts the session, with
// openbox): the time from a cold start of a process to its capsule's first
// drawn frame, against the same start without showing a window; and a
// 60 Hz resize for one second, against the same timer without resizing,
// with the intervals the panel's own motion records (mean, maximum, how many
// over 25 ms); and the time from showing the hidden, expanded capsule until
// it is the key window (the self-test's reopening step allows it 0.3 s).
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "Velmora/platform/linux/desktop/gdk_pointer.h"
#include "Velmora/platform/linux/desktop/gtk_capsule_window.h"
#include "Velmora/platform/linux/desktop/gtk_view.h"
#include "Velmora/platform/linux/runtime/glib_runtime.h"

extern char** environ;

namespace velmora::platform {
namespace {

// Seconds from spawning the probe until it prints a line containing `until`.
double coldStart(const std::vector<std::string>& extra, const std::string& until, int run) {
    int toProbe[2], fromProbe[2];
    if (pipe(toProbe) != 0 || pipe(fromProbe) != 0) return -1;
    std::vector<std::string> args{VELMORA_DESKTOP_PROBE, "--id",
                                  "org.velmora.ColdStart" + std::to_string(run)};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toProbe[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromProbe[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, toProbe[1]);
    posix_spawn_file_actions_addclose(&actions, fromProbe[0]);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(toProbe[0]);
    close(fromProbe[1]);
    double seconds = -1;
    if (rc == 0) {
        FILE* out = fdopen(fromProbe[0], "r");
        char line[4096];
        while (fgets(line, sizeof line, out) != nullptr) {
            if (std::string(line).find(until) != std::string::npos) {
                seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                break;
            }
        }
        close(toProbe[1]);  // end of input: the probe quits
        int status = 0;
        waitpid(pid, &status, 0);
        fclose(out);
    } else {
        close(toProbe[1]);
        close(fromProbe[0]);
    }
    return seconds;
}

void coldStartBenchmark(benchmark::State& state, const std::vector<std::string>& extra,
                        const std::string& until) {
    int run = 0;
    for (auto _ : state) {
        double seconds = coldStart(extra, until, run++);
        if (seconds < 0) {
            state.SkipWithError("the probe did not get there");
            return;
        }
        state.SetIterationTime(seconds);
    }
}

void BM_ColdStartToLaunched(benchmark::State& state) {
    coldStartBenchmark(state, {}, "\"didFinishLaunching\"");
}
void BM_ColdStartToCapsuleDrawn(benchmark::State& state) {
    coldStartBenchmark(state, {"--show"}, "\"drawn\"");
}
BENCHMARK(BM_ColdStartToLaunched)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ColdStartToCapsuleDrawn)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

class PaintedView final : public GtkView {
public:
    PaintedView() : area_(gtk_drawing_area_new()) {
        g_object_ref_sink(area_);
        g_signal_connect(area_, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer) -> gboolean {
                             cairo_set_source_rgba(cr, 0.2, 0.4, 0.8, 0.1);
                             cairo_paint(cr);
                             return FALSE;
                         }),
                         nullptr);
    }
    ~PaintedView() override { g_object_unref(area_); }
    GtkWidget* widget() override { return area_; }

private:
    GtkWidget* area_;
};

// GTK and the runtime the window benchmarks share, made once.
LinuxRuntime* windowRuntime() {
    static LinuxRuntime* runtime = [] {
        gtk_init(nullptr, nullptr);
        return new LinuxRuntime();
    }();
    return runtime;
}

// One second of a 60 Hz timer; with `resize`, every step sets a new frame
// growing from 220 x 80 towards 560 x 660 and back, hanging from one top edge
// like the panel's motion.
void resizeBenchmark(benchmark::State& state, bool resize) {
    LinuxRuntime* runtime = windowRuntime();
    GdkPointer pointer(runtime->clock());
    GtkCapsuleWindow window(pointer);
    window.setContentView(std::make_shared<PaintedView>());
    const double top = 900 - 8;
    window.setFrame({610, top - 80, 220, 80}, true);
    window.orderFrontRegardless();
    runtime->glibMainThread().runUntil([] { return false; }, 0.3);

    std::vector<double> intervals;
    for (auto _ : state) {
        intervals.clear();
        double last = runtime->clock().uptime(), started = last;
        int step = 0;
        TimerId timer = runtime->mainThread().every(1.0 / 60, [&] {
            double now = runtime->clock().uptime();
            intervals.push_back((now - last) * 1000);
            last = now;
            if (resize) {
                double phase = std::fabs(std::fmod(++step / 43.0, 2.0) - 1.0);  // 1 -> 0 -> 1
                double width = 560 - 340 * phase, height = 660 - 580 * phase;
                window.setFrame({720 - width / 2, top - height, width, height}, true);
            }
        });
        runtime->glibMainThread().runUntil([&] { return runtime->clock().uptime() - started >= 1.0; }, 2.0);
        runtime->mainThread().cancel(timer);
    }
    double sum = 0, longest = 0;
    int over = 0;
    for (double ms : intervals) {
        sum += ms;
        longest = std::max(longest, ms);
        over += ms > 25 ? 1 : 0;
    }
    state.counters["frames"] = static_cast<double>(intervals.size());
    state.counters["meanIntervalMs"] = intervals.empty() ? 0 : sum / intervals.size();
    state.counters["maxIntervalMs"] = longest;
    state.counters["intervalsOver25Ms"] = over;
    window.orderOut();
}

void BM_Timer60HzIdleWindow(benchmark::State& state) {
    resizeBenchmark(state, false);
}
void BM_Resize60Hz(benchmark::State& state) {
    resizeBenchmark(state, true);
}
BENCHMARK(BM_Timer60HzIdleWindow)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Resize60Hz)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ShowToKeyFocus(benchmark::State& state) {
    LinuxRuntime* runtime = windowRuntime();
    GdkPointer pointer(runtime->clock());
    GtkCapsuleWindow window(pointer);
    window.setContentView(std::make_shared<PaintedView>());
    window.setFrame({440, 900 - 8 - 660, 560, 660}, true);
    window.setCanBecomeKey(true);
    double longest = 0;
    for (auto _ : state) {
        window.orderOut();
        runtime->glibMainThread().runUntil([] { return false; }, 0.3);
        const double started = runtime->clock().uptime();
        window.makeKeyAndOrderFront();
        if (!runtime->glibMainThread().runUntil([&] { return window.isKeyWindow(); }, 2.0)) {
            state.SkipWithError("the capsule did not become key within 2 s");
            break;
        }
        const double seconds = runtime->clock().uptime() - started;
        longest = std::max(longest, seconds);
        state.SetIterationTime(seconds);
    }
    state.counters["maxMs"] = longest * 1000;
    window.orderOut();
}
BENCHMARK(BM_ShowToKeyFocus)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora::platform

BENCHMARK_MAIN();

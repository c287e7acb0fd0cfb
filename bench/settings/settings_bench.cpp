// The settings window under real input: a two-second drag of the capsule
// opacity slider with XTest (actions per second, main-thread time per action,
// file writes) and open() to the first drawn frame, against a baseline of the
// bare preference write in the same run. Needs a display: `bench/run settings` starts a
// private desktop session.

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "Velmora/settings/settings_controller.h"
#include "Velmora/platform/linux/settings/gtk_settings_toolkit.h"
#include "Velmora/platform/linux/runtime/glib_runtime.h"
#include "Velmora/platform/linux/storage/xdg_defaults.h"

// X11's macros (None, Bool) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using velmora::AppPreferences;
using velmora::SettingsController;
using velmora::platform::gtkWidget;

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// CPU time of the calling thread (the main thread here).
double threadCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// The bare preference write, averaged over many calls.
double writeSeconds(AppPreferences& preferences) {
    constexpr int kWrites = 20000;
    auto start = Clock::now();
    for (int i = 0; i < kWrites; ++i) preferences.set("intensity", 0.1 + (i % 800) * 0.001);
    return seconds(Clock::now() - start) / kWrites;
}

double quantile(std::vector<double> values, double q) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    auto index = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

struct Bench {
    velmora::platform::LinuxRuntime runtime;
    fs::path folder;
    std::shared_ptr<velmora::platform::XdgDefaults> store;
    std::shared_ptr<AppPreferences> preferences;
    velmora::platform::GtkSettingsToolkit toolkit;
    std::unique_ptr<SettingsController> controller;

    Bench() {
        folder = fs::temp_directory_path() / ("velmora-settings-bench-" + std::to_string(::getpid()));
        fs::remove_all(folder);
        store = velmora::platform::XdgDefaults::standard(
            folder.string(),
            runtime.makeQueue("velmora.defaults", velmora::platform::QualityOfService::utility));
        preferences = std::make_shared<AppPreferences>(store);
        controller = std::make_unique<SettingsController>(preferences, toolkit, nullptr, nullptr);
    }
    ~Bench() {
        controller.reset();
        store->flush();
        store.reset();
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    void spin(double s) {
        runtime.glibMainThread().runUntil([] { return false; }, s);
    }
    void openAndSettle() {
        controller->open();
        runtime.glibMainThread().runUntil([&] { return controller->window().isKey(); }, 5);
        spin(0.3);
    }
};

Display* xdisplay() {
    return gdk_x11_display_get_xdisplay(gdk_display_get_default());
}

GdkPoint onScreen(GtkWidget* widget, int x, int y) {
    auto* toplevel = gtk_widget_get_toplevel(widget);
    int wx = 0, wy = 0, ox = 0, oy = 0;
    gtk_widget_translate_coordinates(widget, toplevel, x, y, &wx, &wy);
    gdk_window_get_origin(gtk_widget_get_window(toplevel), &ox, &oy);
    return {ox + wx, oy + wy};
}

// Motions per second of the pointer during the drag: a mouse reports about
// sixty; the second rate shows what the window keeps up with.
void BM_SliderDrag(benchmark::State& state) {
    const double rate = static_cast<double>(state.range(0));
    for (auto _ : state) {
        Bench b;
        b.openAndSettle();
        auto& slider = b.controller->slider(4);
        std::vector<double> actionSeconds;
        slider.setAction([&](velmora::platform::Slider& s) {
            auto start = Clock::now();
            b.controller->sliderChanged(s);
            actionSeconds.push_back(seconds(Clock::now() - start));
        });

        auto* widget = gtkWidget(slider);
        int from = 0, to = 0;
        gtk_range_get_slider_range(GTK_RANGE(widget), &from, &to);
        GdkPoint start = onScreen(widget, (from + to) / 2, gtk_widget_get_allocated_height(widget) / 2);
        int span = gtk_widget_get_allocated_width(widget) * 3 / 4;
        XTestFakeMotionEvent(xdisplay(), -1, start.x, start.y, CurrentTime);
        XTestFakeButtonEvent(xdisplay(), 1, True, CurrentTime);
        XFlush(xdisplay());
        b.spin(0.05);
        actionSeconds.clear();
        auto writesBefore = b.store->status().fileWrites;

        const int steps = static_cast<int>(2.0 * rate);
        double cpuBefore = threadCpuSeconds();
        auto began = Clock::now();
        for (int i = 1; i <= steps; ++i) {
            // Back and forth, so every motion moves the knob.
            int phase = i % (2 * span);
            int offset = phase < span ? phase : 2 * span - phase;
            XTestFakeMotionEvent(xdisplay(), -1, start.x + offset, start.y, CurrentTime);
            XFlush(xdisplay());
            auto due =
                began + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(i / rate));
            b.runtime.glibMainThread().runUntil([&] { return Clock::now() >= due; }, 1.0);
        }
        double elapsed = seconds(Clock::now() - began);
        double cpu = threadCpuSeconds() - cpuBefore;
        XTestFakeButtonEvent(xdisplay(), 1, False, CurrentTime);
        XFlush(xdisplay());
        b.spin(0.1);
        b.store->flush();
        double write = writeSeconds(*b.preferences);

        state.SetIterationTime(elapsed);
        state.counters["motions_per_s"] = steps / elapsed;
        state.counters["actions_per_s"] = static_cast<double>(actionSeconds.size()) / elapsed;
        state.counters["action_median_us"] = quantile(actionSeconds, 0.5) * 1e6;
        state.counters["action_p95_us"] = quantile(actionSeconds, 0.95) * 1e6;
        // Everything the main thread did during the drag (input, the actions,
        // layout and drawing), per action.
        state.counters["main_cpu_per_action_us"] = cpu / static_cast<double>(actionSeconds.size()) * 1e6;
        state.counters["action_vs_write"] = quantile(actionSeconds, 0.5) / write;
        state.counters["file_writes"] = static_cast<double>(b.store->status().fileWrites - writesBefore);
    }
}
BENCHMARK(BM_SliderDrag)->Arg(60)->Arg(500)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The baseline: the bare preference write each action makes, on the same
// kind of store.
void BM_PreferenceWrite(benchmark::State& state) {
    Bench b;
    double value = 0;
    for (auto _ : state) {
        value = value > 0.9 ? 0.1 : value + 0.001;
        benchmark::DoNotOptimize(b.preferences->set("capsuleOpacity", value));
    }
}
BENCHMARK(BM_PreferenceWrite)->Unit(benchmark::kMicrosecond);

// The controller's own work per action on the same store, without GTK
// drawing the change: writing the value and the five read-outs.
void BM_SliderActionDirect(benchmark::State& state) {
    Bench b;
    auto& slider = b.controller->slider(4);
    double value = 0;
    for (auto _ : state) {
        value = value > 0.9 ? 0.1 : value + 0.001;
        slider.setValue(value);
        b.controller->sliderChanged(slider);
    }
}
BENCHMARK(BM_SliderActionDirect)->Unit(benchmark::kMicrosecond);

// From open() to the end of the first draw of the window: the first opening
// (realising every widget) and a reopening after close.
void BM_OpenToFirstFrame(benchmark::State& state) {
    const bool reopen = state.range(0) != 0;
    for (auto _ : state) {
        Bench b;
        if (reopen) {
            b.openAndSettle();
            b.controller->window().close();
            b.spin(0.2);
        }
        auto* window = gtkWidget(b.controller->window());
        bool drawn = false;
        auto handler =
            g_signal_connect_after(window, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer flag) {
                                       *static_cast<bool*>(flag) = true;
                                       return FALSE;
                                   }),
                                   &drawn);
        auto start = Clock::now();
        b.controller->open();
        b.runtime.glibMainThread().runUntil([&] { return drawn; }, 5);
        state.SetIterationTime(seconds(Clock::now() - start));
        g_signal_handler_disconnect(window, handler);
    }
}
BENCHMARK(BM_OpenToFirstFrame)
    ->ArgName("reopen")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "settings bench: no display (run it through bench/run settings)\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

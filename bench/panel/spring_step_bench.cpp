// Main-thread time of one spring step of the capsule: the step itself, the
// placement it runs and the window, web view and pass-through updates it
// makes, on the desktop layer's doubles (so the window system's own cost is
// left out). Reports the median and the 95th percentile per step.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "Velmora/panel/floating_panel_controller.h"
#include "tests/support/fake_application.h"
#include "tests/support/fake_capsule_window.h"
#include "tests/support/fake_pointer.h"
#include "tests/support/fake_screens.h"
#include "tests/support/fake_workspace.h"
#include "tests/support/manual_runtime.h"
#include "tests/support/memory_defaults.h"
#include "tests/support/recording_web_view.h"

namespace {

using namespace velmora;

void SpringStep(benchmark::State& state) {
    platform::ManualRuntime runtime;
    platform::FakeApplication application;
    platform::FakeScreens screens;
    platform::FakePointer pointer;
    platform::FakeWorkspace workspace;
    platform::MemoryDefaults store;
    auto window = std::make_unique<platform::FakeCapsuleWindow>();
    platform::FakeCapsuleWindow* w = window.get();
    auto web = std::make_shared<platform::RecordingWebView>();
    FloatingPanelController controller({runtime, application, screens, pointer, workspace}, std::move(window),
                                       std::make_shared<platform::RecordingClippingView>(),
                                       std::make_shared<CompanionWebView>(web), store);
    std::vector<double> steps;
    bool expand = true;
    for (auto _ : state) {
        if (!controller.isAnimating()) {
            state.PauseTiming();
            controller.setExpanded(expand);
            expand = !expand;
            w->frames.clear();
            state.ResumeTiming();
        }
        auto start = std::chrono::steady_clock::now();
        runtime.advance(1.0 / 60);
        steps.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(steps.begin(), steps.end());
    if (!steps.empty()) {
        state.counters["median_us"] = steps[steps.size() / 2];
        state.counters["p95_us"] = steps[std::min(steps.size() - 1, steps.size() * 95 / 100)];
    }
}
BENCHMARK(SpringStep);

}  // namespace

BENCHMARK_MAIN();

// The capsule's expand and collapse on the real desktop: the motion metrics
// of each motion, as the self-test reports them. Run inside
// scripts/desktop-session (see `bench/run panel.motion`).
//
//   velmora_panel_motion_bench [--page idle|render] [--busy] [--cycles N]
//
// --busy keeps one core busy with a spinning thread; --page render loads a
// page that draws every frame. Prints one JSON line per motion and a summary.
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Velmora/panel/floating_panel_controller.h"
#include "Velmora/platform/linux/desktop/gdk_pointer.h"
#include "Velmora/platform/linux/desktop/gdk_screens.h"
#include "Velmora/platform/linux/desktop/gtk_capsule_window.h"
#include "Velmora/platform/linux/runtime/glib_runtime.h"
#include "Velmora/platform/linux/web/gtk_web_clipping_container.h"
#include "Velmora/platform/linux/web/webkit_view.h"
#include "Velmora/server/local_web_server.h"
#include "tests/support/fake_application.h"
#include "tests/support/fake_workspace.h"
#include "tests/support/memory_defaults.h"

using namespace velmora;

namespace {

// Takes its own copy, so sorting leaves the caller's motion order alone. An even count gives the
// upper of the two middle values: for 20 motions that is index 10, the 11th smallest. No values
// give 0.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    std::string page = "idle";
    bool busy = false;
    int cycles = 10;
    // Arguments that match no flag are passed over silently, and so is --page or --cycles as the
    // last word, since neither then has a value to take.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--page" && i + 1 < argc) page = argv[++i];
        if (arg == "--busy") busy = true;
        if (arg == "--cycles" && i + 1 < argc) cycles = std::stoi(argv[++i]);
    }
    // Unlike gtk_init, gtk_init_check returns false when no display can be opened, so the run can
    // end with its own message and exit code 2; the later set-up failures return 1.
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "no display: run inside scripts/desktop-session\n");
        return 2;
    }
    // The thread is started with or without --busy. Without it the flag is already false, the loop
    // ends at once and the join at the end still has a thread to wait for.
    std::atomic<bool> spinning{busy};
    std::thread spinner([&] {
        // volatile keeps the compiler from dropping the counting. Relaxed loads are enough because
        // the flag guards no other data.
        volatile unsigned long n = 0;
        while (spinning.load(std::memory_order_relaxed)) n = n + 1;
    });

    platform::LinuxRuntime runtime;
    platform::GdkPointer pointer(runtime.clock());
    platform::GdkScreens screens;
    platform::FakeApplication application;
    platform::FakeWorkspace workspace;
    platform::MemoryDefaults store;
    LocalWebServer server(BENCH_PANEL_PAGES, runtime.mainThread());
    std::optional<std::uint16_t> port;
    if (auto failure = server.start([&](std::uint16_t p) { port = p; })) {
        std::fprintf(stderr, "server: %s\n", failure->c_str());
        return 1;
    }
    auto& loop = runtime.glibMainThread();
    // start() hands the port to a callback, so the loop has to run until that has filled it in;
    // the page address below is built from it.
    loop.runUntil([&] { return port.has_value(); }, 30);
    std::string failure;
    std::shared_ptr<platform::WebKitView> web =
        platform::WebKitView::create(VELMORA_WEB_EXTENSION_DIR, failure);
    if (!web) {
        std::fprintf(stderr, "web view: %s\n", failure.c_str());
        return 1;
    }
    bool ready = false;
    // Registered before the load so that a message the page sends early is not missed. Whatever it
    // contains, a message on "native" counts as loaded.
    web->addScriptMessageHandler("native", [&](const platform::ScriptMessage&) { ready = true; });
    FloatingPanelController controller({runtime, application, screens, pointer, workspace},
                                       std::make_unique<platform::GtkCapsuleWindow>(pointer),
                                       std::make_shared<platform::WebClippingContainer>(),
                                       std::make_shared<CompanionWebView>(web), store);
    web->load("http://127.0.0.1:" + std::to_string(*port) + "/" + page + ".html", 60);
    controller.show();
    if (!loop.runUntil([&] { return ready; }, 60)) {
        std::fprintf(stderr, "the page never loaded\n");
        return 1;
    }
    // The condition is never true, so this runs the loop for the whole second and lets work left
    // from loading and showing settle before the first motion.
    loop.runUntil([] { return false; }, 1.0);

    std::vector<double> maxima, means, over, durations;
    // Even passes expand and odd ones collapse, so 10 cycles make 20 motions and the last leaves
    // the capsule collapsed.
    for (int i = 0; i < cycles * 2; ++i) {
        const bool expand = i % 2 == 0;
        controller.setExpanded(expand);
        // The motion advances while the loop runs, so the metrics are read only after this wait.
        loop.runUntil([&] { return !controller.isAnimating(); }, 30);
        const auto& m = controller.motionMetrics();
        std::printf("{\"motion\": \"%s\", \"metrics\": %s}\n", expand ? "expand" : "collapse",
                    m.dump().c_str());
        // A metric missing from the JSON counts as 0 and would pull the summary down.
        maxima.push_back(m.value("maxIntervalMs", 0.0));
        means.push_back(m.value("meanIntervalMs", 0.0));
        over.push_back(m.value("intervalsOver25Ms", 0.0));
        durations.push_back(m.value("durationMs", 0.0));
        loop.runUntil([] { return false; }, 0.3);
    }
    // Expands and collapses are pooled here. medianMeanIntervalMs is the median of the motions'
    // own means, not a mean over all frames.
    std::printf(
        "{\"summary\": {\"page\": \"%s\", \"busy\": %s, \"motions\": %zu, \"medianDurationMs\": %.1f, "
        "\"medianMeanIntervalMs\": %.2f, \"medianMaxIntervalMs\": %.2f, \"worstMaxIntervalMs\": %.2f, "
        "\"totalIntervalsOver25Ms\": %.0f}}\n",
        page.c_str(), busy ? "true" : "false", durations.size(), median(durations), median(means),
        median(maxima), *std::max_element(maxima.begin(), maxima.end()), [&] {
            double total = 0;
            for (double v : over) total += v;
            return total;
        }());
    controller.destroy();
    // Cleared before the join, which would otherwise never return with --busy.
    spinning = false;
    spinner.join();
    return 0;
}

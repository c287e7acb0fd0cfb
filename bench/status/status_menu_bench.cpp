// The status menu on the real status item (`bench/run status` starts a private session
// with a StatusNotifierWatcher of our own): updateMenu on the main thread
// when every dynamic item changes, against one that changes nothing; and
// the time from a panel's dbusmenu click on "Hide Capsule" to the shell
// being asked to hide, against a plain round trip over the same bus (the
// layout read). Medians over the repetitions.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "Velmora/app/status_menu.h"
#include "Velmora/platform/linux/status/appindicator_status_bar.h"
#include "Velmora/platform/linux/runtime/glib_main_thread.h"
#include "tests/status/status_watcher_stub.h"
#include "tests/support/recording_status_menu_target.h"

namespace velmora {
namespace {

using Clock = std::chrono::steady_clock;

// Builds the whole chain once: the watcher, the menu, its registration on the bus, its object path
// and a complete layout. Each stage needs the one before, and a failure returns early with ready
// still false, which the benchmarks check first. The main thread is the first member because the
// waits in all stages run on it.
struct Session {
    platform::GLibMainThread main;
    std::unique_ptr<testing::StatusWatcherStub> watcher;
    platform::AppIndicatorStatusBar bar{VELMORA_ICON_DIR, "velmora-bench"};
    testing::RecordingStatusMenuTarget target;
    std::unique_ptr<StatusMenu> menu;
    testing::StatusWatcherStub::Item item;
    std::string menuPath;
    bool ready = false;

    Session() {
        // The stub borrows this session's loop for its own waiting, so bus traffic keeps being
        // handled while it waits.
        watcher = std::make_unique<testing::StatusWatcherStub>(
            [this](const std::function<bool()>& done, double seconds) {
                return main.runUntil(done, seconds);
            });
        if (!watcher->ready()) return;
        target.music = {{"capabilities", {{"previous", true}, {"playpause", true}, {"next", true}}}};
        // Uses menu, which is created on the next line, so the target must not report a change
        // before then.
        target.changed = [this] { menu->updateMenu(); };
        menu = std::make_unique<StatusMenu>(bar, target);
        menu->buildMenu();
        if (!main.runUntil([&] { return !watcher->items().empty(); }, 30)) return;
        item = watcher->items().front();
        std::map<std::string, GVariant*> properties;
        main.runUntil(
            [&] {
                // The properties are read again in every round until "Menu" appears, since an item
                // can be listed before it offers its menu path.
                properties = watcher->itemProperties(item);
                return properties.count("Menu") > 0;
            },
            30);
        if (!properties.count("Menu")) return;
        menuPath = g_variant_get_string(properties["Menu"], nullptr);
        ready = layout().has_value();
    }
    // Reads again until the top level has exactly 15 entries, so a half-exported menu is not
    // accepted as complete. Adding or removing a top-level entry in the menu means changing this
    // number. When the time runs out, the last layout read is returned.
    std::optional<testing::StatusWatcherStub::MenuNode> layout() {
        std::optional<testing::StatusWatcherStub::MenuNode> found;
        main.runUntil(
            [&] {
                found = watcher->menuLayout(item, menuPath);
                return found && found->children.size() == 15;
            },
            30);
        return found;
    }
};

Session& session() {
    static Session* s = new Session();  // lives for the process: the indicator stays registered
    return *s;
}

// For an even count this is the upper middle value: with 20 samples, index 10, the eleventh
// smallest.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void BM_UpdateMenu(benchmark::State& state) {
    Session& s = session();
    if (!s.ready) return state.SkipWithError("no status item on the bus");
    const bool changing = state.range(0) != 0;
    bool flip = false;
    for (auto _ : state) {
        if (changing) {
            // Flipping in every iteration makes each updateMenu() see values that differ from the
            // last ones. Setting fixed values would cause a change only the first time.
            flip = !flip;
            s.target.visible = flip;
            s.target.active = flip;
            s.target.paused = flip;
            s.target.connecting = flip;
        }
        s.menu->updateMenu();
    }
    // Let the exported menu catch up between runs.
    s.main.runUntil([] { return false; }, 0.05);
    state.SetLabel(changing ? "every dynamic item changes" : "nothing changes (baseline)");
}
BENCHMARK(BM_UpdateMenu)
    ->Arg(1)
    ->Arg(0)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

void BM_ClickToHide(benchmark::State& state) {
    Session& s = session();
    if (!s.ready) return state.SkipWithError("no status item on the bus");
    const bool click = state.range(0) != 0;
    std::vector<double> ms;
    for (auto _ : state) {
        for (int i = 0; i < 20; ++i) {
            // Each round starts from a visible capsule and a freshly read layout, so the entry's
            // id is current. Both steps come before the clock starts.
            s.target.visible = true;
            s.menu->updateMenu();
            auto layout = s.layout();
            if (!layout) return state.SkipWithError("no layout");
            // Earlier calls are dropped here, so the wait after the click ends only on a call
            // recorded from now on.
            s.target.calls.clear();
            const auto start = Clock::now();
            if (click) {
                // The entry is found by position: the first child of the layout has to be "Hide
                // Capsule".
                s.watcher->click(s.item, s.menuPath, layout->children[0].id);
                s.main.runUntil([&] { return !s.target.calls.empty(); }, 10);
            } else {
                s.layout();
            }
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
    }
    state.counters["median_ms"] = median(ms);
    // Needs at least one sample; the single iteration supplies 20, and a failed layout read has
    // returned before this point.
    state.counters["max_ms"] = *std::max_element(ms.begin(), ms.end());
    state.SetLabel(click ? "dbusmenu click on \"Hide Capsule\" to hidePanel" : "layout read (baseline)");
}
BENCHMARK(BM_ClickToHide)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
    // GTK must be initialised before the first session() call builds the status item. Without a
    // display the program ends with 1.
    if (!gtk_init_check(nullptr, nullptr)) return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

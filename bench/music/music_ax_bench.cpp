// What reading and driving Music costs over the real accessibility bus, against
// the stand-in Music that `bench/run music.ax` starts in a private desktop
// session: one request (the baseline), snapshot(includeTrack:) with and
// without the track, the same against a frozen Music, and press-to-finish of
// confirmed commands.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

#include "Velmora/music/music_accessibility.h"
#include "Velmora/music/system_music_ax_client.h"
#include "Velmora/platform/linux/accessibility/atspi_accessibility.h"
#include "Velmora/platform/linux/bus/gdbus_workspace.h"
#include "Velmora/platform/linux/runtime/glib_runtime.h"
#include "bench/music/percentile.h"

namespace {

using namespace velmora;
using Availability = music::MusicAXSnapshot::Availability;

struct Services {
    platform::LinuxRuntime runtime;
    platform::DbusWorkspace workspace;
    platform::AtspiAccessibility accessibility;
    std::shared_ptr<music::SystemMusicAXClient> client =
        std::make_shared<music::SystemMusicAXClient>(accessibility, workspace, runtime.clock());
};

Services& services() {
    static Services s;
    return s;
}

int musicPid() {
    const char* pid = std::getenv("VELMORA_MUSIC_PID");
    return pid ? std::atoi(pid) : 0;
}

using bench::percentile;

void report(benchmark::State& state, const std::vector<double>& ms, std::uint64_t requests) {
    state.counters["median_ms"] = percentile(ms, 0.5);
    state.counters["p95_ms"] = percentile(ms, 0.95);
    state.counters["max_ms"] = ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end());
    state.counters["requests"] =
        ms.empty() ? 0 : static_cast<double>(requests) / static_cast<double>(ms.size());
}

template <class F>
void timed(benchmark::State& state, F&& work) {
    auto& s = services();
    std::vector<double> ms;
    auto before = s.accessibility.requestCount();
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        work();
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    report(state, ms, s.accessibility.requestCount() - before);
}

bool ensureReady() {
    auto& s = services();
    for (int i = 0; i < 200; ++i) {
        if (s.client->snapshot().availability == Availability::ready) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The baseline: one attribute read of the application element.
void BM_OneRequest(benchmark::State& state) {
    auto& s = services();
    if (!ensureReady()) return state.SkipWithError("the stand-in Music is not readable");
    auto app = s.accessibility.applicationElement(musicPid());
    timed(state, [&] { benchmark::DoNotOptimize(app.string("AXRole")); });
}
BENCHMARK(BM_OneRequest)->Iterations(500)->Unit(benchmark::kMillisecond);

void BM_Snapshot(benchmark::State& state) {
    bool includeTrack = state.range(0) != 0;
    if (!ensureReady()) return state.SkipWithError("the stand-in Music is not readable");
    bool complete = true;
    timed(state, [&] {
        auto snapshot = services().client->snapshot(includeTrack);
        complete = complete && snapshot.availability == Availability::ready &&
                   (!includeTrack || (snapshot.trackKey && snapshot.progressFraction));
    });
    if (!complete) state.SkipWithError("a snapshot came back incomplete");
}
BENCHMARK(BM_Snapshot)
    ->ArgName("includeTrack")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);

// Music stopped with SIGSTOP: every request to it times out.
void BM_SnapshotFrozen(benchmark::State& state) {
    bool includeTrack = state.range(0) != 0;
    if (!ensureReady()) return state.SkipWithError("the stand-in Music is not readable");
    kill(musicPid(), SIGSTOP);
    bool unavailable = true;
    timed(state, [&] {
        unavailable = unavailable &&
                      services().client->snapshot(includeTrack).availability == Availability::unavailable;
    });
    kill(musicPid(), SIGCONT);
    if (!unavailable) state.SkipWithError("a frozen Music read as available");
}
BENCHMARK(BM_SnapshotFrozen)
    ->ArgName("includeTrack")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

// Music stopped with SIGSTOP part-way through a snapshot, at a different
// moment each iteration (every 2 ms from the snapshot's start): the failed
// requests that follow each wait out their time-out, and the track reading
// its 1 s budget.
void BM_SnapshotFrozenMidway(benchmark::State& state) {
    bool includeTrack = state.range(0) != 0;
    if (!ensureReady()) return state.SkipWithError("the stand-in Music is not readable");
    std::vector<double> ms;
    int iteration = 0;
    for (auto _ : state) {
        auto delay = std::chrono::milliseconds(2 * iteration++);
        auto start = std::chrono::steady_clock::now();
        std::thread freezer([&] {
            std::this_thread::sleep_for(delay);
            kill(musicPid(), SIGSTOP);
        });
        services().client->snapshot(includeTrack);
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        freezer.join();
        kill(musicPid(), SIGCONT);
        state.PauseTiming();
        ensureReady();
        state.ResumeTiming();
    }
    report(state, ms, 0);
}
BENCHMARK(BM_SnapshotFrozenMidway)
    ->ArgName("includeTrack")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

// Press to finish of confirmed commands: "elapsedMs" of the record, and the
// number of polls it took (one poll every 0.25 s).
void BM_PressToFinish(benchmark::State& state) {
    static const char* commands[] = {"playpause", "next", "previous"};
    const char* command = commands[state.range(0)];
    auto& s = services();
    if (!ensureReady()) return state.SkipWithError("the stand-in Music is not readable");
    music::MusicAccessibility executor(s.runtime, s.client);
    std::vector<double> elapsed;
    int unconfirmed = 0;
    for (auto _ : state) {
        bool read = false;
        executor.onChange = [&] { read = true; };
        executor.read();
        s.runtime.glibMainThread().runUntil([&] { return read; }, 10.0);
        auto records = executor.commandHistory().size();
        executor.onChange = {};
        executor.perform(command);
        s.runtime.glibMainThread().runUntil([&] { return executor.commandHistory().size() > records; }, 10.0);
        const auto& record = executor.commandHistory().back();
        if (record.value("verified", false)) {
            elapsed.push_back(record.value("elapsedMs", 0.0));
        } else {
            ++unconfirmed;
        }
    }
    state.counters["median_elapsed_ms"] = percentile(elapsed, 0.5);
    state.counters["p95_elapsed_ms"] = percentile(elapsed, 0.95);
    // A poll ends 0.25 s after the one before plus its own snapshot.
    state.counters["median_polls"] = std::floor(percentile(elapsed, 0.5) / 250.0);
    state.counters["unconfirmed"] = unconfirmed;
}
BENCHMARK(BM_PressToFinish)
    ->ArgName("command")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(12)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

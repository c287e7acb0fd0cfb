// The cost of the preference writer and reader on the calling (main) thread,
// over the real JSON-file store with its background writer, against the same
// calls over a store in memory, measured in the same run.
//
// SliderBurst/<rate>: 1000 `set` calls paced like a slider dragged at <rate>
// updates a second. Counters: median, p99 and maximum cost of one call in
// microseconds, the same call over the in-memory store on the same tick and
// the ratio of the medians, and how many times the domain file was replaced
// during the burst and in total once the store was flushed.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include "Velmora/platform/linux/storage/xdg_defaults.h"
#include "Velmora/platform/thread_serial_queue.h"
#include "Velmora/preferences/app_preferences.h"
#include "tests/support/memory_defaults.h"

namespace {

using namespace velmora;
using namespace velmora::platform;
using Clock = std::chrono::steady_clock;

constexpr int kBurst = 1000;

struct TempFolder {
    std::filesystem::path path;
    TempFolder() {
        char pattern[] = "/tmp/velmora-prefs-bench-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempFolder() { std::filesystem::remove_all(path); }
};

std::shared_ptr<XdgDefaults> fileStore(const TempFolder& folder) {
    auto writer = std::make_shared<ThreadSerialQueue>("velmora.defaults", QualityOfService::utility);
    return XdgDefaults::standard((folder.path / "Velmora").string(), writer);
}

double percentile(std::vector<double> samples, double p) {
    std::sort(samples.begin(), samples.end());
    auto index = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1) + 0.5);
    return samples[index];
}

struct BurstCosts {
    std::vector<double> file;    // microseconds per call on the file store
    std::vector<double> memory;  // the same call on the in-memory store, same tick
};

double elapsedMicros(AppPreferences& preferences, double value) {
    auto start = Clock::now();
    bool stored = preferences.set("intensity", value);
    auto end = Clock::now();
    benchmark::DoNotOptimize(stored);
    return std::chrono::duration<double, std::micro>(end - start).count();
}

// `kBurst` ticks paced at `rate` per second; on each tick the same value goes
// to both stores, so that the baseline sees the same cache and clock state.
BurstCosts burst(AppPreferences& onFile, AppPreferences& inMemory, double rate) {
    BurstCosts costs;
    costs.file.reserve(kBurst);
    costs.memory.reserve(kBurst);
    auto next = Clock::now();
    const auto interval =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
    for (int i = 0; i < kBurst; ++i) {
        next += interval;
        std::this_thread::sleep_until(next);
        // A slider sweeping back and forth.
        double position = (i % 200 < 100 ? i % 100 : 100 - i % 100) / 100.0;
        // Alternate which store goes first so neither always gets the warm caches.
        if (i % 2 == 0) {
            costs.file.push_back(elapsedMicros(onFile, position));
            costs.memory.push_back(elapsedMicros(inMemory, position));
        } else {
            costs.memory.push_back(elapsedMicros(inMemory, position));
            costs.file.push_back(elapsedMicros(onFile, position));
        }
    }
    return costs;
}

void SliderBurst(benchmark::State& state) {
    const double rate = static_cast<double>(state.range(0));
    for (auto _ : state) {
        AppPreferences inMemory(std::make_shared<MemoryDefaults>());
        TempFolder folder;
        auto store = fileStore(folder);
        AppPreferences onFile(store);
        auto costs = burst(onFile, inMemory, rate);
        const double writesDuringBurst = static_cast<double>(store->status().fileWrites);
        store->flush();

        double median = percentile(costs.file, 0.5);
        double baselineMedian = percentile(costs.memory, 0.5);
        state.SetIterationTime(std::accumulate(costs.file.begin(), costs.file.end(), 0.0) / 1e6);
        state.counters["median_us"] = median;
        state.counters["p99_us"] = percentile(costs.file, 0.99);
        state.counters["max_us"] = *std::max_element(costs.file.begin(), costs.file.end());
        state.counters["memory_median_us"] = baselineMedian;
        state.counters["memory_max_us"] = *std::max_element(costs.memory.begin(), costs.memory.end());
        state.counters["median_ratio"] = baselineMedian > 0 ? median / baselineMedian : 0;
        state.counters["file_writes_burst"] = writesDuringBurst;
        state.counters["file_writes_total"] = static_cast<double>(store->status().fileWrites);
    }
}
BENCHMARK(SliderBurst)->Arg(60)->Arg(1000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// One set, back to back, on each store.
void SetInMemory(benchmark::State& state) {
    AppPreferences preferences(std::make_shared<MemoryDefaults>());
    double v = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(preferences.set("intensity", v));
        v = v > 1 ? 0 : v + 0.001;
    }
}
BENCHMARK(SetInMemory);

void SetOnFileStore(benchmark::State& state) {
    TempFolder folder;
    auto store = fileStore(folder);
    AppPreferences preferences(store);
    double v = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(preferences.set("intensity", v));
        v = v > 1 ? 0 : v + 0.001;
    }
    store->flush();
    state.counters["file_writes"] = static_cast<double>(store->status().fileWrites);
}
BENCHMARK(SetOnFileStore);

// The twelve-entry packet the publisher builds with every state it sends.
void ValueInMemory(benchmark::State& state) {
    AppPreferences preferences(std::make_shared<MemoryDefaults>());
    for (auto _ : state) benchmark::DoNotOptimize(preferences.value());
}
BENCHMARK(ValueInMemory);

void ValueOnFileStore(benchmark::State& state) {
    TempFolder folder;
    auto store = fileStore(folder);
    AppPreferences preferences(store);
    preferences.set("shape", 2);
    store->flush();
    for (auto _ : state) benchmark::DoNotOptimize(preferences.value());
}
BENCHMARK(ValueOnFileStore);

}  // namespace

BENCHMARK_MAIN();

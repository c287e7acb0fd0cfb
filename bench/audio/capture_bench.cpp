// The audio capture's costs and delays.
//
// Offline (always): snapshot() on the main thread with fresh features, and the
// sample handler (format checks, channel split, analysis) per second of audio
// in the 20 ms blocks the sound server delivers.
//
// Live (inside scripts/desktop-session with the stand-in Music playing, see
// `bench/run audio.capture`): the age of the newest block when a snapshot is
// taken at 60 Hz, the CPU time of capture and analysis per second of audio,
// and start() to the first "signal".

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <dirent.h>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Velmora/audio/music_audio_capture.h"
#include "Velmora/platform/linux/bus/gdbus_workspace.h"
#include "Velmora/platform/linux/capture/capture_service.h"
#include "Velmora/platform/linux/runtime/glib_runtime.h"
#include "Velmora/platform/music_application.h"
#include "tests/support/fake_capture.h"
#include "tests/support/fake_workspace.h"
#include "tests/support/manual_runtime.h"

namespace {

using namespace velmora;
using namespace velmora::platform;

constexpr double rate = 48000;
// What the sound server hands over per read: about 20 ms.
constexpr std::size_t blockFrames = 960;

// Interleaved stereo: two samples for each frame, so noise(480) returns 960 floats. The fixed seed
// gives the same samples on every run, which keeps timings comparable.
std::vector<float> noise(std::size_t frames) {
    std::mt19937 random(3);
    std::normal_distribution<float> normal(0.0f, 0.2f);
    std::vector<float> samples(frames * 2);
    for (auto& v : samples) v = normal(random);
    return samples;
}

struct Offline {
    ManualRuntime runtime;
    std::shared_ptr<FakeCaptureService> service = std::make_shared<FakeCaptureService>();
    std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();
    std::shared_ptr<MusicAudioCapture> capture;

    Offline() {
        workspace->setRunning(kMusicBundleIdentifier, {4242});
        capture = std::make_shared<MusicAudioCapture>(runtime, service, workspace);
        spawn(runtime.mainThread(), capture->start());
        runtime.runUntilIdle();
    }
};

void snapshotOnTheMainThread(benchmark::State& state) {
    Offline offline;
    // One delivery of 4096 frames, about 85 ms of audio, made before the timed loop so that only
    // snapshot() is measured.
    offline.service->lastStream()->deliver(makeFloatAudioSampleBuffer(noise(4096), 2, rate));
    offline.runtime.runUntilIdle();
    for (auto _ : state) {
        auto packet = offline.capture->snapshot();
        benchmark::DoNotOptimize(packet);
    }
    // Checked after the loop: if the state were no longer "signal", the iterations would have
    // timed some other packet than the one with fresh features.
    if (offline.capture->snapshot().at("state") != "signal") state.SkipWithError("no fresh signal");
}
BENCHMARK(snapshotOnTheMainThread)->Unit(benchmark::kMicrosecond);

// CPU per second of audio: the time per iteration is the time one second of
// 48 kHz stereo takes, in 50 blocks of 20 ms.
void sampleHandlerPerSecondOfAudio(benchmark::State& state) {
    Offline offline;
    const auto samples = noise(static_cast<std::size_t>(rate));
    std::vector<SampleBuffer> blocks;
    // The step counts samples, not frames: 96000 samples in slices of 960 give 100 blocks. The
    // last slice ends exactly at the end of the vector, which holds only while blockFrames divides
    // the rate evenly.
    for (std::size_t at = 0; at < samples.size(); at += blockFrames * 2) {
        blocks.push_back(makeFloatAudioSampleBuffer(
            std::vector<float>(samples.begin() + at, samples.begin() + at + blockFrames * 2), 2, rate));
    }
    for (auto _ : state) {
        // Calls the handler directly instead of going through the fake stream, with the buffers
        // built beforehand, so neither delivery nor buffer construction is in the time.
        for (const auto& block : blocks)
            offline.capture->didOutputSampleBuffer(block, StreamOutputType::audio);
    }
    state.counters["blocks"] = static_cast<double>(blocks.size());
}
BENCHMARK(sampleHandlerPerSecondOfAudio)->Unit(benchmark::kMillisecond);

// ---- Live ----

double percentile(std::vector<double> values, double p) {
    // Without values the result is NaN, which also keeps size() - 1 below from wrapping around.
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    // Nearest rank: adding 0.5 before the cast rounds to the closest index. With ten values p =
    // 0.5 gives 5.0, index 5, the upper of the two middle values; p = 1 gives 9.5, index 9.
    const auto at =
        static_cast<std::size_t>(std::clamp(p * (values.size() - 1) + 0.5, 0.0, values.size() - 1.0));
    return values[at];
}

// The sum of `read(folder)` over this process's threads whose name starts
// with `prefix`, each read from its /proc/self/task folder.
template <class Read>
double overThreads(const std::string& prefix, Read read) {
    double total = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return NAN;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        const std::string dir = std::string("/proc/self/task/") + entry->d_name;
        std::string name;
        std::getline(std::ifstream(dir + "/comm"), name);
        if (name.rfind(prefix, 0) == 0) total += read(dir);
    }
    closedir(tasks);
    return total;
}

// CPU seconds of the threads whose name starts with `prefix`.
double threadCpu(const std::string& prefix) {
    return overThreads(prefix, [](const std::string& dir) {
        unsigned long long ns = 0;
        std::ifstream(dir + "/schedstat") >> ns;  // time on the CPU, nanoseconds
        return static_cast<double>(ns) / 1e9;
    });
}

// Context switches (voluntary and not) of the threads whose name starts with
// `prefix`: each one a wake-up or a preemption.
double threadSwitches(const std::string& prefix) {
    return overThreads(prefix, [](const std::string& dir) {
        double switches = 0;
        std::ifstream status(dir + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.find("ctxt_switches:") != std::string::npos)
                switches += std::stod(line.substr(line.find(':') + 1));
        }
        return switches;
    });
}

// User plus system time of the whole process, threads that have already ended included, unlike
// threadCpu(), which sees only those alive now.
double processCpu() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
           usage.ru_stime.tv_usec / 1e6;
}

struct Live {
    LinuxRuntime runtime;
    std::shared_ptr<DbusWorkspace> workspace = std::make_shared<DbusWorkspace>();
    std::shared_ptr<LinuxCaptureService> service =
        std::make_shared<LinuxCaptureService>(workspace, std::vector<std::string>{kMusicBundleIdentifier});
    std::shared_ptr<MusicAudioCapture> capture =
        std::make_shared<MusicAudioCapture>(runtime, service, workspace);

    bool run(Task<> task, double seconds) {
        // Shared, not a plain local: after a timeout the task may still finish later and set the
        // flag when run() has returned.
        auto done = std::make_shared<bool>(false);
        // Captures nothing and takes both values as parameters, because a coroutine keeps its
        // parameters in its own frame, whereas captures would die with the lambda.
        auto wrapped = [](Task<> inner, std::shared_ptr<bool> flag) -> Task<> {
            co_await inner;
            *flag = true;
        };
        spawn(runtime.mainThread(), wrapped(std::move(task), done));
        return runtime.glibMainThread().runUntil([&] { return *done; }, seconds);
    }
    std::string state() { return capture->snapshot().at("state").get<std::string>(); }
    // Polls the snapshot every millisecond until it says "signal"; the seconds it took.
    double untilSignal(double start, double seconds) {
        // NaN stands for "not seen yet" and is also the result when the time runs out. Once set,
        // later polls leave it alone, so the first sighting counts.
        double seen = NAN;
        const TimerId timer = runtime.mainThread().every(0.001, [&] {
            if (std::isnan(seen) && state() == "signal") seen = runtime.clock().uptime() - start;
        });
        runtime.glibMainThread().runUntil([&] { return !std::isnan(seen); }, seconds);
        // The callback refers to locals of this function, so the timer must be gone before
        // returning.
        runtime.mainThread().cancel(timer);
        return seen;
    }
};

bool liveSession(benchmark::State& state) {
    if (std::getenv("VELMORA_MUSIC_PID") == nullptr) {
        state.SkipWithError("needs the stand-in Music playing (run bench/run audio.capture)");
        return false;
    }
    return true;
}

void liveBufferAgeAtSixtyHertz(benchmark::State& state) {
    if (!liveSession(state)) return;
    Live live;
    live.run(live.capture->start(), completionDeadline + 1);
    if (std::isnan(live.untilSignal(live.runtime.clock().uptime(), 10))) {
        state.SkipWithError("no signal from Music");
        return;
    }
    std::vector<double> ages;
    double cpu = 0, analysis = 0, pulse = 0, audio = 0, switches = 0;
    for (auto _ : state) {
        const auto before = live.capture->snapshot();
        const double cpu0 = processCpu(), analysis0 = threadCpu("music.audio"),
                     pulse0 = threadCpu("velmora.pulse");
        const double switches0 = threadSwitches("music.audio") + threadSwitches("velmora.pulse");
        const TimerId timer = live.runtime.mainThread().every(1.0 / 60, [&] {
            const auto packet = live.capture->snapshot();
            if (packet.at("state") == "signal") ages.push_back(packet.at("bufferAgeMs").get<double>());
        });
        const double seconds = 10;
        live.runtime.glibMainThread().runUntil([] { return false; }, seconds);
        live.runtime.mainThread().cancel(timer);
        const auto after = live.capture->snapshot();
        cpu += processCpu() - cpu0;
        analysis += threadCpu("music.audio") - analysis0;
        pulse += threadCpu("velmora.pulse") - pulse0;
        switches += threadSwitches("music.audio") + threadSwitches("velmora.pulse") - switches0;
        audio += (after.at("frames").get<double>() - before.at("frames").get<double>()) / rate;
    }
    live.run(live.capture->stop(), completionDeadline + 1);
    state.counters["snapshots"] = static_cast<double>(ages.size());
    state.counters["bufferAgeMs_median"] = percentile(ages, 0.5);
    state.counters["bufferAgeMs_p95"] = percentile(ages, 0.95);
    state.counters["bufferAgeMs_max"] = percentile(ages, 1.0);
    state.counters["audio_s"] = audio;
    state.counters["cpu_ms_per_audio_s"] = 1000 * cpu / audio;
    state.counters["analysis_thread_ms_per_audio_s"] = 1000 * analysis / audio;
    state.counters["pulse_thread_ms_per_audio_s"] = 1000 * pulse / audio;
    // The capture's threads (the sound server's loop and, where there is one,
    // the analysis queue): their wake-ups per second of audio.
    state.counters["capture_wakeups_per_audio_s"] = switches / audio;
}
BENCHMARK(liveBufferAgeAtSixtyHertz)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void liveStartToFirstSignal(benchmark::State& state) {
    if (!liveSession(state)) return;
    Live live;
    std::vector<double> delays;
    for (auto _ : state) {
        // Read before the spawn, so the work of start() itself is part of the delay.
        const double start = live.runtime.clock().uptime();
        // Spawned without waiting for it to complete, since the signal is polled for while start()
        // is still under way.
        spawn(live.runtime.mainThread(), live.capture->start());
        const double delay = live.untilSignal(start, 10);
        // Stops before looking at the result, so a failed attempt is also shut down and the next
        // iteration begins from a stopped capture.
        live.run(live.capture->stop(), completionDeadline + 1);
        if (std::isnan(delay)) {
            state.SkipWithError("no signal from Music");
            return;
        }
        delays.push_back(delay * 1000);
    }
    state.counters["startToSignalMs_median"] = percentile(delays, 0.5);
    state.counters["startToSignalMs_max"] = percentile(delays, 1.0);
}
// The iteration time also contains stop(), so the delay is to be read from the counters.
BENCHMARK(liveStartToFirstSignal)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

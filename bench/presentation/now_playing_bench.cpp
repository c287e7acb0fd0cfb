// What the now-playing inspection and the artwork capture cost against the
// stand-in Music, which this benchmark starts itself inside the private
// desktop session of `bench/run presentation`:
//   - one accessibility request (the baseline of the inspection),
//   - refresh() from the call to its publication on the main thread, with
//     the accessibility requests one refresh makes,
//   - a 256 x 256 JPEG and its base64 (the baseline of the capture),
//   - capture() from the call to the data address, split into the shareable
//     content, the first complete frame and the encoding, on a Music that
//     has been running for a while and as the first capture after Music
//     started.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Velmora/music/system_music_ax_client.h"
#include "Velmora/platform/linux/accessibility/atspi_accessibility.h"
#include "Velmora/platform/linux/bus/gdbus_workspace.h"
#include "Velmora/platform/linux/capture/capture_service.h"
#include "Velmora/platform/linux/imaging/turbojpeg_imaging.h"
#include "Velmora/platform/linux/runtime/glib_runtime.h"
#include "Velmora/platform/task.h"
#include "Velmora/presentation/music_cover_capture.h"
#include "Velmora/presentation/music_presentation.h"
#include "tests/platform/standin_process.h"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;

// Members are built in declaration order and destroyed in reverse. The client, the presentation
// and the cover capture take references or pointers to members above them, so runtime, workspace
// and accessibility must stay first. Since standIn is declared after the services that read it,
// the process object goes before they do.
struct Services {
    platform::LinuxRuntime runtime;
    std::shared_ptr<platform::DbusWorkspace> workspace = std::make_shared<platform::DbusWorkspace>();
    platform::AtspiAccessibility accessibility;
    music::SystemMusicAXClient client{accessibility, *workspace, runtime.clock()};
    std::shared_ptr<platform::LinuxImaging> imaging = std::make_shared<platform::LinuxImaging>();
    std::shared_ptr<platform::LinuxCaptureService> capture = std::make_shared<platform::LinuxCaptureService>(
        workspace, std::vector<std::string>{"com.apple.Music"});
    presentation::MusicPresentation presentation{runtime, accessibility, *workspace};
    std::shared_ptr<presentation::MusicCoverCapture> cover =
        std::make_shared<presentation::MusicCoverCapture>(runtime, capture, imaging);
    std::optional<platform::StandInProcess> standIn;
    // Both baselines are medians left behind by earlier benchmarks. They stay empty when a filter
    // leaves those benchmarks out, and the ratio counters are then omitted.
    std::optional<double> baselineRequestMs;
    std::optional<double> baselineEncodingMs;
};

Services& services() {
    static Services s;
    return s;
}

double milliseconds(Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

// Takes the nearest rank without interpolating. For 60 values and p = 0.95, 0.95 * 59 + 0.5 =
// 56.55 truncates to index 56. For 300 values the median is index 150, the upper of the two middle
// ones. The vector is passed by value, so sorting leaves the caller's samples in order.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

void report(benchmark::State& state, const char* name, const std::vector<double>& ms) {
    state.counters[std::string(name) + "_median_ms"] = percentile(ms, 0.5);
    state.counters[std::string(name) + "_p95_ms"] = percentile(ms, 0.95);
}

// A paused stand-in whose track display can be read; false when it never could.
bool startMusic() {
    auto& s = services();
    // The old process has to go before the new one starts, and the wait below lets its entry leave
    // the list of running applications. Otherwise the new snapshot could be answered by the old
    // Music.
    s.standIn.reset();
    platform::waitFor([&] { return s.workspace->runningApplications("com.apple.Music").empty(); }, 5.0);
    s.standIn.emplace(std::vector<std::string>{"--paused", "--no-audio"});
    return platform::waitFor([&] { return s.client.snapshot(true).trackKey.has_value(); }, 20.0);
}

bool ensureMusic() {
    auto& s = services();
    return (s.standIn && s.client.snapshot(true).trackKey) || startMusic();
}

void refreshNow() {
    auto& s = services();
    bool done = false;
    // Set before refresh(), so that a publication during the call itself is noticed too. The
    // result arrives on the main thread, which is this one, so the loop must be run here for it to
    // be delivered. After 10 seconds the wait ends without telling the caller.
    s.presentation.onChange = [&] { done = true; };
    s.presentation.refresh();
    s.runtime.glibMainThread().runUntil([&] { return done; }, 10.0);
}

std::optional<platform::Rect> artwork() {
    // The nodes are read from the presentation's last value, so a refresh comes first. The first
    // AXImage node with an imageIndex wins, and that index selects its rectangle in images().
    // Without such a node the result is empty.
    refreshNow();
    auto& s = services();
    for (const auto& node : s.presentation.value().at("nodes")) {
        if (node.value("role", "") == "AXImage" && node.contains("imageIndex")) {
            return s.presentation.images().at(node.at("imageIndex").get<std::size_t>());
        }
    }
    return std::nullopt;
}

std::optional<std::string> captureNow(const platform::Rect& rect) {
    auto& s = services();
    // Two levels are needed: an empty outer optional means that the capture has not finished, an
    // empty inner one that it finished without data. The wait below tests only the outer level, so
    // a failed capture ends it at once. The return value folds both cases into nullopt.
    std::optional<std::optional<std::string>> result;
    // The lambda captures nothing and takes what it needs as parameters, because a coroutine keeps
    // copies of its parameters in its own frame, while captures would stay in the lambda object.
    auto run = [](std::shared_ptr<presentation::MusicCoverCapture> cover, platform::Rect rect,
                  std::optional<std::optional<std::string>>* out) -> platform::Task<> {
        *out = co_await cover->capture(rect);
    };
    platform::spawn(s.runtime.mainThread(), run(s.cover, rect, &result));
    s.runtime.glibMainThread().runUntil([&] { return result.has_value(); }, 10.0);
    return result.value_or(std::nullopt);
}

void BM_OneRequest(benchmark::State& state) {
    auto& s = services();
    if (!ensureMusic()) return state.SkipWithError("the stand-in Music cannot be read");
    auto app = s.accessibility.applicationElement(s.standIn->pid());
    std::vector<double> ms;
    for (auto _ : state) {
        auto start = Clock::now();
        benchmark::DoNotOptimize(app.string("AXRole"));
        ms.push_back(milliseconds(start));
    }
    report(state, "request", ms);
    // BM_Refresh divides its own median by this one, so this benchmark has to be registered before
    // it.
    s.baselineRequestMs = percentile(ms, 0.5);
}
BENCHMARK(BM_OneRequest)->Iterations(300)->Unit(benchmark::kMillisecond);

void BM_Refresh(benchmark::State& state) {
    auto& s = services();
    if (!ensureMusic()) return state.SkipWithError("the stand-in Music cannot be read");
    std::vector<double> ms;
    // Read after ensureMusic(), so the requests spent on finding or starting Music are not charged
    // to the refreshes.
    auto requests = s.accessibility.requestCount();
    for (auto _ : state) {
        auto start = Clock::now();
        refreshNow();
        ms.push_back(milliseconds(start));
    }
    // refreshNow() does not report a timeout, so the state published last is checked once after
    // the loop.
    if (s.presentation.value().value("state", "") != "ready")
        state.SkipWithError("the inspection did not reach Music");
    report(state, "refresh", ms);
    state.counters["requests_per_refresh"] =
        static_cast<double>(s.accessibility.requestCount() - requests) / static_cast<double>(ms.size());
    if (s.baselineRequestMs && *s.baselineRequestMs > 0) {
        state.counters["x_request"] = percentile(ms, 0.5) / *s.baselineRequestMs;
    }
}
BENCHMARK(BM_Refresh)->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_Encoding(benchmark::State& state) {
    auto& s = services();
    std::vector<std::uint8_t> pixels(256 * 256 * 4);
    // Gives the encoder varied bytes that are the same in every run. A row is 1024 bytes, so i >>
    // 10 is the row number: at i = 1024 the product 7168 has a zero low byte and the pixel byte
    // becomes 1.
    for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<std::uint8_t>((i * 7) ^ (i >> 10));
    platform::ImageBuffer image{256, 256, 256 * 4, platform::pixelFormatBGRA, pixels.data()};
    std::vector<double> ms;
    for (auto _ : state) {
        auto start = Clock::now();
        auto jpeg = s.imaging->jpegData(image, 0.86);
        benchmark::DoNotOptimize(s.imaging->base64(*jpeg));
        ms.push_back(milliseconds(start));
    }
    report(state, "encoding", ms);
    s.baselineEncodingMs = percentile(ms, 0.5);
}
BENCHMARK(BM_Encoding)->Iterations(300)->Unit(benchmark::kMillisecond);

// The split of the captures that got a frame.
struct Split {
    std::vector<double> total, content, frame, encoding;
    void add() {
        // The cover keeps the timings of its latest capture only, so add() must follow each
        // successful capture before the next one begins. The factor 1000 turns seconds into
        // milliseconds.
        const auto& t = services().cover->lastTimings();
        total.push_back(t.total * 1000);
        content.push_back(t.content * 1000);
        frame.push_back(t.firstFrame * 1000);
        encoding.push_back(t.encoding * 1000);
    }
    // The calls below need the leading :: because this member hides the free function of the same
    // name.
    void report(benchmark::State& state) const {
        ::report(state, "capture", total);
        ::report(state, "content", content);
        ::report(state, "first_frame", frame);
        ::report(state, "encode", encoding);
        auto& s = services();
        if (s.baselineEncodingMs && *s.baselineEncodingMs > 0) {
            state.counters["x_encoding"] = percentile(total, 0.5) / *s.baselineEncodingMs;
        }
    }
};

void BM_Capture(benchmark::State& state) {
    if (!ensureMusic()) return state.SkipWithError("the stand-in Music cannot be read");
    // Looked up once and used for every iteration, which leaves the refresh out of the measured
    // captures. This relies on the same Music process staying up throughout.
    auto rect = artwork();
    if (!rect) return state.SkipWithError("no artwork candidate");
    Split split;
    for (auto _ : state) {
        if (!captureNow(*rect)) return state.SkipWithError(services().cover->lastError().c_str());
        split.add();
    }
    split.report(state);
}
BENCHMARK(BM_Capture)->Iterations(60)->Unit(benchmark::kMillisecond);

// Music started afresh before every capture (its start is not timed).
void BM_FirstCaptureAfterMusicStarts(benchmark::State& state) {
    Split split;
    for (auto _ : state) {
        state.PauseTiming();
        if (!startMusic()) return state.SkipWithError("the stand-in Music cannot be read");
        // Each iteration has a new Music process, so the rectangle is looked up again and not
        // carried over from the previous one.
        auto rect = artwork();
        if (!rect) return state.SkipWithError("no artwork candidate");
        state.ResumeTiming();
        if (!captureNow(*rect)) return state.SkipWithError(services().cover->lastError().c_str());
        split.add();
    }
    split.report(state);
}
BENCHMARK(BM_FirstCaptureAfterMusicStarts)->Iterations(8)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    services().standIn.reset();
    benchmark::Shutdown();
    return 0;
}

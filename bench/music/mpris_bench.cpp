// What following a media player costs over the real session bus, against
// Debian's mpv with its MPRIS plug-in that this program starts (run through
// `bench/run music.mpris`, inside a private desktop session): a full
// state read, a property change to the executor's new packet, and command to
// confirmed finish.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "Velmora/music/mpris_music_client.h"
#include "Velmora/music/music_accessibility.h"
#include "Velmora/platform/linux/media/gdbus_media_players.h"
#include "Velmora/platform/linux/runtime/glib_runtime.h"
#include "bench/music/percentile.h"
#include "tests/support/mpv_player.h"

namespace {

using namespace velmora;
using Availability = music::MusicAXSnapshot::Availability;
using Milliseconds = std::chrono::duration<double, std::milli>;

const std::string kMpv = "org.mpris.MediaPlayer2.mpv";

struct Services {
    platform::LinuxRuntime runtime;
    platform::GdbusMediaPlayers players{runtime.mainThread()};
    platform::TemporaryFolder folder;
    std::optional<platform::MpvPlayer> mpv;
    std::shared_ptr<music::MprisMusicClient> client =
        std::make_shared<music::MprisMusicClient>(players, kMpv);

    Services() {
        std::vector<std::filesystem::path> files;
        // Long tracks, so that none ends while it is measured.
        for (int i = 0; i < 4; ++i) {
            files.push_back(folder.path() / ("tone" + std::to_string(i) + ".wav"));
            platform::writeTone(files.back(),
                                {"Tone " + std::to_string(i), "Bench", "Generated", 440.0 + 110 * i, 60});
        }
        mpv.emplace(files, std::vector<std::string>{"--loop-playlist"});
    }
};

Services& services() {
    static Services s;
    return s;
}

bool ensureReady() {
    auto& s = services();
    return s.runtime.glibMainThread().runUntil(
        [&] {
            auto snapshot = s.client->snapshot(true);
            return snapshot.availability == Availability::ready && snapshot.trackKey &&
                   snapshot.progressFraction;
        },
        20.0);
}

using bench::percentile;

void report(benchmark::State& state, const std::vector<double>& ms, const char* prefix = "") {
    std::string p(prefix);
    state.counters[p + "median_ms"] = percentile(ms, 0.5);
    state.counters[p + "p95_ms"] = percentile(ms, 0.95);
    state.counters[p + "max_ms"] = ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end());
}

// The executor's whole reading of the player: the listing from memory, then
// every property in one request, mapped into a snapshot with the track.
void BM_StateRead(benchmark::State& state) {
    if (!ensureReady()) return state.SkipWithError("mpv is not readable");
    std::vector<double> ms;
    int incomplete = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto snapshot = services().client->snapshot(true);
        ms.push_back(Milliseconds(std::chrono::steady_clock::now() - start).count());
        if (snapshot.availability != Availability::ready || !snapshot.trackKey ||
            !snapshot.progressFraction) {
            ++incomplete;
        }
    }
    report(state, ms);
    state.counters["incomplete"] = incomplete;
}
BENCHMARK(BM_StateRead)->Iterations(500)->Unit(benchmark::kMillisecond);

// A property change to the executor's packet showing it: from the
// PropertiesChanged notification on the main thread (through the read it
// starts and the publication), and from the answer to the playback command
// that caused it (which adds the player's own delay before it signals; mpv's
// plug-in takes up to about 100 ms).
void BM_PropertyChangeToPacket(benchmark::State& state) {
    auto& s = services();
    if (!ensureReady()) return state.SkipWithError("mpv is not readable");
    music::MusicAccessibility executor(s.runtime, s.client);
    std::optional<std::chrono::steady_clock::time_point> signalled;
    auto subscription = s.players.observe([&](const platform::MediaPlayerChange& change) {
        if (change.kind != platform::MediaPlayerChange::Kind::properties) return;
        if (!signalled) signalled = std::chrono::steady_clock::now();
        executor.read();
    });
    auto& main = s.runtime.glibMainThread();
    executor.read();
    main.runUntil([&] { return !executor.isConnecting(); }, 10.0);
    std::vector<double> fromSignal, fromCommand;
    int missed = 0;
    for (auto _ : state) {
        auto listed = s.players.players();
        auto mpv =
            std::find_if(listed.begin(), listed.end(), [](const auto& p) { return p.busName == kMpv; });
        if (mpv == listed.end()) return state.SkipWithError("mpv has gone");
        std::string before = executor.value().value("state", "");
        signalled.reset();
        if (s.players.command(*mpv, platform::MediaPlayerCommand::playPause, 1.0) !=
            platform::MediaPlayerStatus::ok) {
            ++missed;
            continue;
        }
        auto answered = std::chrono::steady_clock::now();
        bool changed = main.runUntil([&] { return executor.value().value("state", "") != before; }, 5.0);
        auto published = std::chrono::steady_clock::now();
        if (changed && signalled) {
            fromSignal.push_back(Milliseconds(published - *signalled).count());
            fromCommand.push_back(Milliseconds(published - answered).count());
        } else {
            ++missed;
        }
        main.runUntil([&] { return !executor.isConnecting(); }, 5.0);
    }
    report(state, fromSignal, "signal_");
    report(state, fromCommand, "command_");
    state.counters["missed"] = missed;
}
BENCHMARK(BM_PropertyChangeToPacket)->Iterations(40)->Unit(benchmark::kMillisecond);

// Command to confirmed finish through the executor, which checks at each of
// the player's own change reports as well as at its polls every 0.25 s:
// "elapsedMs" of the record, from perform() to the record, and how many were
// confirmed when the method answered and by the player's signal rather than
// by a poll.
void BM_CommandToConfirmedFinish(benchmark::State& state) {
    static const char* commands[] = {"playpause", "next", "previous"};
    const char* command = commands[state.range(0)];
    auto& s = services();
    if (!ensureReady()) return state.SkipWithError("mpv is not readable");
    music::MusicAccessibility executor(s.runtime, s.client);
    auto& main = s.runtime.glibMainThread();
    std::vector<double> elapsed, wall;
    int unconfirmed = 0, byAnswer = 0, bySignal = 0;
    for (auto _ : state) {
        executor.read();
        main.runUntil([&] { return !executor.isConnecting(); }, 10.0);
        auto records = executor.commandHistory().size();
        auto start = std::chrono::steady_clock::now();
        executor.perform(command);
        main.runUntil([&] { return executor.commandHistory().size() > records; }, 10.0);
        const auto& record = executor.commandHistory().back();
        if (record.value("verified", false)) {
            elapsed.push_back(record.value("elapsedMs", 0.0));
            wall.push_back(Milliseconds(std::chrono::steady_clock::now() - start).count());
            const std::string by = record.value("confirmedBy", "");
            if (by == "answer") ++byAnswer;
            if (by == "signal") ++bySignal;
        } else {
            ++unconfirmed;
        }
    }
    report(state, elapsed, "elapsed_");
    report(state, wall, "perform_to_record_");
    state.counters["unconfirmed"] = unconfirmed;
    state.counters["by_answer"] = byAnswer;
    state.counters["by_signal"] = bySignal;
}
BENCHMARK(BM_CommandToConfirmedFinish)
    ->ArgName("command")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(12)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

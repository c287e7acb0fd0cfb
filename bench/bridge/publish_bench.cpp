/*
 * Times the making of the JSON text for the page and for the diagnostic records, and counts the
 * bytes one packet takes. Each benchmark builds its own World before its timed loop.
 * BM_StatePacket and BM_PacketBytes then ask state() for a new packet at an advancing time, while
 * BM_DiagnosticRecords hands the same fields to the record builders directly. BM_PacketBytes sends
 * its packets through a real bridge into a recording view and reports sizes as counters beside the
 * time.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Velmora/bridge/state_packets.h"
#include "Velmora/bridge/visual_bridge.h"
#include "tests/support/recording_web_view.h"

namespace {

using velmora::platform::Packet;

// Shapes and sizes as the running application has them: a 20-band spectrum,
// a 256-pixel JPEG thumbnail as a data URI, the panel's pointer records.
struct World {
    Packet panel = {{"expanded", true},
                    {"frame", {100, 800, 360, 520}},
                    {"hasFocus", true},
                    {"reduceMotion", false},
                    {"reduceTransparency", false},
                    {"increaseContrast", false},
                    {"motion", {{"durationMs", 310.5}, {"overshoot", 0.0}}}};
    Packet settings = {{"shape", 2},          {"quality", "detail"},    {"sensitivity", 1.4},
                       {"intensity", 0.85},   {"capsuleOpacity", 0.72}, {"visualPaused", false},
                       {"musicEnabled", true}};
    // Filled by the constructor, since its spectrum comes from a loop; state() changes a copy of
    // it only.
    Packet audio;
    Packet control = {{"state", "ready"},
                      {"authorized", true},
                      {"playbackState", "playing"},
                      {"capabilities", {{"playPause", true}, {"nextTrack", true}, {"previousTrack", true}}},
                      {"title", "A Song"},
                      {"artist", "A Band"},
                      {"album", "An Album"},
                      {"position", 61.2}};
    Packet presentation = {{"state", "ready"},
                           {"revision", 41},
                           {"pid", 4242},
                           {"windowFrame", {260, 160, 900, 640}},
                           {"metadata",
                            {{"title", "A Song"},
                             {"artist", "A Band"},
                             {"album", "An Album"},
                             {"trackKey", "A Song | A Band | An Album"}}},
                           {"images", Packet::array({{472.0, 221.0, 48.0, 48.0}})}};
    // 24000 base64 characters stand for 18000 bytes of picture, 4 characters for every 3 bytes;
    // the prefix adds 23 more.
    std::string cover = "data:image/jpeg;base64," + std::string(24000, 'Q');

    World() {
        Packet spectrum = Packet::array();
        for (int i = 0; i < 20; ++i) spectrum.push_back(0.01 * i + 0.003);
        // Music's window as the inspector records it: menus, their items
        // (off screen while closed), the toolbar's buttons and texts.
        Packet nodes = Packet::array();
        // The remainders mix the records: i = 5 gives depth 4, an empty description and "AXMenu".
        // Of the 30 nodes 6 are "AXMenu" and 8 are described as "Play".
        for (int i = 0; i < 30; ++i) {
            nodes.push_back({{"depth", 2 + i % 3},
                             {"description", i % 4 == 0 ? "Play" : ""},
                             {"frame", {-2147483648.0, -2147483648.0, 1.0, 1.0}},
                             {"role", i % 5 == 0 ? "AXMenu" : "AXMenuItem"},
                             {"title", "Menu item " + std::to_string(i)}});
        }
        presentation["nodes"] = nodes;
        audio = {{"state", "listening"}, {"detail", "Listening to Music"},
                 {"live", true},         {"level", 0.41},
                 {"peak", 0.77},         {"bass", 0.5},
                 {"mid", 0.3},           {"treble", 0.2},
                 {"spectrum", spectrum}, {"centroid", 0.31},
                 {"flatness", 0.12},     {"flux", 0.05},
                 {"buffers", 18000}};
    }

    Packet state(double now) const {
        Packet packet;
        packet["app"] = velmora::appValue({panel, settings, false, true, "development", false});
        // A copy, because the method is const and the next packet must start from the same base.
        Packet live = audio;
        live["spectrum"][0] = 0.001 * now;  // the sound moves from packet to packet
        packet["audio"] = std::move(live);
        packet["music"] = velmora::musicValue(
            {false, "", control, presentation, "A Song | A Band | An Album", cover, false, ""});
        packet["nativeTime"] = now;
        return packet;
    }
};

// Takes the value at the rounded-down rank, without interpolating: for 20 values 0.95 * 19 =
// 18.05, so index 18, the second largest. Needs at least one value, as size() - 1 wraps round at
// zero.
double percentile95(const std::vector<double>& values) {
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    return sorted[static_cast<std::size_t>(0.95 * static_cast<double>(sorted.size() - 1))];
}

// Building the packet lies inside the timed loop, so the result covers copying the fields,
// serialising them and wrapping the text in the script call.
void BM_StatePacket(benchmark::State& state) {
    World world;
    double now = 1000;
    for (auto _ : state) {
        auto json = velmora::platform::serializeASCII(world.state(now += 1.0 / 60));
        std::string script = "window.receiveNative?.(" + *json + ")";
        benchmark::DoNotOptimize(script);
    }
}
// The p95 ranks the 20 repetitions, each already an average over its iterations; it does not show
// a single slow packet.
BENCHMARK(BM_StatePacket)->Repetitions(20)->ComputeStatistics("p95", percentile95)->DisplayAggregatesOnly();

// What crosses to the page per packet through the bridge, by entry, and the
// whole packet the first time (with the artwork) and every time after
// (without it). Above 4 KB WebKit's channel carries a message in a
// shared-memory segment of its own rather than inline. The time includes the
// recording view's replay of the page's side.
void BM_PacketBytes(benchmark::State& state) {
    World world;
    auto web = std::make_shared<velmora::platform::RecordingWebView>();
    // Made anew on every call: the library may call this function several times to settle the
    // iteration count, and firstBytes needs a bridge that has sent nothing yet.
    auto bridge = std::make_shared<velmora::VisualBridge>();
    bridge->webView = web;
    double now = 1000;
    const auto bytes = [](const Packet& packet) { return static_cast<double>(packet.dump().size()); };
    const Packet first = world.state(now);
    bridge->send(first);
    web->completeEvaluation();
    // Read before the loop, whose sends replace the count.
    const double firstBytes = static_cast<double>(bridge->lastSentBytes());
    for (auto _ : state) {
        bridge->send(world.state(now += 1.0 / 30));
        web->completeEvaluation();
    }
    state.counters["firstBytes"] = firstBytes;
    // The size of the last packet sent, not an average.
    state.counters["repeatBytes"] = static_cast<double>(bridge->lastSentBytes());
    // These sizes come from dumping the first packet's entries, not from what the bridge sent.
    // "presentation" and "artwork" lie inside "music", so adding all five would count them twice.
    state.counters["app"] = bytes(first["app"]);
    state.counters["audio"] = bytes(first["audio"]);
    state.counters["music"] = bytes(first["music"]);
    state.counters["presentation"] = bytes(first["music"]["presentation"]);
    state.counters["artwork"] = bytes(first["music"]["artwork"]);
}
BENCHMARK(BM_PacketBytes);

// One iteration makes both records, so the time is their sum, including the copies of World's
// fields into the inputs.
void BM_DiagnosticRecords(benchmark::State& state) {
    World world;
    for (auto _ : state) {
        velmora::HealthInputs health;
        health.audio = world.audio;
        health.music = world.control;
        auto h = velmora::platform::serializeSorted(velmora::healthRecord(health));
        velmora::StatusInputs status;
        status.app = velmora::appValue({world.panel, world.settings, false, true, "development", false});
        status.audio = world.audio;
        status.music =
            velmora::musicValue({false, "", world.control, world.presentation, "k", world.cover, false, ""});
        // The inputs are filled afresh in each iteration, so they can be moved from here; World
        // itself stays whole for the next one.
        auto s = velmora::platform::serializeSorted(velmora::statusRecord(std::move(status)));
        benchmark::DoNotOptimize(h);
        benchmark::DoNotOptimize(s);
    }
}
// DisplayAggregatesOnly() hides the single repetitions on the console only; an output file still
// lists them.
BENCHMARK(BM_DiagnosticRecords)
    ->Repetitions(20)
    ->ComputeStatistics("p95", percentile95)
    ->DisplayAggregatesOnly();

}  // namespace

BENCHMARK_MAIN();

// The bridge to the page through WebKitGTK: a 30 kB state packet evaluated
// into a loaded page until its completion arrives, and a message the page
// posts through our web-process extension until the handler has it, each
// against the round trip of a trivial evaluation in the same run. Medians and
// 95th percentiles of single round trips. Needs a display: `bench/run web` starts a
// private desktop session.

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Velmora/platform/linux/runtime/glib_main_thread.h"
#include "Velmora/platform/linux/web/gtk_web_clipping_container.h"
#include "Velmora/platform/linux/web/webkit_view.h"
#include "Velmora/platform/packet.h"
#include "Velmora/server/local_web_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using velmora::platform::Packet;

double quantile(std::vector<double> values, double q) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    auto index = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// A state packet of about 30 kB: the audio features with their spectrum, the
// Music sub-packet with a thumbnail as a data URI, the panel packet.
std::string statePacket() {
    Packet audio{{"rms", 0.31},        {"peak", 0.82},     {"low", 0.4},   {"mid", 0.2},        {"high", 0.1},
                 {"centroid", 1834.5}, {"flatness", 0.12}, {"flux", 0.03}, {"state", "running"}};
    for (int i = 0; i < 20; ++i) audio["spectrum"].push_back(0.05 * i);
    Packet music{{"state", "ready"},   {"authorized", true}, {"title", "Night Drive"},
                 {"artist", "Tallow"}, {"album", "Mere"},    {"playbackState", "playing"}};
    std::string artwork = "data:image/jpeg;base64,";
    // Appends whole chunks until the length reaches 29400. The prefix has 23 characters and a
    // chunk 68, so 432 chunks give 29399, one short, and the 433rd brings it to 29467. The other
    // fields make up the rest of the packet.
    while (artwork.size() < 29400)
        artwork += "/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAgGBgcGBQgHBwcJCQgKDBQNDAsLDBkSEw8U";
    music["artwork"] = artwork;
    Packet app{{"expanded", true}, {"visible", true}, {"frame", {600, 780, 420, 260}}, {"native", true}};
    Packet packet{{"app", app}, {"audio", audio}, {"music", music}, {"nativeTime", 12345.678}};
    // If the packet cannot be serialised, an empty object is sent instead; the script_bytes
    // counter would then show a tiny script.
    return velmora::platform::serializeCompact(packet).value_or("{}");
}

// Owns the server, the web view and the loop that drives them. open() must succeed before
// evaluate() or message() is called, as both use web and main without checking them.
struct Page {
    std::unique_ptr<velmora::platform::GLibMainThread> main;
    std::unique_ptr<velmora::LocalWebServer> server;
    std::unique_ptr<velmora::platform::WebKitView> web;
    velmora::platform::WebClippingContainer* clip = nullptr;
    GtkWidget* window = nullptr;
    int messages = 0;
    bool ready = false;

    bool open() {
        if (!gtk_init_check(nullptr, nullptr)) return false;
        main = std::make_unique<velmora::platform::GLibMainThread>();
        server = std::make_unique<velmora::LocalWebServer>(BENCH_WEB_PAGES, *main);
        std::optional<std::uint16_t> port;
        // A true result from start() means failure. The port comes through the callback, so the
        // loop runs until it is there; the address loaded below needs it.
        if (server->start([&](std::uint16_t p) { port = p; })) return false;
        if (!main->runUntil([&] { return port.has_value(); }, 10)) return false;
        std::string failure;
        web = velmora::platform::WebKitView::create(VELMORA_WEB_EXTENSION_DIR, failure);
        if (!web) {
            std::fprintf(stderr, "%s\n", failure.c_str());
            return false;
        }
        // Registered before the page is loaded, so that its "ready" message cannot arrive unheard.
        // Every message is counted, whatever its action, and the body is tested for being an
        // object before a key is looked up in it.
        web->addScriptMessageHandler("native", [this](const velmora::platform::ScriptMessage& m) {
            ++messages;
            if (m.body.is_object() && m.body.value("action", "") == "ready") ready = true;
        });
        clip = new velmora::platform::WebClippingContainer;
        clip->setWebView(*web);
        web->setFrame({0, 0, 420, 260});
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_widget_set_size_request(window, 420, 260);
        gtk_container_add(GTK_CONTAINER(window), clip->widget());
        gtk_widget_show_all(window);
        web->load("http://127.0.0.1:" + std::to_string(*port) + "/receive.html", 60);
        return main->runUntil([&] { return ready; }, 30);
    }

    // One evaluation, start to completion.
    double evaluate(const std::string& script) {
        // The completion is delivered by the main loop, so the function runs the loop itself until
        // the flag is set. The result is in seconds, as SetIterationTime() expects.
        bool done = false;
        const auto start = Clock::now();
        web->evaluateJavaScript(script, [&](velmora::platform::ScriptResult) { done = true; });
        main->runUntil([&] { return done; }, 10);
        return std::chrono::duration<double>(Clock::now() - start).count();
    }

    // Asked for by the native side, posted by the page, until it is handled.
    double message() {
        // The counter is compared with its value before the request, because earlier messages,
        // "ready" among them, have already raised it.
        const int before = messages;
        const auto start = Clock::now();
        // The sample covers both directions, the script going to the page and the message coming
        // back. The closing 0 makes the script end in a plain number, whatever postMessage
        // returns. No completion is passed, since only the message ends the wait.
        web->evaluateJavaScript(
            "window.webkit.messageHandlers.native.postMessage({action: 'visualStats', value: {fps: 60}}); 0",
            nullptr);
        main->runUntil([&] { return messages > before; }, 10);
        return std::chrono::duration<double>(Clock::now() - start).count();
    }
};

Page& page() {
    // Opened once, on first use, and never deleted, so all benchmarks share one loaded page. If it
    // cannot be opened the process exits with 2, since no benchmark here can run without it.
    static Page* shared = [] {
        auto* p = new Page;
        if (!p->open()) {
            std::fprintf(stderr, "the page did not load (run inside scripts/desktop-session)\n");
            std::exit(2);
        }
        return p;
    }();
    return *shared;
}

template <class Step>
void measure(benchmark::State& state, Step step) {
    std::vector<double> samples;
    // Twenty unrecorded steps come first. The very first one also opens the page through page(),
    // so neither the loading nor the first slow evaluations enter the samples.
    for (int warm = 0; warm < 20; ++warm) step();
    for (auto _ : state) {
        const double s = step();
        samples.push_back(s);
        // The benchmarks use manual time, so the library reports exactly the sample that also goes
        // into the quantiles.
        state.SetIterationTime(s);
    }
    state.counters["median_us"] = quantile(samples, 0.5) * 1e6;
    state.counters["p95_us"] = quantile(samples, 0.95) * 1e6;
}

void BM_EvaluateTrivial(benchmark::State& state) {
    measure(state, [] { return page().evaluate("0"); });
}
BENCHMARK(BM_EvaluateTrivial)->UseManualTime()->Iterations(500)->Unit(benchmark::kMicrosecond);

void BM_EvaluateStatePacket30kB(benchmark::State& state) {
    // Built once before the measurement, so serialising the packet is not part of a round trip.
    // The ?. turns the call into a no-op on a page that does not define receiveNative.
    const std::string script = "window.receiveNative?.(" + statePacket() + ")";
    state.counters["script_bytes"] = static_cast<double>(script.size());
    measure(state, [&] { return page().evaluate(script); });
}
BENCHMARK(BM_EvaluateStatePacket30kB)->UseManualTime()->Iterations(500)->Unit(benchmark::kMicrosecond);

void BM_MessageFromPage(benchmark::State& state) {
    measure(state, [] { return page().message(); });
}
BENCHMARK(BM_MessageFromPage)->UseManualTime()->Iterations(500)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

#include "live.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Velmora/audio/music_audio_capture.h"
#include "Velmora/music/music_source.h"
#include "Velmora/platform/linux/bus/gdbus_workspace.h"
#include "Velmora/platform/linux/media/gdbus_media_players.h"
#include "Velmora/platform/linux/capture/capture_service.h"
#include "Velmora/platform/linux/runtime/glib_runtime.h"
#include "Velmora/platform/music_application.h"
#include "Velmora/platform/packet.h"
#include "Velmora/platform/task.h"

namespace {

constexpr double interval = 0.5;

void printLine(const velmora::platform::Packet& packet) {
    // A packet that cannot be serialized is left out; the next tick tries again. Flushing after
    // each line lets a reader on a pipe see it at once.
    if (const auto line = velmora::platform::serializeCompact(packet)) {
        std::fwrite(line->data(), 1, line->size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
}

// The capture's target for a source: a player by its pid and the names its
// sound may go by instead.
velmora::AudioCaptureTarget targetOf(const velmora::music::Source& source) {
    if (source.music) return {};
    velmora::AudioCaptureTarget target{source.busName, source.pid, {}, source.identity};
    for (const auto& name : {source.desktopEntry, source.identity}) {
        if (!name.empty()) target.names.push_back(name);
    }
    return target;
}

}  // namespace

int runLive(std::optional<double> seconds, const std::string& sourceName) {
    using namespace velmora::platform;

    // Blocked before any thread exists, so that only the waiter below takes them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    LinuxRuntime runtime;
    MainThread& main = runtime.mainThread();
    auto workspace = std::make_shared<DbusWorkspace>();
    auto service = std::make_shared<LinuxCaptureService>(
        workspace, std::vector<std::string>{velmora::kMusicBundleIdentifier});
    auto capture = std::make_shared<velmora::MusicAudioCapture>(runtime, service, workspace);

    std::atomic<bool> signalled{false};
    std::atomic<bool> done{false};
    std::thread signalWaiter([&] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        signalled = true;
        main.post([] {});  // wakes the loop to look at the flag
    });

    auto players = std::make_shared<GdbusMediaPlayers>(main);
    velmora::music::MusicSource source(players, workspace, sourceName);
    // Named, not a temporary of the co_await: GCC 12 destroys those twice.
    auto begin = [&]() -> Task<> {
        auto target = targetOf(source.current());
        co_await capture->follow(std::move(target));
        co_await capture->start();
    };
    source.onChange = [&] { spawn(main, capture->follow(targetOf(source.current()))); };
    spawn(main, begin());
    const double startedAt = runtime.clock().uptime();
    int ticks = 0;
    std::function<void()> tick = [&] {
        // Music starting or quitting is not signalled: the source is chosen
        // again on this poll, as Velmora does on its own.
        source.update();
        printLine(capture->snapshot());
        ++ticks;
        if (seconds && runtime.clock().uptime() - startedAt >= *seconds - 1e-6) {
            done = true;
            return;
        }
        double next = (ticks + 1) * interval;
        if (seconds && next > *seconds) next = *seconds;
        main.after(startedAt + next - runtime.clock().uptime(), tick);
    };
    main.after(seconds && *seconds < interval ? *seconds : interval, tick);
    while (!done && !signalled) runtime.glibMainThread().runUntil([&] { return done || signalled; }, 3600);

    bool stopped = false;
    auto stop = [&]() -> Task<> {
        co_await capture->stop();
        stopped = true;
    };
    source.onChange = nullptr;
    spawn(main, stop());
    runtime.glibMainThread().runUntil([&] { return stopped; }, completionDeadline + 1);

    if (!signalled) pthread_kill(signalWaiter.native_handle(), SIGTERM);
    signalWaiter.join();
    return 0;
}

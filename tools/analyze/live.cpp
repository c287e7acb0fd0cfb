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
#include "Velmora/platform/linux/dbus_workspace.h"
#include "Velmora/platform/linux/linux_capture_service.h"
#include "Velmora/platform/linux/linux_runtime.h"
#include "Velmora/platform/packet.h"
#include "Velmora/platform/task.h"

namespace {

constexpr double interval = 0.5;

void printLine(const velmora::platform::Packet& packet) {
    if (const auto line = velmora::platform::serializeCompact(packet)) {
        std::fwrite(line->data(), 1, line->size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
}

}  // namespace

int runLive(std::optional<double> seconds) {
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
        workspace, std::vector<std::string>{velmora::MusicAudioCapture::musicBundleIdentifier});
    auto capture = std::make_shared<velmora::MusicAudioCapture>(runtime, service, workspace);

    std::atomic<bool> signalled{false};
    std::atomic<bool> done{false};
    std::thread signalWaiter([&] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        signalled = true;
        main.post([] {});  // wakes the loop to look at the flag
    });

    spawn(main, capture->start());
    const double begin = runtime.clock().uptime();
    int ticks = 0;
    std::function<void()> tick = [&] {
        printLine(capture->snapshot());
        ++ticks;
        if (seconds && runtime.clock().uptime() - begin >= *seconds - 1e-6) {
            done = true;
            return;
        }
        double next = (ticks + 1) * interval;
        if (seconds && next > *seconds) next = *seconds;
        main.after(begin + next - runtime.clock().uptime(), tick);
    };
    main.after(seconds && *seconds < interval ? *seconds : interval, tick);
    while (!done && !signalled) runtime.glibMainThread().runUntil([&] { return done || signalled; }, 3600);

    bool stopped = false;
    auto stop = [&]() -> Task<> {
        co_await capture->stop();
        stopped = true;
    };
    spawn(main, stop());
    runtime.glibMainThread().runUntil([&] { return stopped; }, completionDeadline + 1);

    if (!signalled) pthread_kill(signalWaiter.native_handle(), SIGTERM);
    signalWaiter.join();
    return 0;
}

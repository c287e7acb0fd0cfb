#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "Velmora/audio/music_audio_capture.h"
#include "Velmora/music/music_accessibility.h"
#include "Velmora/platform/clock.h"
#include "Velmora/platform/executor.h"
#include "Velmora/platform/packet.h"
#include "Velmora/platform/task.h"

namespace velmora {

// What the live check reads and drives. The shell's callbacks hold the shell
// weakly and answer their idle value once it is gone.
struct LiveCheckParts {
    platform::MainThread& main;
    platform::Clock& clock;
    // Where the report is written, off the main thread.
    std::shared_ptr<platform::SerialQueue> writer;
    std::shared_ptr<music::MusicAccessibility> metadata;
    std::shared_ptr<MusicAudioCapture> capture;
    // The desktop's existing capture permission; never asks for one.
    std::function<bool()> screenCaptureAccess;
    // Expands the capsule, so that the page shows what is heard.
    std::function<void()> expand;
    // The page's last visual statistics.
    std::function<platform::Packet()> visual;
    std::filesystem::path report;
    std::string bundlePath;
    std::string version;
};

// The live check: reads Music's state without asking for anything, listens
// to Music for six seconds when the desktop already allows it, and leaves
// what it saw in "live-validation.json". It sends no playback command and
// requests no permission. Main thread.
class LiveCheck {
public:
    static constexpr const char* kReportName = "live-validation.json";
    static constexpr const char* kNote =
        "No permission requested; no playback command sent; PCM only if existing desktop permissions allow "
        "it.";
    static constexpr double kSettle = 0.7;
    static constexpr double kReadWait = 1.0;
    static constexpr double kSampleInterval = 0.5;
    static constexpr int kSampleCount = 12;

    explicit LiveCheck(LiveCheckParts parts);
    LiveCheck(const LiveCheck&) = delete;
    LiveCheck& operator=(const LiveCheck&) = delete;

    // The whole check, once; the answer is whether the report was written.
    // The capture is stopped at the end either way.
    platform::Task<bool> run();

    // One seven-key sample from the "audio" packet and the visual statistics.
    static platform::Packet sample(const platform::Packet& audio, const platform::Packet& visual);
    // The eleven-key report.
    platform::Packet report(bool preflight, platform::Packet samples) const;

private:
    LiveCheckParts parts_;
};

}  // namespace velmora

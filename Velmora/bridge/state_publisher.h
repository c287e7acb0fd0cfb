#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Velmora/audio/music_audio_capture.h"
#include "Velmora/bridge/diagnostic_writer.h"
#include "Velmora/bridge/publish_schedule.h"
#include "Velmora/bridge/state_packets.h"
#include "Velmora/bridge/visual_bridge.h"
#include "Velmora/bridge/web_message_handler.h"
#include "Velmora/music/music_accessibility.h"
#include "Velmora/panel/floating_panel_controller.h"
#include "Velmora/platform/application.h"
#include "Velmora/platform/executor.h"
#include "Velmora/preferences/app_preferences.h"
#include "Velmora/presentation/artwork_requests.h"
#include "Velmora/settings/settings_controller.h"

namespace velmora {

// The shell's side of a publication: whether the page is there to hear it,
// the panel and the settings window it built at launch, the visual's pause.
class PublishedShell {
public:
    virtual ~PublishedShell() = default;
    virtual bool pageLoaded() const = 0;
    virtual bool isQuitting() const = 0;
    virtual std::uint16_t pagePort() const = 0;
    virtual bool effectivePause() const = 0;
    // None before the launch.
    virtual FloatingPanelController* panelController() const = 0;
    virtual SettingsController* settingsWindow() const = 0;
};

// The music session's side: Music's launch, control and presentation, the
// capture's command and permission, and the background reads.
class PublishedMusic {
public:
    virtual ~PublishedMusic() = default;
    // Everything of the music packet but the artwork, which `artwork()` holds.
    virtual MusicInputs musicInputs() const = 0;
    virtual const presentation::ArtworkRequests& artwork() const = 0;
    virtual bool commandBusy() const = 0;
    virtual bool screenRecordingAuthorized() const = 0;
    virtual std::int64_t connectRequestCount() const = 0;
    // Due every two seconds: the source's players and Music's background read.
    virtual void pollMusic() = 0;
};

// The services and parts the publisher reads beside the two sides above.
struct PublisherParts {
    platform::Runtime& runtime;
    platform::Application& application;
    std::shared_ptr<AppPreferences> preferences;
    std::shared_ptr<MusicAudioCapture> capture;
    std::shared_ptr<music::MusicAccessibility> metadata;
    const WebMessageHandler& handler;
    std::filesystem::path support;  // where the reports go
    std::string bundlePath;
    std::string version;
    int pid = 0;
    // A self-test writes "validation-status.json" and no health record.
    bool validation = false;
    // The health and status records are written only with "--diagnostics".
    bool diagnostics = false;
};

// The state the page and the report files get: the timer, the schedule of
// what each call sends and writes, the packets through the visual bridge and
// the records through the diagnostics writer. The timer runs at the rate
// packets leave while anything on the page moves (30 a second compact, 60
// expanded) and slowly while nothing does, when a packet goes out only with
// something new (PublishSchedule). A packet goes out only while the page is
// loaded and nothing once the quit has begun. Main thread only.
class StatePublisher {
public:
    // The shortest interval between two timer calls (expanded, moving).
    static constexpr double kPublishInterval = PublishSchedule::kExpandedInterval;

    // The parts and both sides outlive the publisher.
    StatePublisher(PublisherParts parts, PublishedShell& shell, PublishedMusic& music);
    ~StatePublisher();
    StatePublisher(const StatePublisher&) = delete;
    StatePublisher& operator=(const StatePublisher&) = delete;

    // The timer, started at launch and stopped by the quit (idempotent);
    // each call sets its interval for what the page shows.
    void start();
    void stop();
    bool hasTimer() const { return timer_.has_value(); }

    // One tick; forced, the packet goes out whatever the schedule says.
    void publish(bool force = false);
    platform::Packet appValue() const;
    platform::Packet musicValue() const;
    std::int64_t tick() const { return schedule_.tick(); }

    const std::shared_ptr<VisualBridge>& bridge() const { return bridge_; }
    DiagnosticWriter& writer() { return writer_; }

    // The timer's interval now; 0 without a timer.
    double interval() const { return timer_ ? interval_ : 0; }

private:
    void arm(double interval);
    void writeRecords(const PublishDue& due, FloatingPanelController& controller);

    PublisherParts parts_;
    PublishedShell& shell_;
    PublishedMusic& music_;
    std::shared_ptr<VisualBridge> bridge_ = std::make_shared<VisualBridge>();
    DiagnosticWriter writer_;
    PublishSchedule schedule_;
    std::optional<platform::TimerId> timer_;
    double interval_ = 0;
    // What the last packet sent to a still page told; nothing after a packet
    // to a moving one.
    std::optional<platform::Packet> lastNews_;
    // The timer's closure finds the publisher through this.
    std::shared_ptr<StatePublisher*> self_ = std::make_shared<StatePublisher*>(this);
};

}  // namespace velmora

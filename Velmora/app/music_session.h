#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Velmora/app/app_parts.h"
#include "Velmora/app/status_menu.h"
#include "Velmora/bridge/state_publisher.h"
#include "Velmora/bridge/web_message_handler.h"
#include "Velmora/presentation/artwork_requests.h"

namespace velmora {

// Music and the capture for the shell: launching Music when it is needed,
// starting and stopping the capture, connecting Music control, following the
// source (Music or a media player) with the capture, the presentation and the
// artwork, and the background reads. It answers the page's and the status
// menu's music requests itself and gives the publisher the music packet.
//
// Its state, one named state per machine:
// - MusicLaunch: idle -> launching (Music is opened; 0.6 s settle, then at
//   most 5 s until it answers on the bus) -> idle, with a launch error when
//   the launch failed. A second launch while one runs waits for nothing.
// - CaptureCommand: idle -> starting | stopping -> idle. One command at a
//   time; a request during another is dropped.
// - MusicRead: idle -> pending, when a read is asked for while Music control
//   is reading; the pending read is made once that one ends.
// - PresentationRead: idle -> pending, when Music tells of a change while its
//   window is being inspected; the pending inspection is made once that one
//   is published.
// - Presented: music | player, whose presentation and artwork the packet
//   carries, following the source.
// While Music's own notifications arrive (MusicChanges), Music is read when
// they say so, when it started, quit or was started again, and otherwise
// only every kSafetyPoll seconds (its window every kPresentationSafety);
// without them, at every poll, and its window after every reading.
// Nothing new starts once the application's phase is past running; nothing
// at all happens once it is shut down. Main thread only.
class MusicSession final : public MusicMessageTarget,
                           public StatusMusicTarget,
                           public PublishedMusic,
                           public presentation::ArtworkSource,
                           public std::enable_shared_from_this<MusicSession> {
public:
    static constexpr double kLaunchSettle = 0.6;
    static constexpr double kBusOwnerWait = 5.0;
    static constexpr double kSafetyPoll = 30.0;
    static constexpr double kPresentationSafety = 120.0;

    enum class MusicLaunch { idle, launching };
    enum class CaptureCommand { idle, starting, stopping };
    enum class MusicRead { idle, pending };
    enum class PresentationRead { idle, pending };
    enum class Presented { music, player };

    // `parts` and `phase` belong to the shell, which outlives the session.
    // Listens to Music control, the presentations and the source at once.
    static std::shared_ptr<MusicSession> make(const AppParts& parts, const Phase& phase, bool validation);
    MusicSession(const AppParts& parts, const Phase& phase, bool validation);
    MusicSession(const MusicSession&) = delete;
    MusicSession& operator=(const MusicSession&) = delete;

    // Told of each change the page must hear at once; `menu`: the status
    // menu shows it too.
    std::function<void(bool menu)> onChange;

    // At launch: the source's preference, then the source followed.
    void launch();
    // After the launch: Music's first read and the capture when it starts
    // by itself.
    void begin();
    // The preference changed: the source's choice and the tools' word of it.
    void preferenceChanged();
    // The desktop's capture permission may have changed.
    void refreshPermission();

    // Reads the music state now (after any read or command in flight),
    // when Music control is on.
    void refreshMusic();
    // Anything under way that a click outside the panel must not cut short.
    bool busy() const;

    MusicLaunch launchState() const { return launch_; }
    CaptureCommand captureCommand() const { return command_; }
    Presented presented() const { return presented_; }
    const std::string& launchError() const { return launchError_; }
    presentation::ArtworkRequests& artworkRequests() { return artwork_; }
    const platform::Packet& presentationValue() const;

    // MusicMessageTarget and StatusMusicTarget.
    void connectMusic() override;
    void performMusic(const std::string& command) override;
    void startCapture() override;
    void stopCapture() override;
    bool captureActive() const override;
    bool commandBusy() const override { return command_ != CaptureCommand::idle; }
    bool musicConnecting() const override;
    const platform::Packet& musicControlValue() const override;

    // PublishedMusic.
    MusicInputs musicInputs() const override;
    const presentation::ArtworkRequests& artwork() const override { return artwork_; }
    bool screenRecordingAuthorized() const override { return screenRecordingAuthorized_; }
    std::int64_t connectRequestCount() const override { return connectRequests_; }
    void pollMusic() override;

    // ArtworkSource.
    presentation::PresentedTrack presentedTrack() const override;
    std::vector<platform::Rect> presentationImages() const override;
    platform::Task<std::optional<std::string>> captureCover(platform::Rect rect) override;

private:
    platform::Task<bool> ensureMusicRunning();
    // The source became another player, Music, or gone: read it at once,
    // and point the capture, the presentation and the artwork at it.
    void sourceChanged();
    void listen();
    void changed(bool menu);
    bool quitting() const { return phase_ != Phase::running; }
    bool shutDown() const { return phase_ == Phase::shutDown; }
    platform::MainThread& main() const { return parts_.runtime.mainThread(); }
    platform::Task<> startCaptureTask();
    platform::Task<> stopCaptureTask();
    platform::Task<> connectMusicTask();
    void followSource();
    void announceSource();
    // Static: the task starts on a later turn, when the session may be gone.
    static platform::Task<> followCaptureTask(std::weak_ptr<MusicSession> weak,
                                              std::shared_ptr<MusicAudioCapture> capture,
                                              AudioCaptureTarget target);
    void refreshPresentation();
    // Music's window, now or once the inspection under way is published.
    void refreshMusicPresentation();
    void refreshPlayerPresentation();
    void musicControlChanged();
    void presentationChanged();
    // What Music told of its own changes.
    void musicChanged(music::MusicChanges::Outdated outdated);
    // Whether Music is the source and tells of its own changes.
    bool followsMusicChanges() const;
    std::int32_t runningMusicPid() const;
    double now() const { return parts_.runtime.clock().uptime(); }

    const AppParts& parts_;
    const Phase& phase_;
    const bool validation_;
    MusicLaunch launch_ = MusicLaunch::idle;
    CaptureCommand command_ = CaptureCommand::idle;
    MusicRead read_ = MusicRead::idle;
    PresentationRead presentationRead_ = PresentationRead::idle;
    Presented presented_ = Presented::music;
    std::string launchError_;
    bool screenRecordingAuthorized_ = false;
    std::int64_t connectRequests_ = 0;
    // When Music and its window were last asked for, and the control packet
    // of the last reading.
    double lastMusicRead_ = -kSafetyPoll;
    double lastPresentationRefresh_ = -kPresentationSafety;
    platform::Packet lastControl_;
    presentation::ArtworkRequests artwork_;
};

}  // namespace velmora

#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Velmora/settings/settings_controller.h"
#include "Velmora/app/command_line.h"
#include "Velmora/app/status_menu.h"
#include "Velmora/audio/music_audio_capture.h"
#include "Velmora/bridge/diagnostic_writer.h"
#include "Velmora/bridge/publish_schedule.h"
#include "Velmora/bridge/visual_bridge.h"
#include "Velmora/bridge/web_message_handler.h"
#include "Velmora/music/music_accessibility.h"
#include "Velmora/music/music_source.h"
#include "Velmora/panel/floating_panel_controller.h"
#include "Velmora/platform/alert.h"
#include "Velmora/platform/application.h"
#include "Velmora/platform/followed_source.h"
#include "Velmora/platform/imaging.h"
#include "Velmora/platform/status_item.h"
#include "Velmora/platform/task.h"
#include "Velmora/platform/workspace.h"
#include "Velmora/preferences/app_preferences.h"
#include "Velmora/presentation/artwork_loader.h"
#include "Velmora/presentation/music_cover_capture.h"
#include "Velmora/presentation/music_presentation.h"
#include "Velmora/presentation/player_presentation.h"
#include "Velmora/server/local_web_server.h"

namespace velmora {

// The desktop services and long-lived objects the shell is built from. The
// window-system objects are made at launch by the factories.
struct AppParts {
    platform::Runtime& runtime;
    platform::Application& application;
    platform::Alerts& alerts;
    std::shared_ptr<platform::Workspace> workspace;
    std::shared_ptr<AppPreferences> preferences;
    std::shared_ptr<MusicAudioCapture> capture;
    std::shared_ptr<music::MusicAccessibility> metadata;
    std::shared_ptr<presentation::MusicPresentation> presentation;
    std::shared_ptr<presentation::MusicCoverCapture> coverCapture;
    std::function<bool()> screenCaptureAccess;
    std::function<std::shared_ptr<platform::WebView>()> makeWebView;
    std::function<std::unique_ptr<FloatingPanelController>(std::shared_ptr<CompanionWebView>,
                                                           platform::UserDefaults&)>
        makeController;
    std::function<std::unique_ptr<SettingsController>(std::shared_ptr<AppPreferences>)> makeSettings;
    std::filesystem::path support;  // where the reports go
    std::filesystem::path bundledWebRoot;
    std::string bundlePath;
    std::string version = "development";
    int pid = 0;
    // Encodes the UI snapshot; without it no picture is written.
    std::shared_ptr<platform::Imaging> imaging;
    // Where the status item goes; none: the application runs without one.
    std::shared_ptr<platform::StatusBar> statusBar = {};
    // How long a self-test or live check waits for the page to say "ready"
    // before it ends the run as failed.
    double readyDeadline = 60.0;
    // Whose music is followed; none: Music's, always. `metadata` reads
    // through a client that follows it.
    std::shared_ptr<music::MusicSource> source = {};
    // Now playing while a media player is the source, and the reader of its
    // artwork address for the page's artwork request; without them the
    // presentation and the artwork are Music's whatever the source.
    std::shared_ptr<presentation::PlayerPresentation> playerPresentation = {};
    std::shared_ptr<presentation::ArtworkLoader> artworkLoader = {};
    // Where the tools learn the source followed; none: they choose alone.
    std::shared_ptr<platform::FollowedSource> followedSource = {};
};

// The application shell: owns and wires every part, loads the page, runs
// the publish timer, launches Music, starts and stops the capture and shuts
// everything down once. Main thread only.
class AppDelegate final : public platform::ApplicationDelegate,
                          public WebMessageTarget,
                          public StatusMenuTarget,
                          public std::enable_shared_from_this<AppDelegate> {
public:
    static constexpr const char* kMusicBundleIdentifier = "com.apple.Music";
    static constexpr double kPublishInterval = 1.0 / 60.0;
    static constexpr double kLoadTimeout = 60.0;
    static constexpr double kLaunchSettle = 0.6;
    static constexpr double kBusOwnerWait = 5.0;
    static constexpr double kDeferredStopLimit = 1.5;
    static constexpr const char* kInputDiagnosticsScript =
        "for(const phase of ['pointerdown','pointerup','pointercancel','click'])document.addEventListener("
        "phase,e=>{const t=e.target.closest('button,input,select');if(t)window.webkit.messageHandlers.native."
        "postMessage({action:'inputDiagnostics',value:{id:t.id,phase,disabled:!!t.disabled,at:Date.now()}})},"
        "true)";

    AppDelegate(AppParts parts, CommandLine commandLine);
    ~AppDelegate() override;
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // Application delegate.
    void applicationDidFinishLaunching() override;
    void applicationDidBecomeActive() override;
    bool applicationShouldHandleReopen() override;
    bool applicationShouldTerminateAfterLastWindowClosed() override { return false; }
    platform::TerminateReply applicationShouldTerminate() override;
    void applicationWillTerminate() override;

    // The shell's operations.
    void publish(bool force = false);
    platform::Packet appValue() const;
    platform::Packet musicValue() const;
    bool effectivePause() const;
    void startCapture();
    void stopCapture();
    void connectMusic();
    platform::Task<bool> ensureMusicRunning();
    void preferenceChanged();
    // The source became another player, Music, or gone: read it at once,
    // and point the capture, the presentation and the artwork at it.
    void sourceChanged();
    // Whether the presentation and the artwork are a media player's.
    bool presentsPlayer() const { return presentsPlayer_; }
    // Reads the music state now (after any read or command in flight),
    // when Music control is on.
    void refreshMusic();
    void loadFailed(const std::string& detail);
    void toggleVisualPause();
    void updateMenu();
    void shutdown();

    // The process's exit status: non-zero once the page could not be loaded,
    // a run failed, or a self-test or live check was stopped before its end.
    int exitStatus() const { return exitStatus_ != 0 || !unattended_ || runEnded_ ? exitStatus_ : 1; }
    // Ends a self-test or live check with its result as the exit status; a
    // failure recorded earlier stays.
    void endRun(int status);
    const AppParts& parts() const { return parts_; }

    bool validation() const { return validation_; }
    bool diagnostics() const { return commandLine_.diagnostics(); }
    const std::filesystem::path& support() const { return parts_.support; }
    std::uint16_t port() const { return port_; }
    bool loaded() const { return loaded_; }
    bool quitting() const { return quitting_; }
    bool commandBusy() const { return commandBusy_; }
    bool launchingMusic() const { return launchingMusic_; }
    const std::string& launchError() const { return launchError_; }
    bool motionOverride() const { return motionOverride_; }
    std::int64_t connectRequestCount() const { return connectRequestCount_; }
    std::int64_t tick() const { return schedule_.tick(); }
    bool hasTimer() const { return timer_.has_value(); }
    FloatingPanelController* controller() const { return controller_.get(); }
    SettingsController* settings() const { return settings_.get(); }
    LocalWebServer* server() const { return server_.get(); }
    const std::shared_ptr<platform::WebView>& web() const { return web_; }
    const std::shared_ptr<VisualBridge>& bridge() const { return bridge_; }
    WebMessageHandler& handler() { return handler_; }
    const std::filesystem::path& webRoot() const { return webRoot_; }

    // WebMessageTarget.
    std::uint16_t pagePort() const override { return port_; }
    bool isQuitting() const override { return quitting_; }
    void pageReady() override;
    void setExpanded(bool expanded) override;
    void hidePanel() override;
    void openSettings() override;
    void openMusicPermissions() override;
    void openAudioPermissions() override;
    void performMusic(const std::string& command) override;
    bool setPreference(const std::string& key, const platform::Packet& value) override;
    bool reduceMotion() const override;
    void setMotionOverride(bool override) override { motionOverride_ = override; }
    void preferenceApplied() override;
    const platform::Packet& presentationValue() const override;
    std::vector<platform::Rect> presentationImages() const override;
    platform::Task<std::optional<std::string>> captureCover(platform::Rect rect) override;
    void publishNow() override { publish(true); }
    void runValidation() override;
    void runLiveCheck() override;
    void snapshotUI() override;

    // StatusMenuTarget (the rest is above).
    bool panelVisible() const override;
    bool panelExpanded() const override;
    bool captureActive() const override;
    bool musicConnecting() const override;
    const platform::Packet& musicControlValue() const override;
    void showPanel() override;
    void resetCapsulePosition() override;
    void quit() override;
    StatusMenu* statusMenu() const { return statusMenu_.get(); }

    // Web view delegate.
    platform::NavigationPolicy decidePolicy(const platform::NavigationAction& action) const;

    // Also connectMusic/startCapture/stopCapture above: the page's and the
    // menu's requests.
    void connectMusicRequest() { connectMusic(); }

private:
    void pageLoad(std::uint16_t port);
    void writeDiagnostics(bool force);
    void finishTermination();
    platform::Task<> startCaptureTask();
    platform::Task<> stopCaptureTask();
    platform::Task<> connectMusicTask();
    void followSource();
    void announceSource();
    // Static: the task starts on a later turn, when the shell may be gone.
    static platform::Task<> followCaptureTask(std::weak_ptr<AppDelegate> weak,
                                              std::shared_ptr<MusicAudioCapture> capture,
                                              AudioCaptureTarget target);
    void refreshPresentation();
    platform::Task<> deferredStop();
    platform::Task<> snapshotTask();
    platform::Task<> liveCheckTask();
    void readyDeadlinePassed();
    platform::MainThread& main() const { return parts_.runtime.mainThread(); }

    AppParts parts_;
    CommandLine commandLine_;
    bool validation_;
    std::shared_ptr<VisualBridge> bridge_ = std::make_shared<VisualBridge>();
    std::shared_ptr<platform::WebView> web_;
    std::shared_ptr<CompanionWebView> companionWeb_;
    std::unique_ptr<FloatingPanelController> controller_;
    std::unique_ptr<LocalWebServer> server_;
    std::unique_ptr<SettingsController> settings_;
    std::unique_ptr<StatusMenu> statusMenu_;
    std::optional<platform::TimerId> timer_;
    std::optional<platform::TimerId> readyDeadline_;
    std::filesystem::path webRoot_;
    std::uint16_t port_ = 0;
    bool loaded_ = false;
    bool commandBusy_ = false;
    bool quitting_ = false;
    bool shutDown_ = false;
    bool motionOverride_ = false;
    bool loadErrorShown_ = false;
    bool screenRecordingAuthorized_ = false;
    bool launchingMusic_ = false;
    bool terminationReplied_ = false;
    bool musicReadPending_ = false;
    bool presentsPlayer_ = false;
    std::string launchError_;
    std::int64_t connectRequestCount_ = 0;
    DiagnosticWriter diagnosticWriter_;
    PublishSchedule schedule_;
    bool lastReduced_ = false;
    int exitStatus_ = 0;
    // A self-test or live check was asked for.
    bool unattended_ = validation_ || commandLine_.has("--live-check");
    bool runEnded_ = false;
    WebMessageHandler handler_;
};

}  // namespace velmora

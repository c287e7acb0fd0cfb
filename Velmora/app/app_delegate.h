#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Velmora/app/app_parts.h"
#include "Velmora/app/command_line.h"
#include "Velmora/app/music_session.h"
#include "Velmora/app/self_test.h"
#include "Velmora/app/status_menu.h"
#include "Velmora/bridge/state_publisher.h"
#include "Velmora/bridge/web_message_handler.h"
#include "Velmora/server/local_web_server.h"

namespace velmora {

// The application's lifecycle: it builds the parts at launch (the web view,
// the panel, the settings window, the status menu, the page server) over the
// music session and the state publisher it made with the parts, loads the
// page, handles a reopen, ends unattended runs whose page never says ready,
// and takes the quit from running through quitting (a capture still
// listening gets 1.5 s to stop) to shut down, once. It answers the page's
// and the status menu's panel requests, the publisher's questions and the
// self-test's. Main thread only.
//
// Its state besides the phase: the page is loading until it says "ready"
// (loading again when its process is lost); the termination is none, stopping
// (the capture's stop under way) or replied (the application was told once);
// the run is open until the page could not be loaded (told once, exit status
// 1) or a self-test or live check ended it with its result.
class AppDelegate final : public platform::ApplicationDelegate,
                          public WebMessageTarget,
                          public StatusShellTarget,
                          public PublishedShell,
                          public SelfTestSubject,
                          public std::enable_shared_from_this<AppDelegate> {
public:
    static constexpr double kLoadTimeout = 60.0;
    static constexpr double kDeferredStopLimit = 1.5;
    static constexpr const char* kInputDiagnosticsScript =
        "for(const phase of ['pointerdown','pointerup','pointercancel','click'])document.addEventListener("
        "phase,e=>{const t=e.target.closest('button,input,select');if(t)window.webkit.messageHandlers.native."
        "postMessage({action:'inputDiagnostics',value:{id:t.id,phase,disabled:!!t.disabled,at:Date.now()}})},"
        "true)";

    enum class Page { loading, loaded };
    enum class Termination { none, stopping, replied };
    enum class Run { open, loadFailed, ended };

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

    void shutdown();
    // The process's exit status: non-zero once the page could not be loaded,
    // a run failed, or a self-test or live check was stopped before its end.
    int exitStatus() const { return exitStatus_ != 0 || !unattended_ || run_ != Run::open ? exitStatus_ : 1; }
    void updateMenu();

    // The parts, as the tests look at them.
    MusicSession& music() const { return *session_; }
    StatePublisher& publisher() { return publisher_; }
    FloatingPanelController* controller() const { return controller_.get(); }
    SettingsController* settings() const { return settings_.get(); }
    StatusMenu* statusMenu() const override { return statusMenu_.get(); }
    const std::filesystem::path& webRoot() const { return webRoot_; }

    // Web view delegate.
    platform::NavigationPolicy decidePolicy(const platform::NavigationAction& action) const;

    // WebMessageTarget.
    std::uint16_t pagePort() const override { return port_; }
    bool isQuitting() const override { return phase_ != Phase::running; }
    void pageReady() override;
    void setExpanded(bool expanded) override;
    void hidePanel() override;
    void openSettings() override;
    void openMusicPermissions() override;
    void openAudioPermissions() override;
    void toggleVisualPause() override;
    bool setPreference(const std::string& key, const platform::Packet& value) override;
    bool reduceMotion() const override;
    void setMotionOverride(bool override) override { motionOverride_ = override; }
    void preferenceApplied() override;
    void runValidation() override;
    void runLiveCheck() override;
    void snapshotUI() override;

    // StatusShellTarget (the rest is above).
    bool panelVisible() const override;
    bool panelExpanded() const override;
    bool effectivePause() const override;
    void showPanel() override;
    void resetCapsulePosition() override;
    void quit() override;

    // PublishedShell (the rest is above).
    bool pageLoaded() const override { return page_ == Page::loaded; }
    FloatingPanelController* panelController() const override { return controller_.get(); }
    SettingsController* settingsWindow() const override { return settings_.get(); }

    // SelfTestSubject (the rest is above).
    platform::Runtime& runtime() const override { return parts_.runtime; }
    AppPreferences& preferences() const override { return *parts_.preferences; }
    std::shared_ptr<platform::WebView> webView() const override { return web_; }
    std::unique_ptr<FloatingPanelController> freshController() const override;
    std::string lastUserAction() const override { return handler_.lastUserAction(); }
    bool motionOverride() const override { return motionOverride_; }
    void publishNow() override { publisher_.publish(true); }
    bool serving() const override { return server_ != nullptr; }
    platform::Imaging* imaging() const override { return parts_.imaging.get(); }
    const std::filesystem::path& support() const override { return parts_.support; }
    const std::string& bundlePath() const override { return parts_.bundlePath; }
    std::string systemVersion() const override { return parts_.application.operatingSystemVersionString(); }
    // Ends a self-test or live check with its result as the exit status; a
    // failure recorded earlier stays.
    void endRun(int status) override;

private:
    void loadFailed(const std::string& detail);
    void makeWebView();
    void makePanel();
    void makeSettings();
    void startServer();
    void pageLoad(std::uint16_t port);
    void panelChanged();
    void preferenceChanged();
    void finishTermination();
    platform::Task<> deferredStop();
    platform::Task<> snapshotTask();
    platform::Task<> liveCheckTask();
    void readyDeadlinePassed();
    platform::MainThread& main() const { return parts_.runtime.mainThread(); }

    AppParts parts_;
    CommandLine commandLine_;
    bool validation_;
    // A self-test or live check was asked for.
    bool unattended_ = validation_ || commandLine_.has("--live-check");
    Phase phase_ = Phase::running;
    Page page_ = Page::loading;
    Termination termination_ = Termination::none;
    Run run_ = Run::open;
    std::shared_ptr<MusicSession> session_;
    WebMessageHandler handler_;
    StatePublisher publisher_;
    std::shared_ptr<platform::WebView> web_;
    std::unique_ptr<FloatingPanelController> controller_;
    std::unique_ptr<LocalWebServer> server_;
    std::unique_ptr<SettingsController> settings_;
    std::unique_ptr<StatusMenu> statusMenu_;
    std::optional<platform::TimerId> readyDeadline_;
    std::filesystem::path webRoot_;
    std::uint16_t port_ = 0;
    bool motionOverride_ = false;
    bool lastReduced_ = false;
    int exitStatus_ = 0;
};

}  // namespace velmora

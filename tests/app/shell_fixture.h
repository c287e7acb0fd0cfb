/*
 * Runs the application shell in a test over doubles for the desktop, with a real temporary folder
 * holding the page it serves. ShellDoubles turns the doubles into an AppParts; ShellFixture fills
 * in the hooks, adds what the test has set and hands the parts to an AppDelegate. A test sets its
 * options, calls launch(), which calls make() and waits for the page to load, and then speaks as
 * the page through post() or ready(). The factories in the parts point back into the doubles, so
 * the doubles must outlive the shell.
 */
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Velmora/app/app_delegate.h"
#include "Velmora/app/app_parts.h"
#include "Velmora/app/preferences_domain.h"
#include "Velmora/music/source_music_ax_client.h"
#include "Velmora/platform/music_application.h"
#include "tests/support/alert_doubles.h"
#include "tests/support/fake_accessibility.h"
#include "tests/support/fake_application.h"
#include "tests/support/fake_capsule_window.h"
#include "tests/support/fake_capture.h"
#include "tests/support/fake_music_ax_client.h"
#include "tests/support/fake_pointer.h"
#include "tests/support/fake_screens.h"
#include "tests/support/fake_status_bar.h"
#include "tests/support/fake_media_players.h"
#include "tests/support/fake_workspace.h"
#include "tests/support/imaging_doubles.h"
#include "tests/support/manual_runtime.h"
#include "tests/support/memory_defaults.h"
#include "tests/support/recording_settings_toolkit.h"
#include "tests/support/recording_web_view.h"

namespace velmora {

// The clipping view fills its window.
class WindowClippingView final : public platform::RecordingClippingView {
public:
    explicit WindowClippingView(const platform::FakeCapsuleWindow& window) : window_(window) {}
    // Reads the window on each call, so a resize shows at once. The origin is zero wherever the
    // window stands: a 300 x 80 window at (100, 50) gives {0, 0, 300, 80}.
    platform::Rect frame() const override { return {0, 0, window_.frame().width(), window_.frame().height()}; }

private:
    const platform::FakeCapsuleWindow& window_;
};

// The desktop doubles a shell runs on, a support folder with a page to serve
// named after the running test, and the shell's parts over them. A fixture
// changes what differs before it asks for the parts.
struct ShellDoubles {
    platform::ManualRuntime runtime;
    platform::FakeApplication application;
    platform::RecordingAlerts alerts;
    std::shared_ptr<platform::FakeWorkspace> workspace = std::make_shared<platform::FakeWorkspace>();
    // make() returns this one store for whichever domain is opened, so a test can fill it before
    // the shell's preferences exist.
    std::shared_ptr<platform::MemoryDefaults> store = std::make_shared<platform::MemoryDefaults>();
    std::shared_ptr<platform::FakeCaptureService> service = std::make_shared<platform::FakeCaptureService>();
    platform::FakeAccessibility accessibility;
    platform::FakeScreens screens;  // one 1440 x 900 screen
    platform::FakePointer pointer;
    platform::RecordingSettingsToolkit toolkit;
    std::filesystem::path folder;
    // Every capsule window made, the shell's first.
    std::vector<platform::FakeCapsuleWindow*> windows;
    // Read again each time the shell asks, so a test may change it after the parts are made.
    bool screenCaptureAccess = true;

    // What differs between the fixtures.
    std::function<std::shared_ptr<platform::WebView>()> makeWebView;
    // Readies a new capsule window and its clipping view.
    std::function<void(platform::FakeCapsuleWindow&, platform::RecordingClippingView&)> prepareWindow;
    std::function<platform::SettingsToolkit&()> settingsToolkit = [this]() -> platform::SettingsToolkit& {
        return toolkit;
    };
    std::shared_ptr<platform::Screens> settingsScreens;

    // Needs a running test, since current_test_info() is null outside one. Test Opens in process
    // 812 with the prefix velmora-shell- gets velmora-shell-812-Opens; the process id keeps test
    // processes running side by side apart.
    void makeFolder(const std::string& prefix) {
        folder = std::filesystem::temp_directory_path() /
                 (prefix + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder / "Web" / "companion");
        std::ofstream(folder / "Web" / "companion" / "index.html") << "<!doctype html>";
    }
    void removeFolder() { std::filesystem::remove_all(folder); }

    // The parts over the doubles: Music control reads through `reader`, the
    // artwork capture encodes with `coverImaging`, the reports go to
    // "support" in the folder and the pictures are stamped.
    AppParts parts(std::shared_ptr<AppPreferences> preferences, std::shared_ptr<music::MusicAXClient> reader,
                   std::shared_ptr<platform::Imaging> coverImaging) {
        auto capture = std::make_shared<MusicAudioCapture>(runtime, service, workspace);
        return AppParts{
            runtime,
            application,
            alerts,
            workspace,
            std::move(preferences),
            capture,
            std::make_shared<music::MusicAccessibility>(runtime, std::move(reader)),
            std::make_shared<presentation::MusicPresentation>(runtime, accessibility, *workspace),
            std::make_shared<presentation::MusicCoverCapture>(runtime, service, std::move(coverImaging)),
            [this] { return screenCaptureAccess; },
            [this] { return makeWebView(); },
            [this](std::shared_ptr<CompanionWebView> companion, platform::UserDefaults& defaults) {
                auto window = std::make_unique<platform::FakeCapsuleWindow>();
                // The controller takes ownership below, so the entry is valid only while the
                // window lives.
                windows.push_back(window.get());
                // The view keeps a reference to the window itself. Moving the unique_ptr later
                // does not move the window, so the reference stays good.
                auto clipping = std::make_shared<WindowClippingView>(*window);
                // Runs before the controller is built, so its constructor already meets the
                // prepared window.
                if (prepareWindow) prepareWindow(*window, *clipping);
                return std::make_unique<FloatingPanelController>(
                    PanelDesktop{runtime, application, screens, pointer, *workspace}, std::move(window), clipping,
                    std::move(companion), defaults);
            },
            [this](std::shared_ptr<AppPreferences> chosen) {
                return std::make_unique<SettingsController>(std::move(chosen), settingsToolkit(), settingsScreens,
                                                            workspace);
            },
            folder / "support",
            folder / "Web",
            folder.string(),
            "development",
            4321,
            std::make_shared<platform::StampImaging>()};
    }
};

// What the shell told its tools of the source it follows, in order, one
// "followed | setting" a publication.
class RecordingFollowedSource final : public platform::FollowedSource {
public:
    std::vector<std::string> published;
    void publish(const std::string& followed, const std::string& setting) override {
        const std::string entry = followed + " | " + setting;
        // Drops a repeat of the last entry only: A, A, B, A is kept as A, B, A.
        if (published.empty() || published.back() != entry) published.push_back(entry);
    }
};

// The doubles are a base class, so they are built before the members here and destroyed after
// them, the shell included.
struct ShellFixture : ::testing::Test, ShellDoubles {
    // The one domain a run opens, whichever it is (see openedDomains).
    std::vector<std::optional<std::string>> openedDomains;
    std::shared_ptr<music::FakeMusicAXClient> client = std::make_shared<music::FakeMusicAXClient>();
    std::shared_ptr<platform::RecordingWebView> web;
    platform::FakeCapsuleWindow* window = nullptr;
    std::shared_ptr<MusicAudioCapture> capture;
    std::shared_ptr<presentation::MusicPresentation> presentation;
    std::shared_ptr<AppDelegate> shell;
    std::shared_ptr<platform::FakeStatusBar> statusBar = std::make_shared<platform::FakeStatusBar>();
    // Set before make() to follow the source.
    std::shared_ptr<platform::FakeMediaPlayers> players;
    // Goes together with players: when it is set, make() wraps the client in a SourceMusicAXClient
    // over both; when null, the client is read directly.
    std::shared_ptr<music::MusicSource> source;
    std::shared_ptr<presentation::PlayerPresentation> playerPresentation;
    std::shared_ptr<presentation::ArtworkLoader> artworkLoader;
    std::shared_ptr<RecordingFollowedSource> followedSource = std::make_shared<RecordingFollowedSource>();

    // A fixture that overrides this has to call it, or set makeWebView itself, before launch():
    // calling an empty std::function throws.
    void SetUp() override {
        makeFolder("velmora-shell-");
        settingsScreens = std::make_shared<platform::FakeScreens>();
        makeWebView = [this] {
            web = std::make_shared<platform::RecordingWebView>();
            return web;
        };
        prepareWindow = [this](platform::FakeCapsuleWindow& made, platform::RecordingClippingView&) {
            window = &made;
        };
    }
    // Shuts the shell down while its doubles are still alive, drops it, runs the work left queued,
    // and only then deletes the folder. The null check covers a test that never called make().
    void TearDown() override {
        if (shell) shell->shutdown();
        shell.reset();
        runtime.runUntilIdle();
        removeFolder();
    }

    void make(std::vector<std::string> arguments = {}) {
        std::shared_ptr<music::MusicAXClient> reader = client;
        if (source) reader = std::make_shared<music::SourceMusicAXClient>(client, players, source->shared());
        CommandLine commandLine(std::move(arguments));
        auto preferences =
            PreferencesDomain::open(commandLine, [this](const std::optional<std::string>& suite) {
                // Records the suite asked for, std::nullopt included, but returns the same store
                // whatever it is.
                openedDomains.push_back(suite);
                return store;
            });
        AppParts made = parts(preferences, reader, std::make_shared<platform::NoImaging>());
        capture = made.capture;
        presentation = made.presentation;
        made.statusBar = statusBar;
        made.source = source;
        made.playerPresentation = playerPresentation;
        made.artworkLoader = artworkLoader;
        made.followedSource = followedSource;
        shell = std::make_shared<AppDelegate>(std::move(made), std::move(commandLine));
        application.setDelegate(shell);
    }

    // The server reports its port from its own thread.
    void launch(std::vector<std::string> arguments = {}) {
        make(std::move(arguments));
        application.launch();
        // Polls for up to 1000 rounds of 10 ms, about ten seconds, running the queued work each
        // time so that the port report can lead to a load. web is used straight away, so the shell
        // has to ask for its web view within application.launch().
        for (int i = 0; i < 1000 && web->loads.empty(); ++i) {
            runtime.runUntilIdle();
            if (web->loads.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_FALSE(web->loads.empty());
    }

    // Sends the message a page script would, from the main frame and with the URL of the served
    // page on the shell's current port. Without a value the body has no "value" key at all. Needs
    // launch() first, for both web and the port.
    void post(const std::string& action, std::optional<platform::Packet> value = std::nullopt) {
        platform::ScriptMessage message;
        message.name = "native";
        message.body = {{"action", action}};
        if (value) message.body["value"] = *value;
        message.frameInfo.isMainFrame = true;
        message.frameInfo.url = "http://127.0.0.1:" + std::to_string(shell->pagePort()) + "/companion/index.html";
        // Checked first because operator[] would otherwise insert an empty handler, and calling
        // that throws.
        ASSERT_TRUE(web->handlers.count("native"));
        web->handlers["native"](message);
    }
    void ready() {
        post("ready");
        runtime.runUntilIdle();
    }
    // The workspace is shared with the parts, so this may be called before or after make().
    void musicRuns() { workspace->setRunning(kMusicBundleIdentifier, {4242}); }
};

}  // namespace velmora

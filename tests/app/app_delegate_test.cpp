#include "Velmora/app/app_delegate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "Velmora/app/live_check.h"
#include "Velmora/app/preferences_domain.h"
#include "Velmora/music/source_music_ax_client.h"
#include "tests/support/fake_accessibility.h"
#include "tests/support/fake_application.h"
#include "tests/support/fake_capsule_window.h"
#include "tests/support/fake_capture.h"
#include "tests/support/fake_image_decoder.h"
#include "tests/support/fake_media_players.h"
#include "tests/support/fake_music_ax_client.h"
#include "tests/support/fake_pointer.h"
#include "tests/support/fake_screens.h"
#include "tests/support/fake_status_bar.h"
#include "tests/support/fake_workspace.h"
#include "tests/support/manual_runtime.h"
#include "tests/support/memory_defaults.h"
#include "tests/support/recording_settings_toolkit.h"
#include "tests/support/recording_web_view.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using platform::NavigationPolicy;
using platform::Packet;

class RecordingAlerts final : public platform::Alerts {
public:
    std::vector<platform::Alert> shown;
    int runModal(const platform::Alert& alert) override {
        shown.push_back(alert);
        return 0;
    }
};

class NoImaging final : public platform::Imaging {
public:
    std::optional<std::vector<std::uint8_t>> jpegData(const platform::ImageBuffer&, double) override {
        return std::nullopt;
    }
    std::optional<std::vector<std::uint8_t>> pngData(const platform::ImageBuffer&) override {
        return std::nullopt;
    }
    std::string base64(std::span<const std::uint8_t>) override { return ""; }
};

// Any image becomes the same few bytes.
class StampImaging final : public platform::Imaging {
public:
    std::optional<std::vector<std::uint8_t>> jpegData(const platform::ImageBuffer&, double) override {
        return std::nullopt;
    }
    std::optional<std::vector<std::uint8_t>> pngData(const platform::ImageBuffer& image) override {
        if (image.width <= 0) return std::nullopt;
        return std::vector<std::uint8_t>{'P', 'N', 'G'};
    }
    std::string base64(std::span<const std::uint8_t>) override { return ""; }
};

// Any picture becomes the same JPEG bytes, "AQID" in base64.
class ConstantJpegImaging final : public platform::Imaging {
public:
    std::optional<std::vector<std::uint8_t>> jpegData(const platform::ImageBuffer&, double) override {
        return std::vector<std::uint8_t>{1, 2, 3};
    }
    std::optional<std::vector<std::uint8_t>> pngData(const platform::ImageBuffer&) override {
        return std::nullopt;
    }
    std::string base64(std::span<const std::uint8_t>) override { return "AQID"; }
};

class FillingClippingView final : public platform::RecordingClippingView {
public:
    explicit FillingClippingView(const platform::FakeCapsuleWindow& window) : window_(window) {}
    platform::Rect frame() const override {
        return {0, 0, window_.frame().width(), window_.frame().height()};
    }

private:
    const platform::FakeCapsuleWindow& window_;
};

// What the shell told its tools of the source it follows, in order, one
// "followed | setting" a publication.
class RecordingFollowedSource final : public platform::FollowedSource {
public:
    std::vector<std::string> published;
    void publish(const std::string& followed, const std::string& setting) override {
        const std::string entry = followed + " | " + setting;
        if (published.empty() || published.back() != entry) published.push_back(entry);
    }
};

struct ShellFixture : ::testing::Test {
    platform::ManualRuntime runtime;
    platform::FakeApplication application;
    RecordingAlerts alerts;
    std::shared_ptr<platform::FakeWorkspace> workspace = std::make_shared<platform::FakeWorkspace>();
    // The one domain a run opens, whichever it is (see openedDomains).
    std::shared_ptr<platform::MemoryDefaults> store = std::make_shared<platform::MemoryDefaults>();
    std::vector<std::optional<std::string>> openedDomains;
    std::shared_ptr<platform::FakeCaptureService> service = std::make_shared<platform::FakeCaptureService>();
    std::shared_ptr<music::FakeMusicAXClient> client = std::make_shared<music::FakeMusicAXClient>();
    platform::FakeAccessibility accessibility;
    platform::FakeScreens screens;  // one 1440 x 900 screen
    std::shared_ptr<platform::FakeScreens> settingsScreens = std::make_shared<platform::FakeScreens>();
    platform::FakePointer pointer;
    platform::RecordingSettingsToolkit toolkit;
    std::shared_ptr<platform::RecordingWebView> web;
    platform::FakeCapsuleWindow* window = nullptr;
    bool screenCaptureAccess = true;
    fs::path folder;
    std::shared_ptr<MusicAudioCapture> capture;
    std::shared_ptr<AppDelegate> shell;
    std::shared_ptr<platform::FakeStatusBar> statusBar = std::make_shared<platform::FakeStatusBar>();
    // Set before make() to follow the source.
    std::shared_ptr<platform::FakeMediaPlayers> players;
    std::shared_ptr<music::MusicSource> source;
    std::shared_ptr<presentation::PlayerPresentation> playerPresentation;
    std::shared_ptr<presentation::ArtworkLoader> artworkLoader;
    std::shared_ptr<RecordingFollowedSource> followedSource = std::make_shared<RecordingFollowedSource>();

    void SetUp() override {
        folder =
            fs::temp_directory_path() / ("velmora-shell-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
        fs::create_directories(folder / "Web" / "companion");
        std::ofstream(folder / "Web" / "companion" / "index.html") << "<!doctype html>";
    }
    void TearDown() override {
        if (shell) shell->shutdown();
        shell.reset();
        runtime.runUntilIdle();
        fs::remove_all(folder);
    }

    void make(std::vector<std::string> arguments = {}) {
        capture = std::make_shared<MusicAudioCapture>(runtime, service, workspace);
        std::shared_ptr<music::MusicAXClient> reader = client;
        if (source) reader = std::make_shared<music::SourceMusicAXClient>(client, players, source->shared());
        CommandLine commandLine(std::move(arguments));
        auto preferences =
            PreferencesDomain::open(commandLine, [this](const std::optional<std::string>& suite) {
                openedDomains.push_back(suite);
                return store;
            });
        AppParts parts{runtime,
                       application,
                       alerts,
                       workspace,
                       preferences,
                       capture,
                       std::make_shared<music::MusicAccessibility>(runtime, reader),
                       std::make_shared<presentation::MusicPresentation>(runtime, accessibility, *workspace),
                       std::make_shared<presentation::MusicCoverCapture>(runtime, service,
                                                                         std::make_shared<NoImaging>()),
                       [this] { return screenCaptureAccess; },
                       [this] {
                           web = std::make_shared<platform::RecordingWebView>();
                           return web;
                       },
                       [this](std::shared_ptr<CompanionWebView> companion, platform::UserDefaults& defaults) {
                           auto w = std::make_unique<platform::FakeCapsuleWindow>();
                           window = w.get();
                           auto clipping = std::make_shared<FillingClippingView>(*w);
                           return std::make_unique<FloatingPanelController>(
                               PanelDesktop{runtime, application, screens, pointer, *workspace}, std::move(w),
                               clipping, std::move(companion), defaults);
                       },
                       [this](std::shared_ptr<AppPreferences> preferences) {
                           return std::make_unique<SettingsController>(std::move(preferences), toolkit,
                                                                       settingsScreens, workspace);
                       },
                       folder / "support",
                       folder / "Web",
                       folder.string(),
                       "development",
                       4321,
                       std::make_shared<StampImaging>()};
        parts.statusBar = statusBar;
        parts.source = source;
        parts.playerPresentation = playerPresentation;
        parts.artworkLoader = artworkLoader;
        parts.followedSource = followedSource;
        shell = std::make_shared<AppDelegate>(std::move(parts), std::move(commandLine));
        application.setDelegate(shell);
    }

    // The server reports its port from its own thread.
    void launch(std::vector<std::string> arguments = {}) {
        make(std::move(arguments));
        application.launch();
        for (int i = 0; i < 1000 && web->loads.empty(); ++i) {
            runtime.runUntilIdle();
            if (web->loads.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_FALSE(web->loads.empty());
    }

    void post(const std::string& action, std::optional<Packet> value = std::nullopt) {
        platform::ScriptMessage message;
        message.name = "native";
        message.body = {{"action", action}};
        if (value) message.body["value"] = *value;
        message.frameInfo.isMainFrame = true;
        message.frameInfo.url = "http://127.0.0.1:" + std::to_string(shell->port()) + "/companion/index.html";
        ASSERT_TRUE(web->handlers.count("native"));
        web->handlers["native"](message);
    }
    void ready() {
        post("ready");
        runtime.runUntilIdle();
    }
    void musicRuns() { workspace->setRunning(AppDelegate::kMusicBundleIdentifier, {4242}); }
};

TEST_F(ShellFixture, LaunchLoadsThePageFromOurServer) {
    launch();
    ASSERT_NE(shell->port(), 0);
    EXPECT_EQ(web->loads.front().url,
              "http://127.0.0.1:" + std::to_string(shell->port()) + "/companion/index.html");
    EXPECT_EQ(web->loads.front().timeoutSeconds, 60.0);
    EXPECT_TRUE(web->userScripts.empty());
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(shell->hasTimer());
    EXPECT_TRUE(fs::is_directory(folder / "support"));
    EXPECT_EQ(shell->webRoot(), folder / "Web");
}

TEST_F(ShellFixture, DiagnosticsInstallTheInputScript) {
    launch({"--diagnostics"});
    ASSERT_EQ(web->userScripts.size(), 1u);
    EXPECT_EQ(web->userScripts[0].source, AppDelegate::kInputDiagnosticsScript);
    EXPECT_TRUE(web->userScripts[0].forMainFrameOnly);
}

TEST_F(ShellFixture, NavigationStaysOnThePage) {
    launch();
    const std::string port = std::to_string(shell->port());
    const std::string other = std::to_string(shell->port() == 65535 ? 1 : shell->port() + 1);
    const std::pair<std::optional<std::string>, NavigationPolicy> cases[] = {
        {"http://127.0.0.1:" + port + "/companion/index.html", NavigationPolicy::allow},
        {"http://127.0.0.1:" + port + "/any/other/path", NavigationPolicy::allow},
        {"http://127.0.0.1/", NavigationPolicy::cancel},
        {"http://localhost:" + port + "/", NavigationPolicy::cancel},
        {"http://127.0.0.1:" + other + "/", NavigationPolicy::cancel},
        {"http://127.0.0.1:" + port + "@example.com/", NavigationPolicy::cancel},
        {"https://127.0.0.1:" + port + "/", NavigationPolicy::cancel},
        {std::nullopt, NavigationPolicy::cancel},
    };
    for (const auto& [url, policy] : cases) EXPECT_EQ(web->navigate(url), policy) << url.value_or("none");
    EXPECT_EQ(web->navigate("http://127.0.0.1:" + port + "/x", true), NavigationPolicy::cancel);
    EXPECT_TRUE(alerts.shown.empty());
}

TEST_F(ShellFixture, PublishWaitsForTheReadyPageAndStopsWhenQuitting) {
    launch();
    runtime.advance(1.0);
    EXPECT_EQ(shell->tick(), 0);
    EXPECT_TRUE(web->evaluated.empty());
    ready();
    EXPECT_EQ(web->evaluated.size(), 1u);
    EXPECT_TRUE(shell->loaded());
    shell->shutdown();
    const auto tick = shell->tick();
    shell->publish(true);
    EXPECT_EQ(shell->tick(), tick);
}

TEST_F(ShellFixture, ALostPageReloadsQuietly) {
    launch();
    ready();
    web->terminateWebContentProcess();
    EXPECT_FALSE(shell->loaded());
    EXPECT_EQ(web->reloads, 1);
    EXPECT_TRUE(alerts.shown.empty());
}

TEST_F(ShellFixture, ALoadFailureAlertsOnceLogsAndEndsWithAnError) {
    launch();
    web->failProvisionalNavigation("Could not connect to the server.");
    web->failProvisionalNavigation("again");
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].messageText, "Velmora Could Not Load");
    EXPECT_EQ(alerts.shown[0].informativeText,
              "Local resources are unavailable. Quit and reopen the app. If the problem continues, reinstall "
              "Velmora.");
    EXPECT_EQ(alerts.shown[0].buttons, std::vector<std::string>{"Quit"});
    EXPECT_EQ(application.logLines,
              std::vector<std::string>{"Local resources: Could not connect to the server."});
    EXPECT_EQ(application.terminateRequests, 1);
    EXPECT_EQ(shell->exitStatus(), 1);
}

TEST_F(ShellFixture, AnUnattendedRunDoesNotWaitForTheAlert) {
    launch({"--self-test"});
    web->failProvisionalNavigation("gone");
    EXPECT_TRUE(alerts.shown.empty());
    EXPECT_EQ(application.terminateRequests, 1);
    EXPECT_EQ(shell->exitStatus(), 1);
}

TEST_F(ShellFixture, OneCaptureStartsForTwoQuickRequestsAndAStopBetween) {
    musicRuns();
    launch();
    ready();
    shell->startCapture();
    shell->stopCapture();
    shell->startCapture();
    EXPECT_TRUE(shell->commandBusy());
    runtime.runUntilIdle();
    EXPECT_FALSE(shell->commandBusy());
    EXPECT_EQ(service->streams.size(), 1u);
    EXPECT_TRUE(capture->isActive());
    EXPECT_TRUE(workspace->launches.empty());
}

TEST_F(ShellFixture, TwoConnectsLaunchMusicOnce) {
    launch();
    ready();
    shell->connectMusic();
    shell->connectMusic();
    runtime.runUntilIdle();
    EXPECT_EQ(workspace->launches.size(), 1u);
    EXPECT_EQ(shell->connectRequestCount(), 2);
    EXPECT_TRUE(shell->launchingMusic());
    EXPECT_EQ(shell->musicValue()["state"], "launching");
    workspace->completeLaunch(4242);
    runtime.advance(0.5);
    EXPECT_TRUE(shell->launchingMusic());
    runtime.advance(0.2);
    EXPECT_FALSE(shell->launchingMusic());
    EXPECT_NE(shell->musicValue()["state"], "launching");
}

struct PlayerShellFixture : ShellFixture {
    platform::MediaPlayerInfo mpv{.busName = "org.mpris.MediaPlayer2.mpv",
                                  .uniqueName = ":1.9",
                                  .pid = 99,
                                  .identity = "mpv",
                                  .desktopEntry = "mpv",
                                  .playbackStatus = "Playing",
                                  .startedPlaying = 1,
                                  .stoppedPlaying = 0};
    platform::MediaPlayerState state(const char* status) {
        platform::MediaPlayerState s;
        s.playbackStatus = status;
        s.canControl = s.canPlay = s.canPause = true;
        return s;
    }
    void SetUp() override {
        ShellFixture::SetUp();
        players = std::make_shared<platform::FakeMediaPlayers>();
        players->setPlayer(mpv, state("Playing"));
        source = std::make_shared<music::MusicSource>(players, workspace);
        playerPresentation = std::make_shared<presentation::PlayerPresentation>(runtime, *players);
        artworkLoader =
            std::make_shared<presentation::ArtworkLoader>(runtime, decoder, std::make_shared<ConstantJpegImaging>());
        store->setBool(true, "musicEnabled");
    }
    std::string musicState() { return shell->musicControlValue().value("state", ""); }

    // mpv playing `title` with its artwork at `artUrl`, announced on the bus.
    void mpvPlays(const std::string& title, const std::string& artUrl) {
        auto s = state("Playing");
        s.metadata.title = title;
        s.metadata.artists = {"Double"};
        s.metadata.artUrl = artUrl;
        players->setState(mpv.busName, s);
        players->notify(platform::MediaPlayerChange::Kind::properties, mpv.busName);
        runtime.runUntilIdle();
    }
    // The page's artwork request for what the packet presents, as the page
    // makes it; the request's guards allow one every four seconds.
    void requestArtwork() {
        const Packet presented = shell->musicValue().at("presentation");
        post("artwork", Packet{{"index", 0},
                               {"key", presented.at("metadata").value("trackKey", "")},
                               {"revision", presented.at("revision")}});
        runtime.runUntilIdle();
        runtime.advance(AppDelegate::kPublishInterval);
    }
    std::string artFile(const std::string& name) {
        const auto bytes = platform::FakeImageDecoder::encode(64, 64, 40, 160, 220);
        std::ofstream(folder / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return "file://" + (folder / name).string();
    }
    std::optional<std::string> captureCover(platform::Rect rect) {
        auto out = std::make_shared<std::optional<std::optional<std::string>>>();
        std::function<platform::Task<>()> work = [&, out]() -> platform::Task<> {
            *out = co_await shell->captureCover(rect);
        };
        platform::spawn(runtime.mainThread(), work());
        runtime.runUntilIdle();
        EXPECT_TRUE(out->has_value()) << "the capture has not returned";
        return out->value_or(std::nullopt);
    }

    std::shared_ptr<platform::FakeImageDecoder> decoder = std::make_shared<platform::FakeImageDecoder>();
};

// The shell follows the source: the player's news is read at once, and
// connecting to a player launches nothing.
TEST_F(PlayerShellFixture, APlayersChangeIsReadAtOnce) {
    launch();
    ready();
    runtime.runUntilIdle();
    EXPECT_EQ(musicState(), "playing");
    EXPECT_EQ(shell->musicControlValue().value("description", ""), "mpv controls via MPRIS.");

    players->setState(mpv.busName, state("Paused"));
    players->notify(platform::MediaPlayerChange::Kind::properties, mpv.busName);
    runtime.runUntilIdle();
    EXPECT_EQ(musicState(), "paused") << "read without waiting for the poll";

    shell->connectMusic();
    runtime.runUntilIdle();
    EXPECT_TRUE(workspace->launches.empty());
    EXPECT_EQ(musicState(), "paused");

    // The player quits: automatic choice falls back to Music, read as before.
    players->removePlayer(mpv.busName);
    players->notify(platform::MediaPlayerChange::Kind::vanished, mpv.busName);
    runtime.runUntilIdle();
    EXPECT_TRUE(source->current().music);
    EXPECT_EQ(musicState(), "notRunning");
    EXPECT_EQ(client->snapshotCalls.size(), 1u);
}

// A news arriving while a reading is under way is read again after it.
TEST_F(PlayerShellFixture, ANewsDuringAReadingIsReadAfterIt) {
    launch();
    ready();
    runtime.runUntilIdle();
    players->setState(mpv.busName, state("Paused"));
    shell->refreshMusic();
    players->notify(platform::MediaPlayerChange::Kind::properties, mpv.busName);
    EXPECT_TRUE(shell->musicConnecting());
    runtime.runUntilIdle();
    EXPECT_EQ(musicState(), "paused");
    EXPECT_FALSE(shell->musicConnecting());
}

TEST_F(PlayerShellFixture, TheSettingsWindowAndThePageChooseTheSource) {
    launch();
    ready();
    runtime.runUntilIdle();
    shell->openSettings();
    auto& popUp = shell->settings()->sourcePopup();
    std::vector<std::string> titles;
    for (std::size_t i = 0; i < popUp.itemCount(); ++i) titles.push_back(popUp.item(i).title);
    EXPECT_EQ(titles, (std::vector<std::string>{"Automatic", "Music", "mpv"}));
    ASSERT_TRUE(platform::select(popUp, "Music"));
    runtime.runUntilIdle();
    EXPECT_TRUE(source->current().music);
    EXPECT_EQ(musicState(), "notRunning");

    ASSERT_TRUE(shell->setPreference("musicSource", "mpv"));
    shell->preferenceApplied();
    runtime.runUntilIdle();
    EXPECT_EQ(source->current().busName, mpv.busName);
    EXPECT_EQ(musicState(), "playing");
    EXPECT_EQ(shell->settings()->sourcePopup().selectedIndex(), std::optional<std::size_t>(2));
}

// The tools hear of every source the shell follows and every setting, in
// the order the README tells: the player playing, Music once it quits, a
// pinned player that does not run as nothing followed, and its return.
TEST_F(PlayerShellFixture, TheToolsLearnTheSourceFollowedAndTheSetting) {
    launch();
    ready();
    runtime.runUntilIdle();
    ASSERT_FALSE(followedSource->published.empty());
    EXPECT_EQ(followedSource->published.back(), "mpv | automatic");

    players->removePlayer(mpv.busName);
    players->notify(platform::MediaPlayerChange::Kind::vanished, mpv.busName);
    runtime.runUntilIdle();
    ASSERT_TRUE(source->current().music);
    EXPECT_EQ(followedSource->published.back(), "Music | automatic");

    ASSERT_TRUE(shell->setPreference("musicSource", "mpv"));
    shell->preferenceApplied();
    runtime.runUntilIdle();
    EXPECT_EQ(followedSource->published.back(), " | mpv") << "pinned to a player that does not run";

    auto instance = mpv;
    instance.busName = "org.mpris.MediaPlayer2.mpv.instance42";
    players->setPlayer(instance, state("Paused"));
    players->notify(platform::MediaPlayerChange::Kind::appeared, instance.busName);
    runtime.runUntilIdle();
    EXPECT_EQ(followedSource->published.back(), "mpv | mpv") << "named as --source takes it";

    ASSERT_TRUE(shell->setPreference("musicSource", "music"));
    shell->preferenceApplied();
    runtime.runUntilIdle();
    EXPECT_EQ(followedSource->published.back(), "Music | music");
    ASSERT_TRUE(shell->setPreference("musicSource", ""));
    shell->preferenceApplied();
    runtime.runUntilIdle();
    EXPECT_EQ(followedSource->published.back(), "mpv | automatic") << "the one that played last";
    ASSERT_TRUE(shell->setPreference("musicSource", "mpv"));
    shell->preferenceApplied();
    runtime.runUntilIdle();
    EXPECT_EQ(followedSource->published.back(), "mpv | mpv") << "the setting alone changed";
}

// While a player is the source, the capture records it, the page's packet
// presents it and the artwork request reads its artwork address; back on
// Music, all of it is Music's again.
TEST_F(PlayerShellFixture, TheCaptureThePresentationAndTheArtworkFollowTheSource) {
    launch();
    ready();
    const std::string cover = artFile("cover.img");
    mpvPlays("Glass", cover);
    EXPECT_TRUE(shell->presentsPlayer());
    EXPECT_EQ(capture->target(), (AudioCaptureTarget{mpv.busName, 99, {"mpv", "mpv"}, "mpv"}));

    Packet presented = shell->musicValue().at("presentation");
    EXPECT_EQ(presented.value("state", ""), "ready");
    EXPECT_EQ(presented.value("player", ""), mpv.busName);
    EXPECT_EQ(presented.at("metadata").value("trackKey", ""), "Glass | Double | ");
    EXPECT_EQ(shell->musicValue().value("title", ""), "Glass");
    EXPECT_EQ(shell->presentationImages().size(), 1u);

    requestArtwork();
    EXPECT_EQ(shell->musicValue().value("artwork", ""), "data:image/jpeg;base64,AQID");
    EXPECT_EQ(shell->musicValue().value("artworkTrackKey", ""), "Glass | Double | ");
    EXPECT_EQ(decoder->calls().size(), 1u) << "the file was not read";
    EXPECT_TRUE(service->contentFlags.empty()) << "a window was captured for a player";

    // The next track's artwork is gone: no artwork, and the loader's reason.
    const std::string gone = (folder / "gone.png").string();
    mpvPlays("Stone", "file://" + gone);
    const long long revision = shell->musicValue().at("presentation").at("revision");
    EXPECT_GT(revision, presented.at("revision").get<long long>());
    runtime.advance(WebMessageHandler::kArtworkInterval);
    requestArtwork();
    EXPECT_EQ(shell->musicValue().value("artwork", "x"), "");
    EXPECT_EQ(shell->musicValue().value("artworkDetail", ""), "Artwork file not found: " + gone);

    shell->startCapture();
    runtime.runUntilIdle();
    ASSERT_EQ(service->streams.size(), 1u);
    EXPECT_EQ(service->lastStream()->filter.includedApplications.at(0).processID, 99);
    EXPECT_EQ(capture->detail(), "Capture started. Waiting for audio from mpv.");

    // Music opens: automatic choice follows it, the running capture restarts on it.
    musicRuns();
    source->update();
    runtime.runUntilIdle();
    EXPECT_FALSE(shell->presentsPlayer());
    EXPECT_TRUE(capture->target().isMusic());
    ASSERT_EQ(service->streams.size(), 2u);
    EXPECT_FALSE(service->streams[0]->running);
    EXPECT_EQ(service->lastStream()->filter.includedApplications.at(0).bundleIdentifier,
              AppDelegate::kMusicBundleIdentifier);
    EXPECT_EQ(capture->detail(), "Capture started. Waiting for audio from Music.");
    EXPECT_EQ(&shell->presentationValue(), &shell->parts().presentation->value());
    EXPECT_EQ(shell->musicValue().at("presentation"), shell->parts().presentation->value());
    const auto asked = service->contentFlags.size();
    captureCover(platform::Rect(10, 10, 100, 100));
    EXPECT_EQ(service->contentFlags.size(), asked + 1) << "Music's artwork is not the window's";
    EXPECT_EQ(decoder->calls().size(), 1u) << "Music's artwork read a player's address";
}

// A source change reaches neither the capture nor the presentation once the
// application quits: after the shutdown, with the shell gone before the
// change's task runs, and while the change's restart of the capture is
// still stopping when the quit comes.
TEST_F(PlayerShellFixture, ASourceChangeWhileQuittingOrAfterShutdownTouchesNothing) {
    enum class When { afterShutdown, shellGone, duringTheRestart };
    for (const When when : {When::afterShutdown, When::shellGone, When::duringTheRestart}) {
        SCOPED_TRACE(static_cast<int>(when));
        application = platform::FakeApplication();
        service->streams.clear();
        workspace->setRunning(AppDelegate::kMusicBundleIdentifier, {});
        players->setPlayer(mpv, state("Playing"));
        players->notify(platform::MediaPlayerChange::Kind::appeared, mpv.busName);
        service->holdStop = when == When::duringTheRestart;
        launch();
        ready();
        shell->startCapture();
        runtime.runUntilIdle();
        ASSERT_EQ(service->streams.size(), 1u);
        switch (when) {
            case When::afterShutdown:
                shell->shutdown();
                musicRuns();
                source->update();
                runtime.runUntilIdle();
                EXPECT_EQ(playerPresentation->busName(), mpv.busName);
                break;
            case When::shellGone:
                musicRuns();
                source->update();  // the change's task waits for the next turn
                shell->shutdown();
                shell.reset();
                runtime.runUntilIdle();
                break;
            case When::duringTheRestart:
                musicRuns();
                source->update();  // the restart on Music begins with the stop
                runtime.runUntilIdle();
                ASSERT_EQ(service->lastStream()->pendingStop.size(), 1u);
                application.requestTermination();
                EXPECT_EQ(application.lastReply, platform::TerminateReply::terminateLater);
                runtime.runUntilIdle();
                service->lastStream()->completeStop();
                runtime.runUntilIdle();
                EXPECT_TRUE(application.terminated);
                EXPECT_FALSE(capture->isActive());
                break;
        }
        if (when != When::duringTheRestart) {
            EXPECT_EQ(capture->target().busName, mpv.busName);
        }
        EXPECT_EQ(service->streams.size(), 1u) << "the capture started again";
        if (shell) shell->shutdown();
        shell.reset();
        runtime.runUntilIdle();
    }
}

TEST_F(ShellFixture, ALaunchErrorClearsOnceMusicRuns) {
    launch();
    ready();
    shell->connectMusic();
    runtime.runUntilIdle();
    workspace->completeLaunch(0, "No such application");
    runtime.runUntilIdle();
    EXPECT_EQ(shell->launchError(), "Could not open Music: No such application");
    EXPECT_EQ(shell->musicValue()["state"], "unavailable");
    musicRuns();  // the user opened it
    shell->connectMusic();
    runtime.runUntilIdle();
    EXPECT_EQ(shell->launchError(), "");
    EXPECT_NE(shell->musicValue()["state"], "unavailable");
}

TEST_F(ShellFixture, QuitWhileListeningStopsFirstAndAcceptsNothingMeanwhile) {
    musicRuns();
    launch();
    ready();
    shell->startCapture();
    runtime.runUntilIdle();
    ASSERT_TRUE(capture->isActive());
    service->holdStop = true;
    for (auto& stream : service->streams) stream->holdStop = true;
    application.requestTermination();
    EXPECT_EQ(application.lastReply, platform::TerminateReply::terminateLater);
    EXPECT_TRUE(shell->quitting());
    workspace->setRunning(AppDelegate::kMusicBundleIdentifier, {});
    post("start");
    post("connectMusic");
    shell->connectMusic();
    runtime.runUntilIdle();
    EXPECT_TRUE(workspace->launches.empty());
    EXPECT_EQ(shell->connectRequestCount(), 0);
    EXPECT_FALSE(application.terminated);
    // A stop that never ends still lets the application go.
    runtime.advance(1.6);
    EXPECT_TRUE(application.terminated);
    EXPECT_FALSE(shell->hasTimer());
    EXPECT_EQ(web->removedHandlers, std::vector<std::string>{"native"});
    shell->applicationWillTerminate();
    EXPECT_EQ(web->removedHandlers.size(), 1u);
    // The stop ending late finds the shell already shut down.
    for (auto& stream : service->streams) {
        while (!stream->pendingStop.empty()) stream->completeStop();
    }
    runtime.runUntilIdle();
    EXPECT_EQ(web->removedHandlers.size(), 1u);
}

TEST_F(ShellFixture, ReopenShowsTheCapsule) {
    launch();
    ready();
    post("hide");
    runtime.runUntilIdle();
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(application.reopen());
    EXPECT_TRUE(window->isVisible());
}

TEST_F(ShellFixture, VisualPauseToggleRecordsTheOverride) {
    launch();
    ready();
    EXPECT_FALSE(shell->effectivePause());
    shell->toggleVisualPause();
    EXPECT_TRUE(shell->effectivePause());
    EXPECT_FALSE(shell->motionOverride());
    shell->toggleVisualPause();
    EXPECT_FALSE(shell->effectivePause());
}

TEST_F(ShellFixture, SnapshotUIWritesThePictureTenSecondsAfterEachReady) {
    launch({"--snapshot-ui"});
    ready();
    runtime.advance(9.9);
    EXPECT_TRUE(web->pendingSnapshots.empty());
    runtime.advance(0.2);
    ASSERT_EQ(web->pendingSnapshots.size(), 1u);
    platform::Image image;
    image.width = 2;
    image.height = 1;
    image.pixels.assign(8, 255);
    web->completeSnapshot(image);
    runtime.runUntilIdle();
    std::ifstream file(folder / "support" / "ui-preview.png");
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, "PNG");

    ready();  // a reloaded page: another picture, and no picture when there is no image
    runtime.advance(10.1);
    ASSERT_EQ(web->pendingSnapshots.size(), 1u);
    fs::remove(folder / "support" / "ui-preview.png");
    web->completeSnapshot(std::nullopt);
    runtime.runUntilIdle();
    EXPECT_FALSE(fs::exists(folder / "support" / "ui-preview.png"));
}

// -- The unattended runs -----------------------------------------------------

TEST_F(ShellFixture, EachRunOpensOnlyItsOwnDomain) {
    const std::pair<std::vector<std::string>, std::optional<std::string>> cases[] = {
        {{"--self-test"}, "com.tallowmere.velmora.validation"},
        {{"--self-test", "--live-check", "--diagnostics"}, "com.tallowmere.velmora.validation"},
        {{}, std::nullopt},
        {{"--live-check"}, std::nullopt},
    };
    for (const auto& [arguments, domain] : cases) {
        openedDomains.clear();
        make(arguments);
        EXPECT_EQ(openedDomains, std::vector<std::optional<std::string>>{domain}) << arguments.size();
        shell.reset();
    }
    // A suite that cannot be opened leaves nothing to run on: never the
    // standard domain in its place.
    std::vector<std::optional<std::string>> asked;
    auto refused = PreferencesDomain::open(CommandLine({"--self-test"}), [&](const auto& suite) {
        asked.push_back(suite);
        return std::shared_ptr<platform::UserDefaults>();
    });
    EXPECT_EQ(refused, nullptr);
    EXPECT_EQ(asked, std::vector<std::optional<std::string>>{"com.tallowmere.velmora.validation"});
}

TEST_F(ShellFixture, AnUnattendedRunEndsWhenThePageNeverSaysReady) {
    for (const char* mode : {"--self-test", "--live-check"}) {
        SCOPED_TRACE(mode);
        application = platform::FakeApplication();
        alerts.shown.clear();
        launch({mode});
        runtime.advance(59.9);
        EXPECT_EQ(application.terminateRequests, 0);
        runtime.advance(0.2);
        EXPECT_EQ(application.terminateRequests, 1);
        EXPECT_TRUE(application.terminated);
        EXPECT_EQ(application.logLines,
                  std::vector<std::string>{"Local resources: the page did not say ready within 60 s"});
        EXPECT_EQ(shell->exitStatus(), 1);
        EXPECT_TRUE(alerts.shown.empty());
        shell->shutdown();
        shell.reset();
        runtime.runUntilIdle();
    }
    // A run with somebody in front of it waits as long as it takes.
    application = platform::FakeApplication();
    launch();
    runtime.advance(120);
    EXPECT_EQ(application.terminateRequests, 0);
    EXPECT_TRUE(application.logLines.empty());
}

struct LiveCheckFixture : ShellFixture {
    // The page's visual statistics, as the page posts them.
    void postVisual(Packet value) {
        platform::ScriptMessage message;
        message.name = "native";
        message.body = {{"action", "visualStats"}, {"value", std::move(value)}};
        message.frameInfo.isMainFrame = true;
        message.frameInfo.url = "http://127.0.0.1:" + std::to_string(shell->port()) + "/companion/index.html";
        web->handlers["native"](message);
    }
    std::optional<Packet> report() {
        std::ifstream file(folder / "support" / "live-validation.json");
        if (!file) return std::nullopt;
        std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        reportText = text;
        return Packet::parse(text, nullptr, false);
    }
    std::string reportText;
};

// Every 0.1 s the page reports a new frame count as its "fps", so that each
// sample tells when it was taken: sample i holds the count posted last before
// 1.7 + 0.5 (i + 1) s after "ready".
TEST_F(LiveCheckFixture, WithoutPermissionNothingStartsAndTwelveIdleSamplesComeHalfASecondApart) {
    screenCaptureAccess = false;
    musicRuns();
    launch({"--live-check"});
    ready();
    for (int step = 0; step < 100 && !application.terminated; ++step) {
        runtime.advance(0.05);
        postVisual({{"fps", step}, {"audioField", {{"energy", step}}}});
        runtime.advance(0.05);
    }
    ASSERT_TRUE(application.terminated);
    EXPECT_EQ(shell->exitStatus(), 0);
    EXPECT_TRUE(service->streams.empty());
    EXPECT_TRUE(service->contentFlags.empty());
    EXPECT_EQ(service->requestCalls, 0);
    EXPECT_FALSE(shell->controller()->expanded());
    auto written = report();
    ASSERT_TRUE(written && written->is_object()) << reportText;
    EXPECT_EQ(written->at("screenCapturePreflight"), false);
    const Packet& samples = written->at("samples");
    ASSERT_EQ(samples.size(), 12u);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const int expected = 21 + 5 * static_cast<int>(i);
        EXPECT_EQ(samples[i], (Packet{{"state", "stopped"},
                                      {"rms", 0},
                                      {"db", -100},
                                      {"buffers", 0},
                                      {"spectrum", samples[i].at("spectrum")},
                                      {"field", {{"energy", expected}}},
                                      {"fps", expected}}))
            << i;
        for (const auto& band : samples[i].at("spectrum")) EXPECT_EQ(band, 0);
    }
}

TEST_F(LiveCheckFixture, ListensReportsStopsAndEnds) {
    musicRuns();
    launch({"--live-check"});
    ready();
    runtime.advance(1.6);
    EXPECT_TRUE(service->streams.empty());
    runtime.advance(0.2);
    ASSERT_EQ(service->streams.size(), 1u);
    EXPECT_TRUE(shell->controller()->expanded());
    EXPECT_TRUE(capture->isActive());
    runtime.advance(5.8);
    EXPECT_FALSE(report());
    EXPECT_FALSE(application.terminated);
    runtime.advance(0.2);
    ASSERT_TRUE(application.terminated);
    EXPECT_EQ(shell->exitStatus(), 0);
    EXPECT_FALSE(capture->isActive());
    EXPECT_EQ(service->requestCalls, 0);
    EXPECT_TRUE(client->pressed.empty());
    EXPECT_TRUE(application.logLines.empty());

    auto written = report();
    ASSERT_TRUE(written && written->is_object()) << reportText;
    std::vector<std::string> keys;
    for (const auto& [key, value] : written->items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"authorized", "bundlePath", "capabilities", "controlBackend",
                                              "musicState", "note", "playbackState", "samples",
                                              "screenCapturePreflight", "updatedAt", "version"}));
    EXPECT_EQ(written->at("note"),
              "No permission requested; no playback command sent; PCM only if existing desktop permissions "
              "allow it.");
    EXPECT_EQ(written->at("version"), "development");
    EXPECT_EQ(written->at("bundlePath"), folder.string());
    EXPECT_EQ(written->at("controlBackend"), "accessibility");
    EXPECT_EQ(written->at("screenCapturePreflight"), true);
    EXPECT_EQ(written->at("musicState"), shell->musicControlValue().at("state"));
    EXPECT_TRUE(written->at("capabilities").is_object());
    EXPECT_TRUE(written->at("updatedAt").is_number());
    EXPECT_EQ(written->at("samples").size(), 12u);
    for (const auto& sample : written->at("samples")) {
        EXPECT_EQ(sample.size(), 7u);
        EXPECT_EQ(sample.at("fps"), nullptr);  // the page never reported
        EXPECT_EQ(sample.at("field"), Packet::object());
    }
    // Pretty-printed, keys in order, replaced whole.
    EXPECT_EQ(reportText.rfind("{\n  \"authorized\": ", 0), 0u) << reportText;
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(folder / "support"))
        files.push_back(entry.path().filename());
    EXPECT_EQ(files, std::vector<std::string>{"live-validation.json"});
}

TEST_F(LiveCheckFixture, ARunStoppedBeforeItsEndIsAFailure) {
    for (const char* mode : {"--self-test", "--live-check"}) {
        SCOPED_TRACE(mode);
        application = platform::FakeApplication();
        launch({mode});
        ready();
        runtime.advance(3);
        application.requestTermination();
        runtime.runUntilIdle();
        ASSERT_TRUE(application.terminated);
        EXPECT_EQ(shell->exitStatus(), 1);
        shell.reset();
        runtime.runUntilIdle();
    }
    // Quitting an ordinary run is no failure.
    application = platform::FakeApplication();
    launch();
    ready();
    application.requestTermination();
    EXPECT_EQ(shell->exitStatus(), 0);
}

TEST_F(LiveCheckFixture, AReportThatCannotBeWrittenEndsWithAFailure) {
    launch({"--live-check"});
    ready();
    fs::remove_all(folder / "support");
    std::ofstream(folder / "support") << "not a folder";
    runtime.advance(10);
    ASSERT_TRUE(application.terminated);
    EXPECT_EQ(shell->exitStatus(), 1);
}

// -- The status menu, as the shell drives it ---------------------------------

struct StatusMenuFixture : ShellFixture {
    platform::FakeMenu& menu() { return *statusBar->menus.at(0); }
    platform::MenuItem& item(const std::string& title) {
        platform::MenuItem* found = menu().itemWithTitle(title);
        if (!found) ADD_FAILURE() << "no item " << title;
        return found ? *found : menu().itemAt(0);
    }
};

TEST_F(StatusMenuFixture, TheFirstItemFollowsThePanelShownAndHidden) {
    launch();
    ASSERT_EQ(statusBar->items.size(), 1u);
    EXPECT_EQ(menu().numberOfItems(), 15u);
    EXPECT_EQ(menu().itemAt(0).title(), "Hide Capsule");
    menu().itemAt(0).performAction();
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(menu().itemAt(0).title(), "Show Capsule");
    EXPECT_EQ(statusBar->mainMenu->itemAt(0).title(), "Show Capsule");
    menu().itemAt(0).performAction();
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(menu().itemAt(0).title(), "Hide Capsule");
}

TEST_F(StatusMenuFixture, PauseVisualUnderReducedMotionGoesThroughTheOverride) {
    workspace->setAccessibilityDisplayOptions({.reduceMotion = true});
    launch();
    ready();
    auto& pause = item("Pause Visual");
    EXPECT_EQ(pause.state(), platform::ControlState::on);
    pause.performAction();
    EXPECT_FALSE(AppPreferences(store).visualPaused());
    EXPECT_TRUE(shell->motionOverride());
    EXPECT_EQ(pause.state(), platform::ControlState::off);
    pause.performAction();
    EXPECT_TRUE(AppPreferences(store).visualPaused());
    EXPECT_FALSE(shell->motionOverride());
    EXPECT_EQ(pause.state(), platform::ControlState::on);
}

TEST_F(StatusMenuFixture, CaptureItemsShowTheBusyStateOnlyAtTheNextUpdate) {
    musicRuns();
    launch();
    ready();
    EXPECT_TRUE(item("Start Music Capture").isEnabled());
    EXPECT_FALSE(item("Stop Capture").isEnabled());
    item("Start Music Capture").performAction();
    ASSERT_TRUE(shell->commandBusy());
    EXPECT_TRUE(item("Start Music Capture").isEnabled());
    shell->updateMenu();
    EXPECT_FALSE(item("Start Music Capture").isEnabled());
    EXPECT_FALSE(item("Stop Capture").isEnabled());
    runtime.runUntilIdle();
    ASSERT_TRUE(capture->isActive());
    EXPECT_FALSE(item("Start Music Capture").isEnabled());
    EXPECT_TRUE(item("Stop Capture").isEnabled());
    item("Stop Capture").performAction();
    runtime.runUntilIdle();
    EXPECT_FALSE(capture->isActive());
    EXPECT_TRUE(item("Start Music Capture").isEnabled());
}

TEST_F(StatusMenuFixture, QuitEndsTheApplicationAndTheItemGoes) {
    launch();
    item("Quit Velmora").performAction();
    runtime.runUntilIdle();
    EXPECT_TRUE(application.terminated);
    EXPECT_TRUE(statusBar->items.at(0)->removed);
}

// A store that cannot save and a support folder that cannot be written:
// both are told to the user, not only kept in memory.
TEST_F(ShellFixture, SavingProblemsReachThePageTheSettingsWindowStatusAndTheQuit) {
    launch({"--diagnostics"});
    ready();
    platform::DefaultsStatus failing;
    failing.persisted = false;
    failing.failureReason = "Could not save the settings to /s.json (write: No space left on device)";
    failing.lastError = failing.failureReason + "; changes are kept in memory only.";
    failing.unsavedKeys = {"shape"};
    store->state = failing;
    runtime.advance(3.0);
    EXPECT_EQ(shell->appValue()["settingsProblem"], failing.lastError);
    EXPECT_EQ(shell->appValue()["diagnosticsProblem"], "");
    EXPECT_EQ(shell->settings()->problem().text(), failing.lastError) << "without opening the window";
    std::ifstream statusFile(folder / "support" / "status.json");
    const std::string statusText((std::istreambuf_iterator<char>(statusFile)), std::istreambuf_iterator<char>());
    EXPECT_EQ(Packet::parse(statusText)["app"]["settingsProblem"], failing.lastError);

    // The support folder turns into a file: its reports cannot be written.
    fs::remove_all(folder / "support");
    std::ofstream(folder / "support") << "";
    ::testing::internal::CaptureStderr();
    runtime.advance(3.0);
    const std::string whileRunning = ::testing::internal::GetCapturedStderr();
    const std::string diagnostics = shell->appValue()["diagnosticsProblem"];
    EXPECT_NE(diagnostics.find((folder / "support").string()), std::string::npos) << diagnostics;
    EXPECT_EQ(whileRunning, "velmora: " + diagnostics + "\n") << "told once, however many reports failed";

    ::testing::internal::CaptureStderr();
    const int flushes = store->flushes;
    shell->shutdown();
    const std::string atQuit = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(store->flushes, flushes + 1);
    EXPECT_EQ(atQuit, "velmora: " + platform::unsavedReport(failing) + "\n");
}

}  // namespace
}  // namespace velmora

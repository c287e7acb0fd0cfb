#include "Velmora/bridge/state_publisher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/fake_application.h"
#include "tests/support/fake_capsule_window.h"
#include "tests/support/fake_capture.h"
#include "tests/support/fake_music_ax_client.h"
#include "tests/support/fake_pointer.h"
#include "tests/support/fake_screens.h"
#include "tests/support/fake_workspace.h"
#include "tests/support/manual_runtime.h"
#include "tests/support/memory_defaults.h"
#include "tests/support/recording_web_view.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using platform::Packet;

// The page's targets: the publisher only reads what the handler recorded.
class IdleTargets final : public WebMessageTarget, public MusicMessageTarget {
public:
    std::uint16_t pagePort() const override { return 0; }
    bool isQuitting() const override { return false; }
    void pageReady() override {}
    void setExpanded(bool) override {}
    void hidePanel() override {}
    void openSettings() override {}
    void openMusicPermissions() override {}
    void openAudioPermissions() override {}
    void toggleVisualPause() override {}
    bool setPreference(const std::string&, const Packet&) override { return false; }
    bool reduceMotion() const override { return false; }
    void setMotionOverride(bool) override {}
    void preferenceApplied() override {}
    void runValidation() override {}
    void runLiveCheck() override {}
    void snapshotUI() override {}
    void connectMusic() override {}
    void performMusic(const std::string&) override {}
    void startCapture() override {}
    void stopCapture() override {}
};

// The publisher between a shell and a music session played by the fixture:
// a real panel over the desktop doubles, Music control and the capture over
// theirs, and an artwork whose capture answers at once.
struct PublisherFixture : ::testing::Test, PublishedShell, PublishedMusic, presentation::ArtworkSource {
    platform::ManualRuntime runtime;
    platform::FakeApplication application;
    std::shared_ptr<platform::FakeWorkspace> workspace = std::make_shared<platform::FakeWorkspace>();
    platform::FakeScreens screens;
    platform::FakePointer pointer;
    std::shared_ptr<platform::MemoryDefaults> store = std::make_shared<platform::MemoryDefaults>();
    std::shared_ptr<platform::RecordingWebView> web = std::make_shared<platform::RecordingWebView>();
    std::shared_ptr<MusicAudioCapture> capture = std::make_shared<MusicAudioCapture>(
        runtime, std::make_shared<platform::FakeCaptureService>(), workspace);
    std::shared_ptr<music::MusicAccessibility> metadata =
        std::make_shared<music::MusicAccessibility>(runtime, std::make_shared<music::FakeMusicAXClient>());
    std::shared_ptr<AppPreferences> preferences = std::make_shared<AppPreferences>(store);
    IdleTargets targets;
    presentation::ArtworkRequests artworkRequests{runtime.mainThread(), runtime.clock(), *this};
    WebMessageHandler handler{targets, targets, artworkRequests, runtime.mainThread(), runtime.clock(), {}};
    std::unique_ptr<FloatingPanelController> controller;
    std::unique_ptr<StatePublisher> publisher;
    fs::path folder;

    // The shell's and the session's side.
    bool loaded = false;
    bool quitting = false;
    bool launching = false;
    bool paused = false;
    Packet control = Packet::object();
    Packet presented = Packet::object();
    int polls = 0;

    bool pageLoaded() const override { return loaded; }
    bool isQuitting() const override { return quitting; }
    std::uint16_t pagePort() const override { return 5123; }
    bool effectivePause() const override { return paused; }
    FloatingPanelController* panelController() const override { return controller.get(); }
    SettingsController* settingsWindow() const override { return nullptr; }
    MusicInputs musicInputs() const override { return {launching, "", control, presented}; }
    const presentation::ArtworkRequests& artwork() const override { return artworkRequests; }
    bool commandBusy() const override { return false; }
    bool screenRecordingAuthorized() const override { return true; }
    std::int64_t connectRequestCount() const override { return 0; }
    void pollMusic() override { ++polls; }
    presentation::PresentedTrack presentedTrack() const override { return {3, true, "A | B | C"}; }
    std::vector<platform::Rect> presentationImages() const override { return {{0, 0, 10, 10}}; }
    platform::Task<std::optional<std::string>> captureCover(platform::Rect) override {
        co_return std::string("data:image/jpeg;base64,AA");
    }

    void SetUp() override {
        folder = fs::temp_directory_path() /
                 ("velmora-publisher-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
        fs::create_directories(folder);
        auto window = std::make_unique<platform::FakeCapsuleWindow>();
        auto clipping = std::make_shared<platform::RecordingClippingView>();
        controller = std::make_unique<FloatingPanelController>(
            PanelDesktop{runtime, application, screens, pointer, *workspace}, std::move(window), clipping,
            std::make_shared<CompanionWebView>(web), *store);
        controller->show();
    }
    void TearDown() override {
        publisher.reset();
        controller->destroy();
        runtime.runUntilIdle();
        fs::remove_all(folder);
    }
    void make(bool diagnostics = false, bool validation = false) {
        publisher = std::make_unique<StatePublisher>(
            PublisherParts{runtime, application, preferences, capture, metadata, handler, folder, "/bundle",
                           "development", 4321, validation, diagnostics},
            *this, *this);
        publisher->bridge()->webView = web;
    }
};

TEST_F(PublisherFixture, APacketWaitsForTheLoadedPageAndNoneGoesOutOnceQuitting) {
    make();
    publisher->start();
    runtime.advance(1.0);
    EXPECT_EQ(publisher->tick(), 0);
    EXPECT_TRUE(web->posted.empty());
    loaded = true;
    publisher->publish(true);
    EXPECT_EQ(web->posted.size(), 1u);
    quitting = true;
    const auto tick = publisher->tick();
    publisher->publish(true);
    runtime.advance(1.0);
    EXPECT_EQ(publisher->tick(), tick);
    publisher->stop();
    EXPECT_FALSE(publisher->hasTimer());
}

// The music packet is the session's inputs with the artwork the page's
// request read, while it reads and after.
TEST_F(PublisherFixture, TheMusicPacketCarriesTheSessionsStateAndTheArtworkRead) {
    make();
    launching = true;
    EXPECT_EQ(publisher->musicValue().value("state", ""), "launching");
    launching = false;
    runtime.advance(presentation::ArtworkRequests::kInterval + 0.1);
    artworkRequests.request(0, "A | B | C", 3);
    EXPECT_EQ(publisher->musicValue().value("artworkTrackKey", ""), "A | B | C");
    runtime.runUntilIdle();
    EXPECT_EQ(publisher->musicValue().value("artwork", ""), "data:image/jpeg;base64,AA");
}

// Music is polled every two seconds, whatever forced calls come between;
// with "--diagnostics" the status record is written at each forced call, the
// health record too except in a self-test, which names its status record
// apart.
TEST_F(PublisherFixture, MusicIsPolledEveryTwoSecondsAndTheRecordsFollowTheRun) {
    struct Case {
        bool diagnostics, validation;
        std::vector<std::string> files;
    } cases[] = {
        {false, false, {}},
        {true, false, {"health.json", "status.json"}},
        {true, true, {"validation-status.json"}},
    };
    loaded = true;
    for (const auto& c : cases) {
        fs::remove_all(folder);
        fs::create_directories(folder);
        polls = 0;
        make(c.diagnostics, c.validation);
        publisher->start();
        for (int i = 0; i < 40; ++i) {
            if (i % 2 == 0) publisher->publish(true);
            runtime.advance(0.099);
        }
        publisher->stop();
        runtime.runUntilIdle();
        EXPECT_EQ(polls, 2) << c.diagnostics << c.validation;
        std::vector<std::string> files;
        for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path().filename());
        std::sort(files.begin(), files.end());
        EXPECT_EQ(files, c.files) << c.diagnostics << c.validation;
    }
}

// What the page receives a second, as it takes each packet at once: the
// page's rate while anything on it moves, and while nothing does, a packet
// a second and each change as it happens.
TEST_F(PublisherFixture, PacketsLeaveAtThePagesRateWhileAnythingMovesAndOnlyNewsOtherwise) {
    struct Case {
        const char* name;
        bool baseMotion, paused, hidden, expanded;
        int packets;  // in two seconds
        double interval;
    } cases[] = {
        {"compact, idle motion", true, false, false, false, 60, PublishSchedule::kCompactInterval},
        {"expanded, idle motion", true, false, false, true, 120, PublishSchedule::kExpandedInterval},
        {"compact, nothing moves", false, false, false, false, 2, PublishSchedule::kStillInterval},
        {"expanded, paused", true, true, false, true, 2, PublishSchedule::kStillInterval},
        {"hidden", true, false, true, false, 2, PublishSchedule::kStillInterval},
    };
    loaded = true;
    for (const auto& c : cases) {
        store->setBool(c.baseMotion, "baseMotion");
        paused = c.paused;
        make();
        publisher->start();
        if (c.hidden) controller->hide();
        if (c.expanded) controller->setExpanded(true);
        publisher->publish(true);
        const auto pump = [&](double seconds) {
            for (double t = 0; t < seconds - 1e-9; t += 0.001) {
                runtime.advance(0.001);
                while (web->completeEvaluation()) {
                }
            }
        };
        pump(2.5);  // the panel's animation is over, and the motion it held
        const auto before = web->posted.size();
        pump(2.0);
        EXPECT_NEAR(static_cast<double>(web->posted.size() - before), c.packets, 1) << c.name;
        EXPECT_EQ(publisher->interval(), c.interval) << c.name;
        // Something new goes to a still page at the next call.
        store->setDouble(0.5, "intensity");
        const auto sent = web->posted.size();
        pump(publisher->interval() + 0.01);
        EXPECT_GT(web->posted.size(), sent) << c.name;
        publisher->stop();
        if (c.expanded) controller->setExpanded(false);
        if (c.hidden) controller->show();
        runtime.runUntilIdle();
        while (web->completeEvaluation()) {
        }
    }
}

}  // namespace
}  // namespace velmora

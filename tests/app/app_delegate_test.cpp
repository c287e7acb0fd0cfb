/*
 * Runs the application shell from launch to quit on a fake runtime and reads back what the fake
 * web view, alerts, menus, capture service and application recorded. A test sets up what the
 * launch should find, calls launch() with some arguments, usually says ready() as the page would,
 * then moves time with runtime.advance() or drains queued work with runtime.runUntilIdle().
 * Nothing is published to the page before ready(). The unattended modes are judged by exit status,
 * log lines and the files left in the support folder.
 */
#include "Velmora/app/app_delegate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "Velmora/app/live_check.h"
#include "Velmora/platform/music_application.h"
#include "tests/app/shell_fixture.h"
#include "tests/support/fake_image_decoder.h"

namespace velmora {
namespace {
namespace fs = std::filesystem;
using platform::NavigationPolicy;
using platform::Packet;

// The port differs from run to run, so the expected address is built from pagePort(). Port 0 would
// mean there is no address to compare, hence the ASSERT before it.
TEST_F(ShellFixture, LaunchLoadsThePageFromOurServer) {
    launch();
    ASSERT_NE(shell->pagePort(), 0);
    EXPECT_EQ(web->loads.front().url,
              "http://127.0.0.1:" + std::to_string(shell->pagePort()) + "/companion/index.html");
    EXPECT_EQ(web->loads.front().timeoutSeconds, 60.0);
    // Without --diagnostics the page gets no script from the shell; the next test is the
    // counterpart.
    EXPECT_TRUE(web->userScripts.empty());
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(shell->publisher().hasTimer());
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
    const std::string port = std::to_string(shell->pagePort());
    // A port that is certainly not the page's: the next one up, or 1 when the page sits on 65535,
    // since 65536 is not a port. With 50000 it is 50001.
    const std::string other = std::to_string(shell->pagePort() == 65535 ? 1 : shell->pagePort() + 1);
    // Scheme, host and port must match exactly while the path is free. "localhost" is refused
    // although it usually names the same machine, and an address without a port means port 80. In
    // the "@example.com" row everything before the "@" is user information, so the host is
    // example.com; comparing only the start of the string would let it through.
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
    // An address on the page's own server is still cancelled when the second argument is true, so
    // the URL alone does not decide the policy.
    EXPECT_EQ(web->navigate("http://127.0.0.1:" + port + "/x", true), NavigationPolicy::cancel);
    // A refused navigation is silent: it is not a load failure and must not raise the alert that
    // ends the application.
    EXPECT_TRUE(alerts.shown.empty());
}
TEST_F(ShellFixture, PublishWaitsForTheReadyPageAndStopsWhenQuitting) {
    launch();
    // The timer runs from launch on, so a second without any tick shows that it is the missing
    // "ready" that holds publishing back.
    runtime.advance(1.0);
    EXPECT_EQ(shell->publisher().tick(), 0);
    EXPECT_TRUE(web->evaluated.empty());
    // Ready publishes by itself: one script is evaluated without any time passing.
    ready();
    EXPECT_EQ(web->evaluated.size(), 1u);
    EXPECT_TRUE(shell->pageLoaded());
    shell->shutdown();
    // The tick is read after the shutdown and compared with itself, so the check does not depend
    // on how many ticks the run had. Even a direct publish(true) must leave it unchanged.
    const auto tick = shell->publisher().tick();
    shell->publisher().publish(true);
    EXPECT_EQ(shell->publisher().tick(), tick);
}

TEST_F(ShellFixture, ALostPageReloadsQuietly) {
    launch();
    ready();
    // A page process that dies is recovered from, unlike a failed load: the page counts as not
    // loaded, one reload is asked for, and the user sees no alert.
    web->terminateWebContentProcess();
    EXPECT_FALSE(shell->pageLoaded());
    EXPECT_EQ(web->reloads, 1);
    EXPECT_TRUE(alerts.shown.empty());
}

TEST_F(ShellFixture, ALoadFailureAlertsOnceLogsAndEndsWithAnError) {
    launch();
    web->failProvisionalNavigation("Could not connect to the server.");
    // The second failure must add nothing: one alert, one log line with the first reason and one
    // request to terminate. The alert keeps to general advice, while the reason given by the web
    // view goes to the log alone.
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
    // An alert would wait for a click that nobody gives, so with --self-test the failure skips it
    // and goes straight to termination. The exit status is then how the caller learns of it.
    web->failProvisionalNavigation("gone");
    EXPECT_TRUE(alerts.shown.empty());
    EXPECT_EQ(application.terminateRequests, 1);
    EXPECT_EQ(shell->exitStatus(), 1);
}
TEST_F(ShellFixture, QuitWhileListeningStopsFirstAndAcceptsNothingMeanwhile) {
    musicRuns();
    launch();
    ready();
    shell->music().startCapture();
    runtime.runUntilIdle();
    ASSERT_TRUE(capture->isActive());
    // The flag on the service applies to streams it makes from now on; the stream already open
    // needs its own. With both set, the stop that the quit asks for stays pending.
    service->holdStop = true;
    for (auto& stream : service->streams) stream->holdStop = true;
    application.requestTermination();
    EXPECT_EQ(application.lastReply, platform::TerminateReply::terminateLater);
    EXPECT_TRUE(shell->isQuitting());
    // With Music no longer running, a connect that got through would launch it and show up in
    // workspace->launches. That makes the empty list below a real check of the page's messages and
    // of the direct call.
    workspace->setRunning(kMusicBundleIdentifier, {});
    post("start");
    post("connectMusic");
    shell->music().connectMusic();
    runtime.runUntilIdle();
    EXPECT_TRUE(workspace->launches.empty());
    EXPECT_EQ(shell->music().connectRequestCount(), 0);
    // Draining the queue does not end the wait: the reply was terminateLater, and neither has the
    // stop finished nor has time passed.
    EXPECT_FALSE(application.terminated);
    // A stop that never ends still lets the application go.
    runtime.advance(1.6);
    // The stream's stop is still held here, so it is the 1.6 s gone by that released the
    // application.
    EXPECT_TRUE(application.terminated);
    EXPECT_FALSE(shell->publisher().hasTimer());
    EXPECT_EQ(web->removedHandlers, std::vector<std::string>{"native"});
    // The teardown has already run, and a second pass must not remove the page's message handler
    // again; the count stays 1 here and after the late stop below.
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
    // The page's "hide" takes effect once the queued work has run, so the window is checked after
    // draining.
    runtime.runUntilIdle();
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(application.reopen());
    EXPECT_TRUE(window->isVisible());
}

TEST_F(ShellFixture, VisualPauseToggleRecordsTheOverride) {
    launch();
    ready();
    // Without reduced motion the toggle is a plain on and off: effectivePause() goes false, true,
    // false, and pausing sets no motion override. The reduced motion case is tested with the
    // status menu below.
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
    // The two steps bracket the delay: nothing at 9.9 s, one snapshot asked for by 10.1 s.
    runtime.advance(9.9);
    EXPECT_TRUE(web->pendingSnapshots.empty());
    runtime.advance(0.2);
    ASSERT_EQ(web->pendingSnapshots.size(), 1u);
    platform::Image image;
    image.width = 2;
    image.height = 1;
    // Two pixels by one at four bytes each make 8 bytes.
    image.pixels.assign(8, 255);
    web->completeSnapshot(image);
    runtime.runUntilIdle();
    std::ifstream file(folder / "support" / "ui-preview.png");
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // A real PNG file begins with a binary signature, so these three letters come from the test's
    // encoder. What is checked is that its bytes reach the right file.
    EXPECT_EQ(bytes, "PNG");

    ready();  // a reloaded page: another picture, and no picture when there is no image
    runtime.advance(10.1);
    ASSERT_EQ(web->pendingSnapshots.size(), 1u);
    // The first picture is removed so that the check at the end speaks of the second snapshot
    // alone.
    fs::remove(folder / "support" / "ui-preview.png");
    web->completeSnapshot(std::nullopt);
    runtime.runUntilIdle();
    EXPECT_FALSE(fs::exists(folder / "support" / "ui-preview.png"));
}

// -- The unattended runs -----------------------------------------------------

TEST_F(ShellFixture, EachRunOpensOnlyItsOwnDomain) {
    // --self-test alone selects the validation domain, whatever options come with it. A live check
    // reads the user's standard domain, written here as nullopt, just as an ordinary run does.
    const std::pair<std::vector<std::string>, std::optional<std::string>> cases[] = {
        {{"--self-test"}, "com.tallowmere.velmora.validation"},
        {{"--self-test", "--live-check", "--diagnostics"}, "com.tallowmere.velmora.validation"},
        {{}, std::nullopt},
        {{"--live-check"}, std::nullopt},
    };
    for (const auto& [arguments, domain] : cases) {
        // The list collects every opening, so it is emptied for each case; comparing the whole
        // list then also shows that a run opens one domain and no second one.
        openedDomains.clear();
        make(arguments);
        EXPECT_EQ(openedDomains, std::vector<std::optional<std::string>>{domain}) << arguments.size();
        shell.reset();
    }
    // A suite that cannot be opened leaves nothing to run on: never the
    // standard domain in its place.
    std::vector<std::optional<std::string>> asked;
    // The opener refuses by returning null. open() must hand that null on after asking once; a
    // fallback would show as a second entry in asked.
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
        // The request count, the log lines and the exit state pile up in the fake, so each round
        // starts with a new one. It is assigned in place.
        application = platform::FakeApplication();
        alerts.shown.clear();
        launch({mode});
        // The limit is bracketed: no request at 59.9 s, exactly one by 60.1 s, counted from launch
        // as the page never says ready.
        runtime.advance(59.9);
        EXPECT_EQ(application.terminateRequests, 0);
        runtime.advance(0.2);
        EXPECT_EQ(application.terminateRequests, 1);
        EXPECT_TRUE(application.terminated);
        EXPECT_EQ(application.logLines,
                  std::vector<std::string>{"Local resources: the page did not say ready within 60 s"});
        EXPECT_EQ(shell->exitStatus(), 1);
        EXPECT_TRUE(alerts.shown.empty());
        // Shut down, drop the shell, then drain, so that no work queued by this mode runs into the
        // next round.
        shell->shutdown();
        shell.reset();
        runtime.runUntilIdle();
    }
    // A run with somebody in front of it waits as long as it takes.
    application = platform::FakeApplication();
    launch();
    // Twice the unattended limit, with no request to terminate and no log line.
    runtime.advance(120);
    EXPECT_EQ(application.terminateRequests, 0);
    EXPECT_TRUE(application.logLines.empty());
}

// Adds the page's side of a live check, its posted statistics, and access to the report the run
// leaves in the support folder.
struct LiveCheckFixture : ShellFixture {
    // The page's visual statistics, as the page posts them.
    void postVisual(Packet value) {
        platform::ScriptMessage message;
        message.name = "native";
        message.body = {{"action", "visualStats"}, {"value", std::move(value)}};
        message.frameInfo.isMainFrame = true;
        // The message is posted as coming from the main frame at the page's own address, the same
        // address the launch loads.
        message.frameInfo.url = "http://127.0.0.1:" + std::to_string(shell->pagePort()) + "/companion/index.html";
        web->handlers["native"](message);
    }
    // Gives nullopt while there is no file, which lets a test assert that nothing was written yet.
    // Parsing runs without exceptions: broken text gives a value that is not an object, so callers
    // check is_object() and print reportText.
    std::optional<Packet> report() {
        std::ifstream file(folder / "support" / "live-validation.json");
        if (!file) return std::nullopt;
        std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        reportText = text;
        return Packet::parse(text, nullptr, false);
    }
    // The raw text of the last report read, kept for failure messages and for checking the layout
    // that parsing loses.
    std::string reportText;
};

// Every 0.1 s the page reports a new frame count as its "fps", so that each
// sample tells when it was taken: sample i holds the count posted last before
// 1.7 + 0.5 (i + 1) s after "ready".
TEST_F(LiveCheckFixture, WithoutPermissionNothingStartsAndTwelveIdleSamplesComeHalfASecondApart) {
    // Music is running, so the missing permission is the one thing that keeps the capture from
    // starting.
    screenCaptureAccess = false;
    musicRuns();
    launch({"--live-check"});
    ready();
    // At most 100 steps of 0.1 s, which is 10 s, while the run should end at 1.7 + 12 * 0.5 = 7.7
    // s. The bound turns a run that does not end into a failed ASSERT instead of a hang.
    for (int step = 0; step < 100 && !application.terminated; ++step) {
        // Posting in the middle of a step puts count k at 0.1 k + 0.05 s, so no post falls on the
        // moment a sample is taken.
        runtime.advance(0.05);
        postVisual({{"fps", step}, {"audioField", {{"energy", step}}}});
        runtime.advance(0.05);
    }
    ASSERT_TRUE(application.terminated);
    EXPECT_EQ(shell->exitStatus(), 0);
    EXPECT_TRUE(service->streams.empty());
    // Without access the run must not look up any content to capture, and must not ask for the
    // permission either.
    EXPECT_TRUE(service->contentFlags.empty());
    EXPECT_EQ(service->requestCalls, 0);
    EXPECT_FALSE(shell->controller()->expanded());
    auto written = report();
    ASSERT_TRUE(written && written->is_object()) << reportText;
    EXPECT_EQ(written->at("screenCapturePreflight"), false);
    const Packet& samples = written->at("samples");
    ASSERT_EQ(samples.size(), 12u);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Sample 0 is taken at 2.2 s; the last post before it came at 2.15 s with count 21. Half a
        // second is five posts, so sample 1 holds 26 and sample 11, at 7.7 s, holds 76.
        const int expected = 21 + 5 * static_cast<int>(i);
        // The spectrum is compared with itself to keep it out of this equality, and its bands are
        // then checked for zero one by one, so the number of bands is not fixed here.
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
    // Brackets the start of listening: nothing at 1.6 s after ready, one stream by 1.8 s.
    runtime.advance(1.6);
    EXPECT_TRUE(service->streams.empty());
    runtime.advance(0.2);
    ASSERT_EQ(service->streams.size(), 1u);
    EXPECT_TRUE(shell->controller()->expanded());
    EXPECT_TRUE(capture->isActive());
    // Now at 7.6 s, just short of the twelfth sample at 7.7 s: no report yet and still running.
    // The next 0.2 s write the report and end the run.
    runtime.advance(5.8);
    EXPECT_FALSE(report());
    EXPECT_FALSE(application.terminated);
    runtime.advance(0.2);
    ASSERT_TRUE(application.terminated);
    EXPECT_EQ(shell->exitStatus(), 0);
    EXPECT_FALSE(capture->isActive());
    // These checks hold the run to what its own note says: no permission asked for and no player
    // button pressed.
    EXPECT_EQ(service->requestCalls, 0);
    EXPECT_TRUE(client->pressed.empty());
    EXPECT_TRUE(application.logLines.empty());

    auto written = report();
    ASSERT_TRUE(written && written->is_object()) << reportText;
    // The complete key list is compared, so a field added to or dropped from the report has to be
    // changed here too.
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
    EXPECT_EQ(written->at("musicState"), shell->music().musicControlValue().at("state"));
    EXPECT_TRUE(written->at("capabilities").is_object());
    EXPECT_TRUE(written->at("updatedAt").is_number());
    EXPECT_EQ(written->at("samples").size(), 12u);
    for (const auto& sample : written->at("samples")) {
        // The seven fields are those spelled out in the idle test above. With no statistics
        // posted, fps is null and field an empty object, rather than being left out.
        EXPECT_EQ(sample.size(), 7u);
        EXPECT_EQ(sample.at("fps"), nullptr);  // the page never reported
        EXPECT_EQ(sample.at("field"), Packet::object());
    }
    // Pretty-printed, keys in order, replaced whole.
    EXPECT_EQ(reportText.rfind("{\n  \"authorized\": ", 0), 0u) << reportText;
    // The report must be the folder's sole entry: a temporary file left behind by the writing
    // would show up here.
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
        // Three seconds after ready lies before the live check's end at 7.7 s, so the quit
        // interrupts it. Such a run has proved nothing and must not exit with 0.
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
    // A plain file takes the folder's name, so creating anything beneath it fails for every user,
    // even one whom permission bits do not stop. The 10 s that follow reach past the end of the
    // run.
    fs::remove_all(folder / "support");
    std::ofstream(folder / "support") << "not a folder";
    runtime.advance(10);
    ASSERT_TRUE(application.terminated);
    EXPECT_EQ(shell->exitStatus(), 1);
}

// -- The status menu, as the shell drives it ---------------------------------

struct StatusMenuFixture : ShellFixture {
    // The first menu made by the fake status bar; it exists after launch(), and at() throws before
    // that.
    platform::FakeMenu& menu() { return *statusBar->menus.at(0); }
    // Returns a reference, so a missing title is recorded as a failure and the first item stands
    // in, which lets the test go on without a null pointer.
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
    // The main menu repeats this item, and both titles have to change together.
    EXPECT_EQ(statusBar->mainMenu->itemAt(0).title(), "Show Capsule");
    menu().itemAt(0).performAction();
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(menu().itemAt(0).title(), "Hide Capsule");
}

TEST_F(StatusMenuFixture, PauseVisualUnderReducedMotionGoesThroughTheOverride) {
    // Set before the launch, so the shell starts out paused although nobody has chosen it.
    workspace->setAccessibilityDisplayOptions({.reduceMotion = true});
    launch();
    ready();
    // The reference is kept across both clicks, which relies on the menu updating its items in
    // place rather than building new ones.
    auto& pause = item("Pause visual");
    EXPECT_EQ(pause.state(), platform::ControlState::on);
    pause.performAction();
    // A new AppPreferences on the same store reads what was saved, not what the shell holds in
    // memory. Resuming saves "not paused" and sets the override; pausing again saves "paused" and
    // drops it.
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
    ASSERT_TRUE(shell->music().commandBusy());
    // Becoming busy does not refresh the menu, so the item stays enabled until updateMenu() runs;
    // then both items are disabled until the command has ended.
    EXPECT_TRUE(item("Start Music Capture").isEnabled());
    shell->updateMenu();
    EXPECT_FALSE(item("Start Music Capture").isEnabled());
    EXPECT_FALSE(item("Stop Capture").isEnabled());
    runtime.runUntilIdle();
    ASSERT_TRUE(capture->isActive());
    // The end of the command refreshes the menu without a call from the test, and the two items
    // have changed places.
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
    // The fake keeps a removed item in its list and marks it, so it can still be looked at after
    // the quit.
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
    // The failing state is put straight into the store and nobody is told; the 3 s that follow
    // give the shell time to notice it by itself.
    store->state = failing;
    runtime.advance(3.0);
    EXPECT_EQ(shell->publisher().appValue()["settingsProblem"], failing.lastError);
    EXPECT_EQ(shell->publisher().appValue()["diagnosticsProblem"], "");
    EXPECT_EQ(shell->settings()->problem().text(), failing.lastError) << "without opening the window";
    std::ifstream statusFile(folder / "support" / "status.json");
    const std::string statusText((std::istreambuf_iterator<char>(statusFile)), std::istreambuf_iterator<char>());
    EXPECT_EQ(Packet::parse(statusText)["app"]["settingsProblem"], failing.lastError);

    // The support folder turns into a file: its reports cannot be written.
    fs::remove_all(folder / "support");
    std::ofstream(folder / "support") << "";
    ::testing::internal::CaptureStderr();
    // Long enough for several reports to fail, yet one line is expected: the problem is written
    // when it first appears, not at each attempt.
    runtime.advance(3.0);
    const std::string whileRunning = ::testing::internal::GetCapturedStderr();
    const std::string diagnostics = shell->publisher().appValue()["diagnosticsProblem"];
    EXPECT_NE(diagnostics.find((folder / "support").string()), std::string::npos) << diagnostics;
    EXPECT_EQ(whileRunning, "velmora: " + diagnostics + "\n") << "told once, however many reports failed";

    ::testing::internal::CaptureStderr();
    // Counted from here because the run may have flushed before; the shutdown must add exactly one
    // flush, and then name the unsaved settings on stderr.
    const int flushes = store->flushes;
    shell->shutdown();
    const std::string atQuit = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(store->flushes, flushes + 1);
    EXPECT_EQ(atQuit, "velmora: " + platform::unsavedReport(failing) + "\n");
}

}  // namespace
}  // namespace velmora

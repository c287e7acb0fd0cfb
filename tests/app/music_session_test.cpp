/*
 * Follows music from its source to what the page is told: capture commands, launching Music, the
 * choice between Music and a media player, and when a reading is made. News from the fake player
 * bus or the fake accessibility service is queued, so a test changes the fake's state, sends the
 * news, drains the queue and then looks at the published packet. Two fixtures extend the shell's:
 * one with mpv on the bus, one with Music running and sending accessibility notifications. Both
 * finish their setup before launch().
 */
#include "Velmora/app/music_session.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/app/shell_fixture.h"
#include "tests/support/fake_image_decoder.h"

namespace velmora {
namespace {

using platform::Packet;

TEST_F(ShellFixture, OneCaptureStartsForTwoQuickRequestsAndAStopBetween) {
    musicRuns();
    launch();
    ready();
    // The first request makes the session busy at once, and the two that follow arrive before any
    // queued work has run. They are dropped: the stop in the middle does not win, and the second
    // start opens no further stream.
    shell->music().startCapture();
    shell->music().stopCapture();
    shell->music().startCapture();
    EXPECT_TRUE(shell->music().commandBusy());
    runtime.runUntilIdle();
    EXPECT_FALSE(shell->music().commandBusy());
    EXPECT_EQ(service->streams.size(), 1u);
    EXPECT_TRUE(capture->isActive());
    // Music already runs, so starting the capture has no need to launch it.
    EXPECT_TRUE(workspace->launches.empty());
}

TEST_F(ShellFixture, TwoConnectsLaunchMusicOnce) {
    launch();
    ready();
    shell->music().connectMusic();
    shell->music().connectMusic();
    runtime.runUntilIdle();
    EXPECT_EQ(workspace->launches.size(), 1u);
    // Both requests are counted although one launch serves them, so this count tells nothing about
    // launches.
    EXPECT_EQ(shell->music().connectRequestCount(), 2);
    EXPECT_TRUE((shell->music().launchState() == MusicSession::MusicLaunch::launching));
    EXPECT_EQ(shell->publisher().musicValue()["state"], "launching");
    workspace->completeLaunch(4242);
    // The launching state outlasts the finished launch: it still holds after 0.5 s and has ended
    // by 0.7 s, which leaves Music a moment before it is read.
    runtime.advance(0.5);
    EXPECT_TRUE((shell->music().launchState() == MusicSession::MusicLaunch::launching));
    runtime.advance(0.2);
    EXPECT_FALSE((shell->music().launchState() == MusicSession::MusicLaunch::launching));
    EXPECT_NE(shell->publisher().musicValue()["state"], "launching");
}
// Puts an MPRIS player named mpv on a fake bus, already playing while Music does not run, so that
// the automatic choice lands on mpv from the launch on.
struct PlayerShellFixture : ShellFixture {
    platform::MediaPlayerInfo mpv{.busName = "org.mpris.MediaPlayer2.mpv",
                                  .uniqueName = ":1.9",
                                  .pid = 99,
                                  .identity = "mpv",
                                  .desktopEntry = "mpv",
                                  .playbackStatus = "Playing",
                                  .startedPlaying = 1,
                                  .stoppedPlaying = 0};
    // A state that may be controlled, played and paused, so the status passed in is what sets two
    // states apart.
    platform::MediaPlayerState state(const char* status) {
        platform::MediaPlayerState s;
        s.playbackStatus = status;
        s.canControl = s.canPlay = s.canPause = true;
        return s;
    }
    // The base fixture goes first because its workspace, runtime and store are used here. The rest
    // replaces the source, the player's presentation and the artwork loader before a test calls
    // launch().
    void SetUp() override {
        ShellFixture::SetUp();
        players = std::make_shared<platform::FakeMediaPlayers>();
        players->setPlayer(mpv, state("Playing"));
        source = std::make_shared<music::MusicSource>(players, workspace);
        playerPresentation = std::make_shared<presentation::PlayerPresentation>(runtime, *players);
        artworkLoader = std::make_shared<presentation::ArtworkLoader>(
            runtime, decoder, std::make_shared<platform::ConstantJpegImaging>());
        store->setBool(true, "musicEnabled");
    }
    // Falls back to an empty string when there is no state, so a missing key fails a comparison
    // instead of throwing.
    std::string musicState() { return shell->music().musicControlValue().value("state", ""); }

    // mpv playing `title` with its artwork at `artUrl`, announced on the bus.
    void mpvPlays(const std::string& title, const std::string& artUrl) {
        auto s = state("Playing");
        s.metadata.title = title;
        s.metadata.artists = {"Double"};
        s.metadata.artUrl = artUrl;
        // setState() changes what the next reading finds, and notify() is the news that causes the
        // reading; one without the other would show nothing new.
        players->setState(mpv.busName, s);
        players->notify(platform::MediaPlayerChange::Kind::properties, mpv.busName);
        runtime.runUntilIdle();
    }
    // The page's artwork request for what the packet presents, as the page
    // makes it; the request's guards allow one every four seconds.
    void requestArtwork() {
        // Key and revision are copied from the packet just published, so the request speaks of the
        // track the page is showing.
        const Packet presented = shell->publisher().musicValue().at("presentation");
        post("artwork", Packet{{"index", 0},
                               {"key", presented.at("metadata").value("trackKey", "")},
                               {"revision", presented.at("revision")}});
        runtime.runUntilIdle();
        // One publish interval later the result has gone into a packet, where the tests look for
        // it.
        runtime.advance(StatePublisher::kPublishInterval);
    }
    std::string artFile(const std::string& name) {
        const auto bytes = platform::FakeImageDecoder::encode(64, 64, 40, 160, 220);
        std::ofstream(folder / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return "file://" + (folder / name).string();
    }
    std::optional<std::string> captureCover(platform::Rect rect) {
        // Two layers of optional: the outer one is empty until the coroutine has returned, the
        // inner one is empty when it returned without a cover. Shared ownership keeps the result
        // alive for whichever of the two sides finishes last.
        auto out = std::make_shared<std::optional<std::optional<std::string>>>();
        // A coroutine lambda finds its captures in the closure, not in its own frame. That is why
        // work is a named local that lives until the queue has been drained; a temporary would be
        // gone too early.
        std::function<platform::Task<>()> work = [&, out]() -> platform::Task<> {
            *out = co_await shell->music().captureCover(rect);
        };
        platform::spawn(runtime.mainThread(), work());
        runtime.runUntilIdle();
        EXPECT_TRUE(out->has_value()) << "the capture has not returned";
        return out->value_or(std::nullopt);
    }

    // Created with the fixture, so it exists before SetUp() hands it to the loader, and kept here
    // so that tests can count its calls.
    std::shared_ptr<platform::FakeImageDecoder> decoder = std::make_shared<platform::FakeImageDecoder>();
};

// The shell follows the source: the player's news is read at once, and
// connecting to a player launches nothing.
TEST_F(PlayerShellFixture, APlayersChangeIsReadAtOnce) {
    launch();
    ready();
    runtime.runUntilIdle();
    EXPECT_EQ(musicState(), "playing");
    EXPECT_EQ(shell->music().musicControlValue().value("description", ""), "mpv controls via MPRIS.");

    players->setState(mpv.busName, state("Paused"));
    players->notify(platform::MediaPlayerChange::Kind::properties, mpv.busName);
    // Only queued work is run and the clock stands still, so the new state cannot have come from a
    // poll.
    runtime.runUntilIdle();
    EXPECT_EQ(musicState(), "paused") << "read without waiting for the poll";

    // Music is not running, and connecting to it would launch it. With a player as the source the
    // same call must launch nothing.
    shell->music().connectMusic();
    runtime.runUntilIdle();
    EXPECT_TRUE(workspace->launches.empty());
    EXPECT_EQ(musicState(), "paused");

    // The player quits: automatic choice falls back to Music, read as before.
    players->removePlayer(mpv.busName);
    players->notify(platform::MediaPlayerChange::Kind::vanished, mpv.busName);
    runtime.runUntilIdle();
    EXPECT_TRUE(source->current().music);
    EXPECT_EQ(musicState(), "notRunning");
    // The single snapshot of Music is the one made after mpv left; while mpv was followed, Music's
    // own reader was not asked.
    EXPECT_EQ(client->snapshotCalls.size(), 1u);
}

// A news arriving while a reading is under way is read again after it.
TEST_F(PlayerShellFixture, ANewsDuringAReadingIsReadAfterIt) {
    launch();
    ready();
    runtime.runUntilIdle();
    players->setState(mpv.busName, state("Paused"));
    shell->music().refreshMusic();
    players->notify(platform::MediaPlayerChange::Kind::properties, mpv.busName);
    // No queued work has run since refreshMusic(), so the first reading is still open when the
    // news arrives. Draining must finish both readings and then clear this flag.
    EXPECT_TRUE(shell->music().musicConnecting());
    runtime.runUntilIdle();
    EXPECT_EQ(musicState(), "paused");
    EXPECT_FALSE(shell->music().musicConnecting());
}

TEST_F(PlayerShellFixture, TheSettingsWindowAndThePageChooseTheSource) {
    launch();
    ready();
    runtime.runUntilIdle();
    shell->openSettings();
    auto& popUp = shell->settings()->sourcePopup();
    std::vector<std::string> titles;
    // The two fixed choices come first and running players follow, so mpv has index 2, which the
    // last check relies on.
    for (std::size_t i = 0; i < popUp.itemCount(); ++i) titles.push_back(popUp.item(i).title);
    EXPECT_EQ(titles, (std::vector<std::string>{"Automatic", "Music", "mpv"}));
    ASSERT_TRUE(platform::select(popUp, "Music"));
    runtime.runUntilIdle();
    EXPECT_TRUE(source->current().music);
    EXPECT_EQ(musicState(), "notRunning");

    // The change is made in two steps: setPreference() stores the value and preferenceApplied()
    // lets the shell act on it.
    ASSERT_TRUE(shell->setPreference("musicSource", "mpv"));
    shell->preferenceApplied();
    runtime.runUntilIdle();
    EXPECT_EQ(source->current().busName, mpv.busName);
    EXPECT_EQ(musicState(), "playing");
    // The choice was made outside the open settings window, and its popup has to follow.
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
    // The published line has two halves: the source followed, then the setting.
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
    // MPRIS lets a further instance of a player add a suffix to its bus name. The setting "mpv"
    // must still match it, and the line keeps the short name.
    instance.busName = "org.mpris.MediaPlayer2.mpv.instance42";
    players->setPlayer(instance, state("Paused"));
    players->notify(platform::MediaPlayerChange::Kind::appeared, instance.busName);
    runtime.runUntilIdle();
    EXPECT_EQ(followedSource->published.back(), "mpv | mpv") << "named as --source takes it";

    ASSERT_TRUE(shell->setPreference("musicSource", "music"));
    shell->preferenceApplied();
    runtime.runUntilIdle();
    EXPECT_EQ(followedSource->published.back(), "Music | music");
    // The empty setting stands for the automatic choice.
    ASSERT_TRUE(shell->setPreference("musicSource", ""));
    shell->preferenceApplied();
    runtime.runUntilIdle();
    EXPECT_EQ(followedSource->published.back(), "mpv | automatic") << "the one that played last";
    // mpv is followed before and after, so the source itself does not change; the line must be
    // published again for its second half alone.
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
    EXPECT_TRUE((shell->music().presented() == MusicSession::Presented::player));
    // The capture is aimed at the player as soon as it is followed, before any capture starts, so
    // that a later start needs no further choice.
    EXPECT_EQ(capture->target(), (AudioCaptureTarget{mpv.busName, 99, {"mpv", "mpv"}, "mpv"}));

    Packet presented = shell->publisher().musicValue().at("presentation");
    EXPECT_EQ(presented.value("state", ""), "ready");
    EXPECT_EQ(presented.value("player", ""), mpv.busName);
    // The key joins title, artist and a third part that is empty here.
    EXPECT_EQ(presented.at("metadata").value("trackKey", ""), "Glass | Double | ");
    EXPECT_EQ(shell->publisher().musicValue().value("title", ""), "Glass");
    EXPECT_EQ(shell->music().presentationImages().size(), 1u);

    requestArtwork();
    // The imaging fake returns the same picture for any input, so this shows that artwork arrived;
    // that the file was read shows in the decoder's count.
    EXPECT_EQ(shell->publisher().musicValue().value("artwork", ""), "data:image/jpeg;base64,AQID");
    EXPECT_EQ(shell->publisher().musicValue().value("artworkTrackKey", ""), "Glass | Double | ");
    EXPECT_EQ(decoder->calls().size(), 1u) << "the file was not read";
    EXPECT_TRUE(service->contentFlags.empty()) << "a window was captured for a player";

    // The next track's artwork is gone: no artwork, and the loader's reason.
    const std::string gone = (folder / "gone.png").string();
    mpvPlays("Stone", "file://" + gone);
    // The page's requests carry this revision, so a new track must raise it, or a request made for
    // the old track could pass for the new one.
    const long long revision = shell->publisher().musicValue().at("presentation").at("revision");
    EXPECT_GT(revision, presented.at("revision").get<long long>());
    // The request guard would turn down a second request this soon after the first, so its
    // interval has to pass.
    runtime.advance(presentation::ArtworkRequests::kInterval);
    requestArtwork();
    // The default "x" tells a missing key from an empty one: the artwork must be present and
    // empty.
    EXPECT_EQ(shell->publisher().musicValue().value("artwork", "x"), "");
    EXPECT_EQ(shell->publisher().musicValue().value("artworkDetail", ""), "Artwork file not found: " + gone);

    shell->music().startCapture();
    runtime.runUntilIdle();
    ASSERT_EQ(service->streams.size(), 1u);
    // The stream takes in process 99, which is mpv's pid, and not Music's.
    EXPECT_EQ(service->lastStream()->filter.includedApplications.at(0).processID, 99);
    EXPECT_EQ(capture->detail(), "Capture started. Waiting for audio from mpv.");

    // Music opens: automatic choice follows it, the running capture restarts on it.
    musicRuns();
    source->update();
    runtime.runUntilIdle();
    EXPECT_FALSE((shell->music().presented() == MusicSession::Presented::player));
    EXPECT_TRUE(capture->target().isMusic());
    // Changing the source of a running capture replaces the stream: the first is stopped and a
    // second one opens on Music.
    ASSERT_EQ(service->streams.size(), 2u);
    EXPECT_FALSE(service->streams[0]->running);
    EXPECT_EQ(service->lastStream()->filter.includedApplications.at(0).bundleIdentifier,
              kMusicBundleIdentifier);
    EXPECT_EQ(capture->detail(), "Capture started. Waiting for audio from Music.");
    // Addresses are compared: the session hands out Music's own packet by reference, not a copy or
    // the player's.
    EXPECT_EQ(&shell->music().presentationValue(), &presentation->value());
    EXPECT_EQ(shell->publisher().musicValue().at("presentation"), presentation->value());
    // Starting the captures has already looked up content, so the cover capture is measured as a
    // difference of one.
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
    // The three points at which the quit can overtake a change of source; each round plays the
    // same beginning and differs in the switch.
    enum class When { afterShutdown, shellGone, duringTheRestart };
    for (const When when : {When::afterShutdown, When::shellGone, When::duringTheRestart}) {
        SCOPED_TRACE(static_cast<int>(when));
        application = platform::FakeApplication();
        // Undoes the previous round: no streams, Music not running and mpv back on the bus, so
        // that each launch follows mpv again.
        service->streams.clear();
        workspace->setRunning(kMusicBundleIdentifier, {});
        players->setPlayer(mpv, state("Playing"));
        players->notify(platform::MediaPlayerChange::Kind::appeared, mpv.busName);
        // Only the last case holds the stop, which freezes the restart between stopping mpv's
        // stream and opening Music's.
        service->holdStop = when == When::duringTheRestart;
        launch();
        ready();
        shell->music().startCapture();
        runtime.runUntilIdle();
        ASSERT_EQ(service->streams.size(), 1u);
        switch (when) {
            case When::afterShutdown:
                shell->shutdown();
                musicRuns();
                source->update();
                runtime.runUntilIdle();
                // Here the change comes after the shutdown, so the player's presentation still
                // belongs to mpv.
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
                // The quit arrives while the restart is waiting for its stop, hence the reply to
                // terminate later.
                application.requestTermination();
                EXPECT_EQ(application.lastReply, platform::TerminateReply::terminateLater);
                runtime.runUntilIdle();
                // Completing the stop is the moment at which the restart would go on to open a
                // stream on Music; the quit must keep it from doing so.
                service->lastStream()->completeStop();
                runtime.runUntilIdle();
                EXPECT_TRUE(application.terminated);
                EXPECT_FALSE(capture->isActive());
                break;
        }
        // In the third case the change came before the quit, so the target may already be Music
        // and is not checked.
        if (when != When::duringTheRestart) {
            EXPECT_EQ(capture->target().busName, mpv.busName);
        }
        // One stream was counted before the quit, so a second would mean that the restart went
        // through.
        EXPECT_EQ(service->streams.size(), 1u) << "the capture started again";
        // In the shellGone case there is no shell left to shut down.
        if (shell) shell->shutdown();
        shell.reset();
        runtime.runUntilIdle();
    }
}
TEST_F(ShellFixture, ALaunchErrorClearsOnceMusicRuns) {
    launch();
    ready();
    shell->music().connectMusic();
    runtime.runUntilIdle();
    // A launch that fails reports no process and a message; the message is kept in launchError()
    // and the page is told "unavailable".
    workspace->completeLaunch(0, "No such application");
    runtime.runUntilIdle();
    EXPECT_EQ(shell->music().launchError(), "Could not open Music: No such application");
    EXPECT_EQ(shell->publisher().musicValue()["state"], "unavailable");
    musicRuns();  // the user opened it
    // Music running is not enough by itself here: it is the next connect that finds it and clears
    // the error.
    shell->music().connectMusic();
    runtime.runUntilIdle();
    EXPECT_EQ(shell->music().launchError(), "");
    EXPECT_NE(shell->publisher().musicValue()["state"], "unavailable");
}
// Music running with its application in the accessibility service, a window
// the inspector reaches, and a reader that finds it playing.
struct MusicChangesShellFixture : ShellFixture {
    // Hides the base fixture's window: in these tests the name means Music's window as
    // accessibility presents it, not the shell's own panel.
    platform::FakeNodePtr window = platform::fakeNode({{"AXRole", std::string("AXWindow")},
                                                       {"AXPosition", platform::Point{0, 0}},
                                                       {"AXSize", platform::Size{800, 600}},
                                                       {"AXMinimized", false}});
    platform::FakeNodePtr app = platform::fakeNode({{"AXRole", std::string("AXApplication")}});

    void SetUp() override {
        ShellFixture::SetUp();
        // The tree is joined here: the window hangs under the application, which is registered for
        // process 4242, the one that playing() names.
        app->attributes["AXWindows"] = std::vector<platform::AXElement>{platform::elementOf(window)};
        accessibility.applications[4242] = app;
        musicRuns();
        client->then(playing());
        store->setBool(true, "musicEnabled");
    }
    // A reading of Music that is ready, enabled and playing. Queued in SetUp(), it is what the
    // session finds from its first reading on.
    static music::MusicAXSnapshot playing() {
        music::MusicAXSnapshot s{music::MusicAXSnapshot::Availability::ready, true, 4242};
        s.playback = music::MusicAXSnapshot::Playback::playing;
        s.enabled = true;
        s.target = platform::AXElement();
        s.detail = music::detail::kReady;
        return s;
    }
    // Launched and settled: the first reading, and the one made once Music's
    // notifications were asked for.
    void settled() {
        launch();
        ready();
        runtime.advance(1.0);
    }
    std::size_t reads() const { return client->snapshotCalls.size(); }
    // The presentation's revision serves as the count of inspections, so it has to rise with each
    // of them, even when nothing in the window has changed.
    long long inspections() const { return presentation->revision(); }
    void tell(const char* name, const char* title = "") {
        accessibility.send({name, platform::elementOf(app), title});
    }
};

// Told or not, a change shows; without Music's notifications every poll reads
// Music and its window as before, with them nothing is read at rest.
TEST_F(MusicChangesShellFixture, AtRestMusicIsReadOnlyWithoutItsNotifications) {
    for (bool notifies : {false, true}) {
        SCOPED_TRACE(notifies ? "notifications" : "no notifications");
        // Set before the launch, because that is when the session finds out whether notifications
        // are to be had.
        accessibility.notifies = notifies;
        settled();
        EXPECT_EQ(presentation->changes().observing(), notifies);
        const auto readsBefore = reads();
        const auto inspectionsBefore = inspections();
        runtime.advance(20.0);
        // 20 s with a poll every 2 s make ten readings and ten inspections; with notifications
        // neither number may grow.
        const std::size_t expected = notifies ? 0 : 10;  // a poll every 2 s
        EXPECT_EQ(reads() - readsBefore, expected);
        EXPECT_EQ(static_cast<std::size_t>(inspections() - inspectionsBefore), expected);
        shell->shutdown();
        shell.reset();
        runtime.runUntilIdle();
        client->snapshotCalls.clear();
    }
}

TEST_F(MusicChangesShellFixture, ATitleChangeIsReadAtOnceAndTheTimesAreNot) {
    accessibility.notifies = true;
    settled();
    auto readsBefore = reads();
    auto inspectionsBefore = inspections();
    // Titles such as these are the playing times, which change every second. Reading Music for
    // each of them would undo what the notifications save.
    tell(platform::ax::kTitleChanged, "-2:41");
    tell(platform::ax::kTitleChanged, "1:19");
    runtime.advance(1.0);
    EXPECT_EQ(reads(), readsBefore);
    EXPECT_EQ(inspections(), inspectionsBefore);

    tell(platform::ax::kTitleChanged, "Second Song");
    tell(platform::ax::kTitleChanged, "Nova Lane \u2014 City Lights");
    // Both titles fall inside one settling time, so they are answered together, by one reading and
    // one inspection.
    runtime.advance(music::MusicChanges::kSettle);
    EXPECT_EQ(reads(), readsBefore + 1) << "one reading for the burst";
    EXPECT_EQ(inspections(), inspectionsBefore + 1);

    // A window minimised is the inspector's alone.
    tell(platform::ax::kMinimizedChanged);
    runtime.advance(music::MusicChanges::kSettle);
    // Still one reading more than at the start but now two inspections: minimising changes what
    // can be seen of the window, not what is playing.
    EXPECT_EQ(reads(), readsBefore + 1);
    EXPECT_EQ(inspections(), inspectionsBefore + 2);
}

// What nobody told is read at the safety poll; a Music that quit is seen at
// the next poll, and from then on Music is polled as without notifications.
TEST_F(MusicChangesShellFixture, TheSafetyPollAndAMusicThatQuit) {
    accessibility.notifies = true;
    settled();
    auto readsBefore = reads();
    auto inspectionsBefore = inspections();
    // The extra 2 s cover one ordinary poll step, in case the safety time runs out just after a
    // poll; they are too short for a second reading.
    runtime.advance(MusicSession::kSafetyPoll + 2.0);
    EXPECT_EQ(reads(), readsBefore + 1);
    EXPECT_EQ(inspections(), inspectionsBefore) << "the same state: the window waits for its own interval";
    runtime.advance(MusicSession::kPresentationSafety);
    EXPECT_GE(inspections(), inspectionsBefore + 1);

    readsBefore = reads();
    // The queued "playing" answer is dropped first, or the next reading would still return it
    // instead of "not running".
    client->queued.clear();
    client->then(music::MusicAXSnapshot{music::MusicAXSnapshot::Availability::notRunning, true});
    workspace->setRunning(kMusicBundleIdentifier, {});
    // Slightly more than one poll of 2 s, so exactly one reading falls into it.
    runtime.advance(2.1);
    EXPECT_EQ(reads(), readsBefore + 1);
    EXPECT_EQ(shell->music().musicControlValue().value("state", ""), "notRunning");
    EXPECT_FALSE(presentation->changes().observing());
    // Two more polls, which makes three readings since Music quit; without this return to polling
    // a new start of Music could go unseen.
    runtime.advance(4.0);
    EXPECT_EQ(reads(), readsBefore + 3);
}

// A change told while the window is being inspected is inspected again once
// that inspection is published: the walk may have passed it by.
TEST_F(MusicChangesShellFixture, AChangeDuringAnInspectionIsInspectedAfterIt) {
    accessibility.notifies = true;
    settled();
    const auto inspectionsBefore = inspections();
    // The hook runs for each request made to the window, so without this flag every inspection
    // would announce another change and bring on the next one.
    bool once = true;
    window->onRequest = [&](const platform::FakeAXNode&, std::string_view) {
        if (!once) return;
        once = false;
        tell(platform::ax::kTitleChanged, "Third Song");
        runtime.clock().advance(0.3);  // the walk is slow
    };
    // This first change starts the inspection during which the hook sends "Third Song".
    tell(platform::ax::kTitleChanged, "Second Song");
    runtime.advance(1.0);
    EXPECT_FALSE(once);
    // One inspection for the first change and one for the change told during it; with just one,
    // the later title could be missed until the next safety inspection.
    EXPECT_EQ(inspections(), inspectionsBefore + 2);
}

}  // namespace
}  // namespace velmora

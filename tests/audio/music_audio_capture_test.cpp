/*
 * Drives one audio capture through its public calls against a fake capture service, a fake
 * workspace and a hand-moved clock, so that no sound server or waiting is involved. A test starts
 * the capture, has the fake stream deliver blocks or report a stop, drains the runtime and then
 * compares two views: the stored state and detail, and the packet that a snapshot derives from
 * them, the clock and the workspace. Hold flags on the fakes leave a fetch, start or stop pending,
 * which lets another call slip in between. Retries depend on the clock, so they come only where a
 * test advances it.
 */
#include "Velmora/audio/music_audio_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Velmora/platform/packet.h"
#include "tests/audio/signals.h"
#include "tests/support/fake_capture.h"
#include "tests/support/foreign_words.h"
#include "tests/support/fake_workspace.h"
#include "tests/support/manual_runtime.h"

namespace velmora {
namespace {

using platform::CaptureError;
using platform::FakeCaptureService;
using platform::FakeStream;
using platform::Packet;
using platform::SampleBuffer;

// The application is found by this exact identifier; one that differs in case or carries a suffix
// does not count as Music, which the test for a missing source checks.
constexpr const char* musicId = "com.apple.Music";
// A lost server leaves the capture listening: it ends in captureError but is tried again by
// itself, unlike a declined permission.
const CaptureError serverLost{"PulseAudio", 11, "Connection terminated"};
const CaptureError refused{"PulseAudio", 6, "Connection refused"};
// The fourth value is set here and left at its default in the two errors above. A stream that
// stops with this error is expected in sourceUnavailable, not captureError.
const CaptureError musicGone{"PulseAudio", 5, "No such entity", true};
// During a start, this pair of domain and code together means a missing permission. When a running
// stream stops, the code -3801 is enough, whatever the domain.
const CaptureError declined{platform::streamErrorDomain, -3801,
                            "The user declined TCCs for application, window, display capture"};

// `frames` stereo frames of a constant level (so the block's rms is `level`).
std::vector<float> level(double value, std::size_t frames = 1024) {
    // Two samples per frame: the default 1024 frames give 2048 floats. A level of 0.1 then has an
    // rms of 0.1, which is -20 dB and well above the silence threshold.
    return std::vector<float>(frames * 2, static_cast<float>(value));
}

// The samples are passed interleaved whatever the layout; `planar` only asks the helper for the
// other layout, so one input can be compared in both.
SampleBuffer stereo(std::vector<float> interleaved, double rate = 48000, bool planar = false) {
    return platform::makeFloatAudioSampleBuffer(std::move(interleaved), 2, rate, planar);
}

// A cosine on the left and noise on the right, interleaved.
std::vector<float> music(std::size_t frames) {
    // The generator is made anew with a fixed seed on each call, so equal lengths draw equal
    // noise. The comparison of planar and interleaved blocks rests on that.
    std::mt19937 random(7);
    const auto left = testing::binCosine(40, 0.5f, 0, frames);
    const auto right = testing::gaussianNoise(random, 0.1f, frames);
    std::vector<float> out;
    for (std::size_t i = 0; i < frames; ++i) {
        out.push_back(left[i]);
        out.push_back(right[i]);
    }
    return out;
}

// Holds the capture and the fakes it talks to. Several tests replace the capture, and at times the
// service, inside a loop so that one case's state and pending retries do not reach the next;
// helpers read the members at each call and so follow the replacement.
class MusicAudioCaptureTest : public ::testing::Test {
protected:
    // Music must be running in the workspace as well as listed in the service's content: a
    // snapshot of an active Music capture reports sourceUnavailable once the workspace no longer
    // has it.
    MusicAudioCaptureTest() { workspace->setRunning(musicId, {4242}); }

    // Runs the task as the shell does (spawned) and everything due now.
    void run(platform::Task<> task) {
        spawn(runtime.mainThread(), std::move(task));
        runtime.runUntilIdle();
    }
    void startWaiting() {
        run(capture->start());
        // A fatal assertion leaves only this helper, not the test that called it, so the test's
        // later lines still run after a failure here.
        ASSERT_EQ(capture->state(), "waiting");
    }
    // This is the newest stream at the time of the call. A test that restarts the capture has to
    // keep its own pointer to the old stream beforehand.
    std::shared_ptr<FakeStream> stream() { return service->lastStream(); }
    void deliver(const SampleBuffer& buffer) {
        stream()->deliver(buffer);
        // The block itself is analysed during the hand-over; the drain is for what it leaves to
        // the main thread, so that the assertions after it see a settled state.
        runtime.runUntilIdle();
    }
    Packet snapshot() { return capture->snapshot(); }

    // Idle values have to be integers, while live ones such as rms are floating point, so the type
    // is checked along with the value.
    void expectIdle(const Packet& p) {
        for (const char* key : {"rms", "peak", "low", "mid", "high", "centroid", "flatness", "flux"}) {
            EXPECT_TRUE(p.at(key).is_number_integer()) << key;
            EXPECT_EQ(p.at(key), 0) << key;
        }
        EXPECT_TRUE(p.at("db").is_number_integer());
        // The idle level equals the floor of the live one: a block at -200 dB is reported as -100
        // too.
        EXPECT_EQ(p.at("db"), -100);
        EXPECT_EQ(p.at("spectrum"), Packet(std::vector<int>(20, 0)));
    }

    platform::ManualRuntime runtime;
    std::shared_ptr<FakeCaptureService> service = std::make_shared<FakeCaptureService>();
    std::shared_ptr<platform::FakeWorkspace> workspace = std::make_shared<platform::FakeWorkspace>();
    // Members are built in the order they are declared, so this one has to come after the runtime,
    // service and workspace it is given. It is also released before them.
    std::shared_ptr<MusicAudioCapture> capture =
        std::make_shared<MusicAudioCapture>(runtime, service, workspace);
};

TEST_F(MusicAudioCaptureTest, IdlePacketHasExactlyTheTwentyOneKeysWithIntegerIdleValues) {
    // Both rounds use the same capture: first untouched, then started but without a block. Apart
    // from state, detail and active, the two packets have to agree on what is checked here.
    for (bool started : {false, true}) {
        SCOPED_TRACE(started ? "started, no block yet" : "constructed");
        if (started) startWaiting();
        const Packet p = snapshot();
        // The size and the 21 distinct names below work together: the names show that none is
        // lacking, the size that there is none besides them.
        EXPECT_EQ(p.size(), 21u);
        for (const char* key :
             {"state",    "detail",   "active",     "source",         "rms",           "peak",
              "db",       "low",      "mid",        "high",           "spectrum",      "spectrumCenters",
              "centroid", "flatness", "flux",       "spectralFrames", "analysisAgeMs", "sampleRate",
              "buffers",  "frames",   "bufferAgeMs"}) {
            EXPECT_TRUE(p.contains(key)) << key;
        }
        // The packet has its own word for this: the stored state is waiting, yet the packet says
        // noBuffer as long as no fresh block is there.
        EXPECT_EQ(p.at("state"), started ? "noBuffer" : "stopped");
        EXPECT_EQ(p.at("detail"),
                  started ? "Capture started. Waiting for audio from Music." : "Capture is stopped.");
        EXPECT_EQ(p.at("active"), started);
        EXPECT_EQ(p.at("source"), "PulseAudio or PipeWire · Music ONLY · no microphone");
        expectIdle(p);
        EXPECT_TRUE(p.at("bufferAgeMs").is_number_integer());
        // An age of -1 means that there has been no block at all; 0 would mean one that has just
        // arrived.
        EXPECT_EQ(p.at("bufferAgeMs"), -1);
        EXPECT_TRUE(p.at("analysisAgeMs").is_number_integer());
        EXPECT_EQ(p.at("analysisAgeMs"), -1);
        EXPECT_EQ(p.at("spectralFrames"), 0);
        EXPECT_EQ(p.at("buffers"), 0);
        // The centres are present before the first block, one for each of the 20 bands of the
        // spectrum, so a reader can label the bands of an idle packet.
        ASSERT_EQ(p.at("spectrumCenters").size(), 20u);
        EXPECT_DOUBLE_EQ(p.at("spectrumCenters")[0].get<double>(), 50.0);
        EXPECT_NEAR(p.at("spectrumCenters")[19].get<double>(), 16000.0, 1e-6);
    }
}

TEST_F(MusicAudioCaptureTest, StartAsksForMusicAloneOnTheFirstDisplay) {
    auto content = FakeCaptureService::musicContent(4242);
    // The second display is appended after the one the fake already lists, so the check for
    // display 1 shows that the first is taken and not the last.
    content.displays.push_back({2, platform::Rect(1440, 0, 800, 600)});
    service->content = content;
    bool seenStarting = false;
    // Holding the content keeps the start suspended in its first step, the one moment when
    // starting can be seen. The result is stored in a flag before the fetch is let go, since the
    // state has moved on afterwards.
    service->holdContent = true;
    spawn(runtime.mainThread(), capture->start());
    runtime.runUntilIdle();
    seenStarting = snapshot().at("state") == "starting" && capture->isActive() &&
                   capture->detail() == "Connecting to the sound server…";
    service->completeContent();
    runtime.runUntilIdle();

    EXPECT_TRUE(seenStarting);
    // One pair means one request, with both options off.
    EXPECT_EQ(service->contentFlags, (std::vector<std::pair<bool, bool>>{{false, false}}));
    ASSERT_EQ(service->streams.size(), 1u);
    const auto& s = *stream();
    EXPECT_EQ(s.filter.display.displayID, 1u);
    // The pid comes from the shareable content, not from the caller: the capture was given no
    // target.
    EXPECT_EQ(s.filter.includedApplications, (std::vector<platform::ShareableApplication>{{musicId, 4242}}));
    EXPECT_TRUE(s.filter.exceptingWindows.empty());
    EXPECT_TRUE(s.configuration.capturesAudio);
    EXPECT_EQ(s.configuration.sampleRate, 48000);
    EXPECT_EQ(s.configuration.channelCount, 2);
    EXPECT_TRUE(s.configuration.excludesCurrentProcessAudio);
    // Only an audio output is added below, so the picture part of the stream is kept at a tiny
    // size, a slow rate and without a cursor.
    EXPECT_EQ(s.configuration.width, 2);
    EXPECT_EQ(s.configuration.height, 2);
    EXPECT_EQ(s.configuration.minimumFrameInterval.value, 1);
    EXPECT_EQ(s.configuration.minimumFrameInterval.timescale, 1);
    EXPECT_FALSE(s.configuration.showsCursor);
    ASSERT_EQ(s.outputs.size(), 1u);
    EXPECT_EQ(s.outputs[0].type, platform::StreamOutputType::audio);
    // No queue: the blocks are analysed where they arrive, without a hop per block.
    EXPECT_EQ(s.outputs[0].queue, nullptr);
    EXPECT_TRUE(s.running);
    EXPECT_EQ(capture->state(), "waiting");
    EXPECT_TRUE(capture->isActive());
}

TEST_F(MusicAudioCaptureTest, StartWhileStartingOrWaitingDoesNothing) {
    service->holdContent = true;
    run(capture->start());
    // The generation goes up when a start takes effect and again on a stop. Staying at 1 through
    // the next two starts shows that they were turned away before they asked the service for
    // anything.
    EXPECT_EQ(capture->generation(), 1);
    run(capture->start());  // starting
    EXPECT_EQ(capture->generation(), 1);
    EXPECT_EQ(service->pendingContent.size(), 1u);
    service->completeContent();
    runtime.runUntilIdle();
    EXPECT_EQ(capture->state(), "waiting");
    run(capture->start());  // waiting
    EXPECT_EQ(capture->generation(), 1);
    EXPECT_EQ(service->streams.size(), 1u);
    EXPECT_EQ(service->contentFlags.size(), 1u);
}

TEST_F(MusicAudioCaptureTest, StopDuringTheContentFetchMakesTheStartStandDown) {
    service->holdContent = true;
    run(capture->start());
    // The stop comes while the start is suspended in the fetch, when there is no stream to stop
    // yet. The start has to notice on resuming that it was superseded; without that check it would
    // make a stream after the user had stopped.
    run(capture->stop());
    EXPECT_EQ(capture->state(), "stopped");
    service->completeContent();
    runtime.runUntilIdle();
    EXPECT_EQ(capture->state(), "stopped");
    EXPECT_EQ(capture->detail(), "Capture is stopped.");
    EXPECT_FALSE(capture->isActive());
    EXPECT_TRUE(service->streams.empty());
}

TEST_F(MusicAudioCaptureTest, StopWhileTheStreamStartsStopsItWhenTheStartCompletes) {
    // Here the stream already exists but its start has not finished. The stop cannot rely on a
    // stream that is half started, so the start, once it resumes and finds itself superseded,
    // stops its own stream again. That makes two stop calls in all.
    service->holdStart = true;
    run(capture->start());
    ASSERT_EQ(stream()->pendingStart.size(), 1u);
    run(capture->stop());
    EXPECT_EQ(stream()->stopCalls, 1);  // the stop asks at once
    EXPECT_EQ(capture->state(), "stopped");
    stream()->completeStart();
    runtime.runUntilIdle();
    EXPECT_EQ(stream()->stopCalls, 2);  // and the superseded start once more
    EXPECT_FALSE(stream()->running);
    EXPECT_EQ(capture->state(), "stopped");
    EXPECT_FALSE(capture->isActive());
}

TEST_F(MusicAudioCaptureTest, NoMusicOrNoDisplayIsSourceUnavailable) {
    struct Case {
        const char* name;
        std::vector<platform::ShareableApplication> applications;
        bool display;
    };
    // The second case has near misses: one identifier differs in the case of a letter, the other
    // has a suffix. A comparison that ignored case or matched a prefix would record the wrong
    // application.
    const std::vector<Case> cases = {
        {"no applications", {}, true},
        {"only similar identifiers", {{"com.apple.music", 1}, {"com.apple.Music.helper", 2}}, true},
        {"no display", {{musicId, 4242}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::ShareableContent content;
        content.applications = c.applications;
        if (c.display) content.displays = {{1, platform::Rect(0, 0, 100, 100)}};
        service->content = content;
        // The cases share one capture that is still listening after the first failure, so this
        // also shows that a start in sourceUnavailable is carried out rather than refused as it is
        // in starting or waiting.
        run(capture->start());
        EXPECT_EQ(capture->state(), "sourceUnavailable");
        EXPECT_EQ(capture->detail(),
                  "Music's sound is not on the sound server. Open Music and try again.");
        // Still listening: the capture starts once Music runs.
        EXPECT_TRUE(capture->isActive());
        EXPECT_EQ(snapshot().at("state"), "sourceUnavailable");
        // With no application or display to build a filter from, the attempt has to end before a
        // stream is made.
        EXPECT_TRUE(service->streams.empty());
    }
}

// A media player is not among the shareable applications: the stream is
// pointed at the pid that owns its bus name, with its names for the sound
// server's inputs that do not carry that pid.
TEST_F(MusicAudioCaptureTest, APlayerTargetNamesThePlayersPidAndNamesInsteadOfMusic) {
    // The target holds the bus name, the pid, the names to match at the sound server and last the
    // name shown to the user.
    const AudioCaptureTarget mpv{"org.mpris.MediaPlayer2.mpv", 5150, {"mpv", "mpv Media Player"}, "mpv Media Player"};
    run(capture->follow(mpv));
    EXPECT_TRUE(service->streams.empty());  // not running: the next start takes it
    startWaiting();
    ASSERT_EQ(service->streams.size(), 1u);
    // The content still lists Music and not the player, so pid and names can only have come from
    // the target.
    EXPECT_EQ(stream()->filter.includedApplications,
              (std::vector<platform::ShareableApplication>{
                  {"org.mpris.MediaPlayer2.mpv", 5150, {"mpv", "mpv Media Player"}}}));
    EXPECT_EQ(stream()->filter.display.displayID, 1u);

    // Music quitting says nothing about the player's sound.
    deliver(stereo(level(0.1)));
    // For a Music capture the same change would turn the next packet into sourceUnavailable. With
    // a player as the target the workspace's view of Music must not count.
    workspace->setRunning(musicId, {});
    EXPECT_EQ(snapshot().at("state"), "signal");

    // A player whose pid is unknown cannot be recorded.
    run(capture->stop());
    // A pid of 0 stands for unknown. The start then ends without a stream, so the count below
    // stays at the one made for mpv.
    run(capture->follow({"org.mpris.MediaPlayer2.ghost", 0, {"ghost"}, "ghost"}));
    run(capture->start());
    EXPECT_EQ(capture->state(), "sourceUnavailable");
    EXPECT_EQ(service->streams.size(), 1u);
}

TEST_F(MusicAudioCaptureTest, FollowingAnotherSourceRestartsARunningCaptureOnIt) {
    startWaiting();
    const AudioCaptureTarget mpv{"org.mpris.MediaPlayer2.mpv", 5150, {"mpv"}, "mpv"};
    run(capture->follow(mpv));
    // No start is called after follow: a running capture moves to the new source by itself. The
    // old stream is stopped once, so two sources are not recorded at the same time.
    ASSERT_EQ(service->streams.size(), 2u);
    EXPECT_FALSE(service->streams[0]->running);
    EXPECT_EQ(service->streams[0]->stopCalls, 1);
    EXPECT_EQ(stream()->filter.includedApplications.at(0).processID, 5150);
    EXPECT_TRUE(stream()->running);
    EXPECT_EQ(capture->state(), "waiting");

    // The same target again changes nothing.
    run(capture->follow(mpv));
    EXPECT_EQ(service->streams.size(), 2u);

    // Back to Music, found again among the applications.
    run(capture->follow({}));
    ASSERT_EQ(service->streams.size(), 3u);
    EXPECT_EQ(stream()->filter.includedApplications,
              (std::vector<platform::ShareableApplication>{{musicId, 4242}}));

    // A stopped capture stays stopped when the source changes.
    run(capture->stop());
    run(capture->follow(mpv));
    EXPECT_EQ(service->streams.size(), 3u);
    EXPECT_EQ(capture->state(), "stopped");
}

// Music's sentences stay as they are; a player's name the player where they
// name Music.
TEST_F(MusicAudioCaptureTest, ThePlayersSentencesNameThePlayerWhereMusicsSayMusic) {
    struct Case {
        const char* name;
        AudioCaptureTarget target;
        const char* state;
        const char* detail;
    };
    // The sentence depends on three parts of the target. With a bus name but pid 0 the sound is
    // missing from the server; without a bus name the player is not running at all. The shown name
    // falls back to the first of the names when the last field is empty, as for vlc.
    const std::vector<Case> cases = {
        {"Music", {}, "waiting", "Capture started. Waiting for audio from Music."},
        {"a player", {"org.mpris.MediaPlayer2.mpv", 5150, {"mpv", "mpv Media Player"}, "mpv Media Player"},
         "waiting", "Capture started. Waiting for audio from mpv Media Player."},
        {"a player without a pid", {"org.mpris.MediaPlayer2.mpv", 0, {"mpv"}, "mpv"}, "sourceUnavailable",
         "mpv's sound is not on the sound server. Open mpv and try again."},
        {"a player without an identity", {"org.mpris.MediaPlayer2.vlc", 0, {"vlc"}, ""}, "sourceUnavailable",
         "vlc's sound is not on the sound server. Open vlc and try again."},
        {"a chosen player that does not run", {"", 0, {"vlc"}, "vlc"}, "sourceUnavailable",
         "vlc is not running. Listening resumes as soon as it starts."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The capture is stopped at this point, so follow only stores the target and the start
        // below is the one that uses it.
        run(capture->follow(c.target));
        run(capture->start());
        EXPECT_EQ(capture->state(), c.state);
        EXPECT_EQ(capture->detail(), c.detail);
        run(capture->stop());
    }
    // What the capture is limited to names the player too.
    run(capture->follow(cases[1].target));
    EXPECT_EQ(snapshot().at("source"), "mpv Media Player (pid 5150) ONLY \u00b7 no microphone");
    run(capture->follow(cases[4].target));
    EXPECT_EQ(snapshot().at("source"), "vlc ONLY \u00b7 no microphone");
    // Music not running keeps its own sentence.
    run(capture->follow({}));
    // Music is taken out of both places, the workspace and the content, because the capture
    // consults both.
    workspace->setRunning(musicId, {});
    platform::ShareableContent noMusic;
    noMusic.displays = {{1, platform::Rect(0, 0, 100, 100)}};
    service->content = noMusic;
    run(capture->start());
    EXPECT_EQ(capture->detail(), "Music's sound is not on the sound server. Open Music and try again.");
}

// The application quitting while a source change restarts the capture: the
// quit's stop is the last word.
TEST_F(MusicAudioCaptureTest, AStopAskedForWhileAFollowRestartsTheCaptureIsNotUndone) {
    // The flag has to be set on the service before the start, since the stream made by that start
    // is the one whose stop is to hang.
    service->holdStop = true;
    startWaiting();
    // The follow has to stop the old stream before it can start on the new target, and it is
    // suspended there when the next stop arrives.
    spawn(runtime.mainThread(), capture->follow({"org.mpris.MediaPlayer2.mpv", 5150, {"mpv"}, "mpv"}));
    runtime.runUntilIdle();
    ASSERT_EQ(stream()->pendingStop.size(), 1u);
    spawn(runtime.mainThread(), capture->stop());
    runtime.runUntilIdle();
    // Completing the held stop wakes the follow. It must see that a stop was asked for in the
    // meantime and give up its restart, or a second stream would appear.
    stream()->completeStop();
    runtime.runUntilIdle();
    EXPECT_EQ(service->streams.size(), 1u) << "started again after the stop";
    EXPECT_EQ(capture->state(), "stopped");
    EXPECT_FALSE(capture->isActive());
    // The restart is dropped but the choice of source is not: the next start would use the player.
    EXPECT_EQ(capture->target().busName, "org.mpris.MediaPlayer2.mpv");
}

TEST_F(MusicAudioCaptureTest, PermissionIsRequestedOnlyWhenThePreflightSaysNo) {
    // The preflight only looks, while the request asks the user. Both refuse here, so the start
    // ends before it fetches any content.
    service->preflight = false;
    service->request = false;
    run(capture->start());
    EXPECT_EQ(capture->state(), "permissionMissing");
    EXPECT_EQ(
        capture->detail(),
        "The sound server refuses to let Velmora record. Make sure PulseAudio or PipeWire (pipewire-pulse) runs "
        "in your desktop session, then reopen the app.");
    EXPECT_FALSE(capture->isActive());
    EXPECT_TRUE(service->contentFlags.empty());

    service->request = true;
    run(capture->start());
    EXPECT_EQ(capture->state(), "waiting");
    // One request for each of the two starts made while the preflight said no. The third start
    // finds the preflight granted and leaves the count at 2.
    EXPECT_EQ(service->requestCalls, 2);
    service->preflight = true;
    run(capture->stop());
    run(capture->start());
    EXPECT_EQ(service->requestCalls, 2);
}

TEST_F(MusicAudioCaptureTest, StartErrorsTestDomainAndCode) {
    // The three places where a start can fail: fetching the content, adding the output to the
    // stream and starting the stream.
    enum class Step { content, output, start };
    struct Case {
        Step step;
        CaptureError error;
        const char* state;
        const char* detail;
    };
    // A missing permission needs both halves to match. Code -3801 under PulseAudio is an ordinary
    // capture error, and so is -3802 under the stream domain; only the stream domain together with
    // -3801 ends in permissionMissing.
    const std::vector<Case> cases = {
        {Step::content, declined, "permissionMissing",
         "com.apple.ScreenCaptureKit.SCStreamErrorDomain (-3801): The user declined TCCs for application, "
         "window, "
         "display capture"},
        {Step::content, {"PulseAudio", -3801, "Odd"}, "captureError", "PulseAudio (-3801): Odd"},
        {Step::content,
         {"PulseAudio", 6, "Connection refused"},
         "captureError",
         "PulseAudio (6): Connection refused"},
        {Step::output, declined, "permissionMissing",
         "com.apple.ScreenCaptureKit.SCStreamErrorDomain (-3801): The user declined TCCs for application, "
         "window, "
         "display capture"},
        {Step::output, {"PulseAudio", 2, "Access denied"}, "captureError", "PulseAudio (2): Access denied"},
        {Step::start, {"PulseAudio", 15, "Timeout"}, "captureError", "PulseAudio (15): Timeout"},
        {Step::start,
         {platform::streamErrorDomain, -3802, "Failed"},
         "captureError",
         "com.apple.ScreenCaptureKit.SCStreamErrorDomain (-3802): Failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.detail);
        // A new service and capture for each case keep an error set for one step from lingering
        // into the next case, and leave no listening capture behind that would retry.
        service = std::make_shared<FakeCaptureService>();
        capture = std::make_shared<MusicAudioCapture>(runtime, service, workspace);
        if (c.step == Step::content) service->content = c.error;
        if (c.step == Step::output) service->addOutputError = c.error;
        if (c.step == Step::start) service->startError = c.error;
        run(capture->start());
        EXPECT_EQ(capture->state(), c.state);
        EXPECT_EQ(capture->detail(), c.detail);
        // A missing permission ends listening; another failure is tried again.
        EXPECT_EQ(capture->isActive(), std::string(c.state) == "captureError");
        EXPECT_EQ(snapshot().at("state"), c.state);
        // Nothing is held: the next start makes a stream of its own.
        service->content = FakeCaptureService::musicContent();
        service->addOutputError.reset();
        service->startError.reset();
        // A failed content fetch leaves no stream, while a failed start has already made one.
        // Counting from here works for both: the next start must add exactly one and not reuse
        // what failed.
        const auto before = service->streams.size();
        run(capture->start());
        EXPECT_EQ(capture->state(), "waiting");
        EXPECT_EQ(service->streams.size(), before + 1);
    }
}

TEST_F(MusicAudioCaptureTest, PlatformStopTestsTheCodeAndTheSourceAndAlwaysUsesTheStreamStoppedLine) {
    struct Case {
        CaptureError error;
        const char* state;
        const char* detail;
        bool listening;
    };
    // Unlike a failed start, a stopped stream is judged by the code alone: PulseAudio with -3801
    // counts as a missing permission here. The detail also has a form of its own, with the code in
    // brackets and no colon after it.
    const std::vector<Case> cases = {
        {declined, "permissionMissing",
         "Stream stopped: com.apple.ScreenCaptureKit.SCStreamErrorDomain (-3801) The user declined TCCs for "
         "application, window, display capture",
         false},
        {{"PulseAudio", -3801, "Odd"}, "permissionMissing", "Stream stopped: PulseAudio (-3801) Odd", false},
        {musicGone, "sourceUnavailable", "Stream stopped: PulseAudio (5) No such entity", true},
        {serverLost, "captureError", "Stream stopped: PulseAudio (11) Connection terminated", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.detail);
        startWaiting();
        // The pointer is kept because the count of stop calls is checked at the end of the round,
        // on this very stream.
        auto running = stream();
        running->stopFromPlatform(c.error);
        EXPECT_EQ(capture->state(), "waiting");  // the report hops to the main thread first
        runtime.runUntilIdle();
        EXPECT_EQ(capture->state(), c.state);
        EXPECT_EQ(capture->detail(), c.detail);
        EXPECT_EQ(capture->isActive(), c.listening);
        EXPECT_EQ(snapshot().at("state"), c.state);
        EXPECT_EQ(snapshot().at("active"), c.listening);
        // The stream is gone: a stop does not ask it again.
        run(capture->stop());
        EXPECT_EQ(running->stopCalls, 0);
    }
}

TEST_F(MusicAudioCaptureTest, StopReportsOfOtherStreamsAreIgnored) {
    startWaiting();
    auto first = stream();
    run(capture->stop());
    startWaiting();
    // The report comes from a stream that has already been replaced. It has to be matched against
    // the current stream, or an old failure would bring down a capture that is working.
    first->stopFromPlatform(serverLost);
    runtime.runUntilIdle();
    EXPECT_EQ(capture->state(), "waiting");
    EXPECT_TRUE(capture->isActive());
}

TEST_F(MusicAudioCaptureTest, MusicQuittingWhileActiveIsSourceUnavailableAtTheNextSnapshot) {
    startWaiting();
    deliver(stereo(level(0.1)));
    EXPECT_EQ(snapshot().at("state"), "signal");
    // Only the workspace changes here; the stream reports nothing. The packet works out the
    // absence when it is asked for, which is why the stored state still says waiting and the
    // capture remains active.
    workspace->setRunning(musicId, {});
    const Packet p = snapshot();
    EXPECT_EQ(p.at("state"), "sourceUnavailable");
    EXPECT_EQ(p.at("active"), true);
    EXPECT_EQ(capture->state(), "waiting");
}

TEST_F(MusicAudioCaptureTest, LiveValuesOnlyWhileTheLastBlockIsYoungerThanHalfASecond) {
    startWaiting();
    // One block of 3000 frames is enough for one spectral frame, so both the level and the
    // spectral values are live.
    deliver(stereo(music(3000)));
    Packet p = snapshot();
    EXPECT_EQ(p.at("state"), "signal");
    EXPECT_TRUE(p.at("rms").is_number_float());
    EXPECT_GT(p.at("rms").get<double>(), 0.1);
    EXPECT_GT(p.at("low").get<double>(), 0.0);
    // The clock has not moved since the delivery, so the age is exactly zero, and as a live value
    // it differs from the -1 that means no block.
    EXPECT_EQ(p.at("bufferAgeMs"), 0.0);
    EXPECT_EQ(p.at("buffers"), 1);
    EXPECT_EQ(p.at("frames"), 3000);
    EXPECT_EQ(p.at("spectralFrames"), 1);
    EXPECT_EQ(p.at("sampleRate"), 48000.0);

    // 0.6 s is past the limit of half a second, so the block turns stale although the stream is
    // still running.
    runtime.advance(0.6);
    p = snapshot();
    EXPECT_EQ(p.at("state"), "noBuffer");
    expectIdle(p);
    EXPECT_NEAR(p.at("bufferAgeMs").get<double>(), 600, 1e-6);
    // Kept whether fresh or not.
    EXPECT_EQ(p.at("buffers"), 1);
    EXPECT_EQ(p.at("spectralFrames"), 1);
    EXPECT_EQ(p.at("sampleRate"), 48000.0);
    // The analysis has to be older than the 600 ms of the block itself: the age of the last
    // spectral frame is not simply that of the block's arrival.
    EXPECT_GT(p.at("analysisAgeMs").get<double>(), 600);
}

TEST_F(MusicAudioCaptureTest, SignalAboveMinusSixtyFiveDecibelsSilenceAtOrBelow) {
    startWaiting();
    struct Case {
        double db;
        const char* state;
    };
    for (const Case& c : {Case{-66, "silence"}, Case{-60, "signal"}, Case{-200, "silence"}}) {
        SCOPED_TRACE(c.db);
        // Turns decibels into an amplitude: -60 dB gives 10^(-60/20) = 0.001 and counts as signal,
        // -66 dB gives about 0.0005 and counts as silence. At -200 dB the sample is 1e-10 and the
        // reported level is held at -100.
        deliver(stereo(level(std::pow(10.0, c.db / 20))));
        const Packet p = snapshot();
        EXPECT_EQ(p.at("state"), c.state);
        EXPECT_NEAR(p.at("db").get<double>(), std::max(c.db, -100.0), 1e-3);
    }
}

TEST_F(MusicAudioCaptureTest, PlanarAndInterleavedStereoGiveTheSameFeatures) {
    std::vector<Packet> results;
    for (bool planar : {false, true}) {
        capture = std::make_shared<MusicAudioCapture>(runtime, service, workspace);
        startWaiting();
        // The uneven blocks of 1000, 1007, 1014 and 1021 frames add up to 4042, which gives the
        // two spectral frames expected below. None of the blocks has the length of another, so the
        // analysis must carry samples across their borders the same way in both layouts.
        for (int block = 0; block < 4; ++block) deliver(stereo(music(1000 + 7 * block), 48000, planar));
        Packet p = snapshot();
        EXPECT_EQ(p.at("spectralFrames"), 2);
        results.push_back(std::move(p));
    }
    // Whole packets are compared, ages included. That works because the clock does not move during
    // either round.
    EXPECT_EQ(results[0], results[1]);
}

TEST_F(MusicAudioCaptureTest, BlocksThatCannotBeReadAreDroppedSilently) {
    startWaiting();
    // Each of the five buffers lacks one thing and is otherwise a good block, so a check that is
    // dropped shows up as a counted buffer.
    SampleBuffer invalid = stereo(level(0.1));
    invalid.isValid = false;
    SampleBuffer notReady = stereo(level(0.1));
    notReady.dataIsReady = false;
    SampleBuffer noFormat = stereo(level(0.1));
    noFormat.formatDescription.reset();
    SampleBuffer noList = stereo(level(0.1));
    noList.audioBufferList.reset();
    // Here the list exists and only its data pointer is null, so testing for the list alone is not
    // enough before the samples are read.
    SampleBuffer nullData = stereo(level(0.1));
    (*nullData.audioBufferList)[0].data = nullptr;
    for (const auto& buffer : {invalid, notReady, noFormat, noList, nullData}) deliver(buffer);
    // A perfectly good audio block under the wrong output type must be ignored as well.
    stream()->deliver(stereo(level(0.1)), platform::StreamOutputType::screen);
    runtime.runUntilIdle();
    EXPECT_EQ(snapshot().at("buffers"), 0);
    // Such blocks are passing trouble and not a failure of the capture, in contrast to a format
    // that it cannot read.
    EXPECT_EQ(capture->state(), "waiting");
}

TEST_F(MusicAudioCaptureTest, AnUnsupportedFormatIsACaptureError) {
    struct Case {
        const char* name;
        // A plain function pointer is enough, because the lambdas below capture nothing and
        // convert to it.
        void (*change)(platform::AudioStreamBasicDescription&);
    };
    // Each case alters one property of a format that is otherwise accepted, so every condition of
    // the format check is tried by itself.
    const std::vector<Case> cases = {
        {"big-endian", [](auto& f) { f.formatFlags |= platform::audioFormatFlagIsBigEndian; }},
        {"integer", [](auto& f) { f.formatFlags &= ~platform::audioFormatFlagIsFloat; }},
        {"64-bit", [](auto& f) { f.bitsPerChannel = 64; }},
        {"not linear PCM", [](auto& f) { f.formatID = 0x61616320; }},  // 'aac '
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture = std::make_shared<MusicAudioCapture>(runtime, service, workspace);
        startWaiting();
        SampleBuffer buffer = stereo(level(0.1));
        c.change(*buffer.formatDescription->streamBasicDescription);
        deliver(buffer);
        EXPECT_EQ(capture->state(), "captureError");
        EXPECT_EQ(capture->detail(), "Unsupported PCM format. Little-endian Float32 samples are required.");
        // The format would be the same on the next try, so the capture stops listening instead of
        // retrying.
        EXPECT_FALSE(capture->isActive());
        EXPECT_EQ(snapshot().at("state"), "captureError");
        // The refused block is not counted. The good block further down brings the count to 1, not
        // 2.
        EXPECT_EQ(snapshot().at("buffers"), 0);
        // The stream is left running and later good blocks are analysed,
        // but without live values until the capture is started again.
        EXPECT_TRUE(stream()->running);
        deliver(stereo(level(0.1)));
        EXPECT_EQ(snapshot().at("buffers"), 1);
        expectIdle(snapshot());
    }
}

// After an unsupported format the old stream still runs; the next start
// stops it (and waits) before the analyser starts afresh.
TEST_F(MusicAudioCaptureTest, StartAfterAnUnsupportedFormatStopsTheOldStreamFirst) {
    startWaiting();
    auto old = stream();
    SampleBuffer bigEndian = stereo(level(0.1));
    bigEndian.formatDescription->streamBasicDescription->formatFlags |= platform::audioFormatFlagIsBigEndian;
    deliver(bigEndian);
    // This good block is counted by the old analysis although the capture has failed. It makes the
    // later count of 1 telling: without a reset that count would be 2.
    deliver(stereo(level(0.1)));
    ASSERT_EQ(capture->state(), "captureError");

    // The hold is set on this one stream, so the stream that the start makes later stops without
    // delay unless told otherwise.
    old->holdStop = true;
    run(capture->start());
    EXPECT_EQ(old->stopCalls, 1);
    EXPECT_EQ(service->streams.size(), 1u);  // no new stream while the old one stops
    EXPECT_EQ(capture->state(), "starting");
    old->completeStop();
    runtime.runUntilIdle();
    // The output is removed from the old stream as well, so no block of its own can mix with the
    // fresh analysis.
    EXPECT_EQ(old->removals, 1);
    ASSERT_EQ(service->streams.size(), 2u);
    EXPECT_EQ(capture->state(), "waiting");
    // The analyser started afresh.
    deliver(stereo(level(0.1)));
    EXPECT_EQ(snapshot().at("buffers"), 1);

    // A stop while the old stream stops: the start stands down.
    deliver(bigEndian);
    auto second = stream();
    second->holdStop = true;
    run(capture->start());
    // The start is suspended on the held stop at this point. The newer stop supersedes it, so
    // completing the old stream must not lead to a third one.
    run(capture->stop());
    second->completeStop();
    runtime.runUntilIdle();
    EXPECT_EQ(service->streams.size(), 2u);
    EXPECT_EQ(capture->state(), "stopped");
}

// A platform stop during the start has ended the attempt; the start must not
// then claim "waiting" with no stream (which would refuse every later start).
TEST_F(MusicAudioCaptureTest, PlatformStopWhileStartingEndsTheAttempt) {
    service->holdStart = true;
    run(capture->start());
    // The stream ends while its own start call is still pending, so two answers about the same
    // stream arrive in an awkward order: first that it has stopped, then that it has started.
    stream()->stopFromPlatform(serverLost);
    runtime.runUntilIdle();
    // The late success must change neither state nor detail. The start has to check that its
    // stream is still the current one before it reports waiting.
    stream()->completeStart();
    runtime.runUntilIdle();
    EXPECT_EQ(capture->state(), "captureError");
    EXPECT_EQ(capture->detail(), "Stream stopped: PulseAudio (11) Connection terminated");
    EXPECT_EQ(snapshot().at("state"), "captureError");

    service->holdStart = false;
    run(capture->start());
    EXPECT_EQ(capture->state(), "waiting");
    EXPECT_EQ(service->streams.size(), 2u);
}

// Two overlapping stops with a start in between: the first stop, finishing
// late, must leave the newer capture alone.
TEST_F(MusicAudioCaptureTest, ALateStopLeavesANewerCaptureAlone) {
    startWaiting();
    auto first = stream();
    first->holdStop = true;
    // The state becomes stopped at once, although this stop is suspended until the stream lets go.
    // That is what allows the new start below to go ahead.
    run(capture->stop());
    run(capture->stop());
    EXPECT_EQ(capture->state(), "stopped");
    startWaiting();
    // The first stop now resumes with a newer capture in place. If it cleaned up without checking,
    // it would clear the state and the stream of that newer capture.
    first->completeStop();
    runtime.runUntilIdle();
    EXPECT_EQ(capture->state(), "waiting");
    EXPECT_TRUE(capture->isActive());
    EXPECT_TRUE(stream()->running);
}

// A block that a stopping stream hands over late, while its stop is under
// way or (from a stream that breaks its word) after it completed, is not in
// the stopped packet.
TEST_F(MusicAudioCaptureTest, StopResetsTheFeaturesWhateverBlockComesLate) {
    for (const bool afterTheStop : {false, true}) {
        SCOPED_TRACE(afterTheStop ? "after the stop completed" : "while the stop is under way");
        startWaiting();
        deliver(stereo(level(0.1)));
        auto running = stream();
        // Holding the stop opens the gap between asking the stream to stop and its completion, so
        // the late block can be placed on either side of the completion.
        running->holdStop = true;
        run(capture->stop());
        // The block goes straight to the old stream and not through the fixture's helper, which
        // would drain the runtime and so change the order under test.
        if (!afterTheStop) running->deliver(stereo(level(0.2)));
        running->completeStop();
        if (afterTheStop) running->deliver(stereo(level(0.2)));
        runtime.runUntilIdle();
        const Packet p = snapshot();
        EXPECT_EQ(p.at("state"), "stopped");
        // A count of 1 here would be the late block, and 2 both blocks. Zero, together with a
        // sample rate of 0 and an age of -1, means that nothing was carried over.
        EXPECT_EQ(p.at("buffers"), 0);
        EXPECT_EQ(p.at("sampleRate"), 0.0);
        EXPECT_EQ(p.at("bufferAgeMs"), -1);
    }
}

// The capture's blocks are analysed on the thread that hands them over: the
// features are there as the hand-over returns, before the main thread runs
// at all, and readable from any thread.
TEST_F(MusicAudioCaptureTest, BlocksAreAnalysedOnTheThreadThatDeliversThem) {
    startWaiting();
    const std::uint64_t before = capture->sequence();
    // The thread hides the fixture's member of the same name within this test. The call to
    // stream() is not affected, since that method reads the member.
    std::thread service([&] {
        for (int block = 0; block < 3; ++block) stream()->deliver(stereo(music(960)));
    });
    // The join makes the other thread's work visible here. The runtime has not been drained since,
    // so nothing the main thread would do later can have helped.
    service.join();
    const auto analysis = capture->latest();
    EXPECT_EQ(analysis.features.buffers, 3);
    EXPECT_EQ(analysis.features.frames, 3 * 960);
    // The sequence goes up by one for each block: three blocks of 960 frames make 2880 frames and
    // three steps.
    EXPECT_EQ(analysis.sequence, before + 3);
    EXPECT_EQ(analysis.sequence, capture->sequence());
    const Packet p = snapshot();
    EXPECT_EQ(p.at("state"), "signal");
    EXPECT_EQ(p.at("buffers"), 3);
}

// The sequence tells a reader whether the packet has anything new: it grows
// with every change of what the packet reports but time, and stands still
// while only time passes.
TEST_F(MusicAudioCaptureTest, TheSequenceGrowsWithEveryChangeButTime) {
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    // The lambdas capture the fixture and not the capture, because the loop replaces the capture
    // before each change is made.
    const std::vector<Case> cases = {
        {"a block", [this] { deliver(stereo(level(0.1))); }},
        {"a silent block", [this] { deliver(stereo(level(0))); }},
        {"the stop", [this] { run(capture->stop()); }},
        {"a start after the stop",
         [this] {
             run(capture->stop());
             // The stop alone raises the sequence, which would satisfy the check in the loop.
             // Comparing again from this point shows that the start raises it too.
             const auto stopped = capture->sequence();
             run(capture->start());
             EXPECT_GT(capture->sequence(), stopped);
         }},
        {"the platform stopping the stream",
         [this] {
             stream()->stopFromPlatform(serverLost);
             runtime.runUntilIdle();
         }},
        {"an unsupported format",
         [this] {
             SampleBuffer buffer = stereo(level(0.1));
             buffer.formatDescription->streamBasicDescription->bitsPerChannel = 64;
             deliver(buffer);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture = std::make_shared<MusicAudioCapture>(runtime, service, workspace);
        startWaiting();
        deliver(stereo(level(0.1)));
        const std::uint64_t quiet = capture->sequence();
        // Twice the freshness limit certainly makes the block stale, so the packet changes from
        // signal to noBuffer while the sequence stays where it was.
        runtime.advance(MusicAudioCapture::freshness * 2);
        EXPECT_EQ(snapshot().at("state"), "noBuffer");
        EXPECT_EQ(capture->sequence(), quiet) << "time alone is no change";
        // Taken after the block has gone stale, so the comparison below sees the change alone and
        // not the passing of time. After a restart, for example, both packets say noBuffer, but
        // the buffer count has gone from 1 to 0.
        const Packet before = snapshot();
        c.change();
        EXPECT_GT(capture->sequence(), quiet);
        EXPECT_NE(snapshot(), before);
        EXPECT_EQ(capture->latest().sequence, capture->sequence());
    }
}

// Non-finite features would make the serialiser refuse the whole state packet.
TEST_F(MusicAudioCaptureTest, NonFiniteFeaturesArePublishedAsIdleValues) {
    struct Case {
        const char* name;
        float sample;
        double rate;
    };
    // The first case has extreme samples at a normal rate: 1e30 squared is 1e60, far beyond the
    // largest float of about 3.4e38. The second has ordinary samples but a rate that spoils
    // anything computed from it, such as a frequency or a duration.
    const std::vector<Case> cases = {
        {"huge samples", 1e30f, 48000},
        {"infinite sample rate", 0.1f, std::numeric_limits<double>::infinity()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture = std::make_shared<MusicAudioCapture>(runtime, service, workspace);
        startWaiting();
        std::vector<float> samples = music(2048);
        // The samples are interleaved and the step is odd, so the altered ones fall on the left
        // and right channels in turn.
        for (std::size_t i = 0; i < samples.size(); i += 97) samples[i] = c.sample;
        deliver(stereo(samples, c.rate));
        const Packet p = snapshot();
        EXPECT_TRUE(platform::serializeCompact(p).has_value()) << p.dump();
        // The block still counts as analysed; only the values that cannot be written as numbers
        // are replaced, and no key is dropped to get there.
        EXPECT_EQ(p.at("buffers"), 1);
        EXPECT_EQ(p.size(), 21u);
    }
}

TEST_F(MusicAudioCaptureTest, StopStopsTheStreamAndKeepsTheAnalyserForTheNextStart) {
    startWaiting();
    deliver(stereo(level(0.1)));
    auto running = stream();
    run(capture->stop());
    EXPECT_EQ(running->stopCalls, 1);
    // Stopping the stream and taking the output off it are separate steps, and each must happen
    // exactly once.
    EXPECT_EQ(running->removals, 1);
    EXPECT_FALSE(running->running);
    const Packet p = snapshot();
    EXPECT_EQ(p.at("state"), "stopped");
    EXPECT_EQ(p.at("detail"), "Capture is stopped.");
    EXPECT_EQ(p.at("active"), false);
    EXPECT_EQ(p.at("buffers"), 0);
    // One step for the start and one for the stop. This is how a suspended start or stop can tell
    // that it has been overtaken.
    EXPECT_EQ(capture->generation(), 2);
    // The next start resets the analyser: counting begins again.
    startWaiting();
    deliver(stereo(level(0.1)));
    EXPECT_EQ(snapshot().at("buffers"), 1);
}


// ---- Listening that comes back by itself ----

// Music as it comes back: another process.
platform::ShareableContent withoutMusic() {
    auto content = FakeCaptureService::musicContent();
    // Removes the last application of the list, which is Music only as long as the fake lists it
    // last. The display stays, so the absence of Music is the one reason for a start to fail.
    content.applications.pop_back();
    return content;
}

// The source goes (Music quits; the sound server is lost) and comes back
// three seconds later: while it is away the state says why without a blip of
// "starting", Music's absence costs no request at all and the server's one
// request per try (after 0.25 s, 0.5 s, then every second), and within a
// second of its return the capture runs again without being asked.
TEST_F(MusicAudioCaptureTest, ListeningComesBackByItselfWhenTheSourceReturns) {
    struct Case {
        const char* name;
        CaptureError stop;
        platform::ShareableContentResult away;
        bool musicRunsMeanwhile;
        const char* state;
        std::size_t requestsMeanwhile;
    };
    const std::vector<Case> cases = {
        {"Music quits", musicGone, withoutMusic(), false, "sourceUnavailable", 0},
        // At 0.25, 0.75, 1.75 and 2.75 s.
        {"the sound server is lost", serverLost, refused, true, "captureError", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service = std::make_shared<FakeCaptureService>();
        capture = std::make_shared<MusicAudioCapture>(runtime, service, workspace);
        workspace->setRunning(musicId, {4242});
        startWaiting();
        deliver(stereo(level(0.1)));
        ASSERT_EQ(snapshot().at("state"), "signal");

        service->content = c.away;
        // In the server case the workspace goes on reporting Music. Otherwise the packet would say
        // sourceUnavailable and hide the captureError expected here.
        if (!c.musicRunsMeanwhile) workspace->setRunning(musicId, {});
        const auto requests = service->contentFlags.size();
        stream()->stopFromPlatform(c.stop);
        runtime.runUntilIdle();
        // Thirty steps of 0.1 s cover 3 s. With waits of 0.25, 0.5, 1 and 1 s the tries fall at
        // 0.25, 0.75, 1.75 and 2.75 s, which makes four; the next, at 3.75 s, falls into the full
        // second advanced below. Looking at each step would catch a brief change to starting.
        for (int tick = 0; tick < 30; ++tick) {
            runtime.advance(0.1);
            const Packet p = snapshot();
            ASSERT_EQ(p.at("state"), c.state) << "at " << (tick + 1) * 0.1 << " s";
            ASSERT_EQ(p.at("active"), true);
        }
        EXPECT_EQ(service->contentFlags.size() - requests, c.requestsMeanwhile);
        EXPECT_EQ(service->streams.size(), 1u);

        // Music returns under another pid, so a filter remembered from before would point at a
        // process that is gone.
        service->content = FakeCaptureService::musicContent(5151);
        workspace->setRunning(musicId, {5151});
        runtime.advance(1.0);
        ASSERT_EQ(service->streams.size(), 2u);
        EXPECT_EQ(stream()->filter.includedApplications,
                  (std::vector<platform::ShareableApplication>{{musicId, 5151}}));
        EXPECT_EQ(capture->state(), "waiting");
        deliver(stereo(level(0.1)));
        EXPECT_EQ(snapshot().at("state"), "signal");
        // Running again, the waits start short once more.
        const auto before = service->contentFlags.size();
        service->content = refused;
        stream()->stopFromPlatform(serverLost);
        runtime.runUntilIdle();
        // 0.3 s is long enough for the first short wait of 0.25 s and too short for the one second
        // the waits had grown to. One request shows that the success has reset them.
        runtime.advance(0.3);
        EXPECT_EQ(service->contentFlags.size(), before + 1);
        run(capture->stop());
    }
}

// A player that quit is only heard again as another process, which the
// source hands over through follow(); until then nothing is tried. A chosen
// player that does not run is that player's absence, never Music.
TEST_F(MusicAudioCaptureTest, APlayerThatIsGoneWaitsForItsNextProcess) {
    const AudioCaptureTarget mpv{"org.mpris.MediaPlayer2.mpv", 5150, {"mpv"}, "mpv"};
    // An empty bus name and pid 0 with a name left in the list describe a player that was chosen
    // but does not run.
    const AudioCaptureTarget pinned{"", 0, {"mpv"}, "mpv"};
    struct Case {
        const char* name;
        AudioCaptureTarget target;
        bool quits;
        const char* detail;
    };
    const std::vector<Case> cases = {
        {"the followed player quits", mpv, true, "Stream stopped: PulseAudio (5) No such entity"},
        {"the chosen player does not run", pinned, false,
         "mpv is not running. Listening resumes as soon as it starts."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service = std::make_shared<FakeCaptureService>();
        capture = std::make_shared<MusicAudioCapture>(runtime, service, workspace);
        run(capture->follow(c.target));
        run(capture->start());
        if (c.quits) {
            ASSERT_EQ(capture->state(), "waiting");
            stream()->stopFromPlatform(musicGone);
            runtime.runUntilIdle();
        }
        EXPECT_EQ(capture->state(), "sourceUnavailable");
        EXPECT_EQ(capture->detail(), c.detail);
        EXPECT_TRUE(capture->isActive());
        const auto requests = service->contentFlags.size();
        // Counted here since the cases differ: the player that quits has had one stream, the one
        // that does not run has had none.
        const auto streams = service->streams.size();
        // Five seconds would hold several tries if the capture retried as it does for a lost
        // server.
        runtime.advance(5);
        EXPECT_EQ(service->contentFlags.size(), requests);
        EXPECT_EQ(service->streams.size(), streams) << "Music recorded in the player's place";

        // No start is called. The capture is still listening, so a target with a new pid is enough
        // to make it record again.
        run(capture->follow({"org.mpris.MediaPlayer2.mpv", 6160, {"mpv"}, "mpv"}));
        ASSERT_EQ(service->streams.size(), streams + 1);
        EXPECT_EQ(stream()->filter.includedApplications.at(0).processID, 6160);
        EXPECT_EQ(capture->state(), "waiting");
        run(capture->stop());
    }
}

// Stopping ends the wait; a missing permission and an unsupported format end
// listening, since trying again cannot mend them.
TEST_F(MusicAudioCaptureTest, StopAndFailuresNoRetryMendsEndListening) {
    struct Case {
        const char* name;
        std::function<void()> lose;
        const char* state;
    };
    // Each entry both loses the source and, where it applies, stops the capture. They have to
    // leave the capture inactive, by the stop or by the kind of failure.
    const std::vector<Case> cases = {
        {"stopped while the server is away",
         [this] {
             service->content = refused;
             stream()->stopFromPlatform(serverLost);
             runtime.runUntilIdle();
             run(capture->stop());
         },
         "stopped"},
        {"stopped while Music is away",
         [this] {
             workspace->setRunning(musicId, {});
             stream()->stopFromPlatform(musicGone);
             runtime.runUntilIdle();
             run(capture->stop());
             // Music returns after the stop. A watch for Music that had been left in place would
             // start the capture again while the clock advances below.
             workspace->setRunning(musicId, {4242});
         },
         "stopped"},
        {"permission withdrawn",
         [this] {
             // With the preflight refusing, a retry that went through the whole start would end up
             // at the permission request. The count of request calls below would show it.
             service->preflight = false;
             service->request = false;
             stream()->stopFromPlatform(declined);
             runtime.runUntilIdle();
         },
         "permissionMissing"},
        {"an unsupported format",
         [this] {
             SampleBuffer buffer = stereo(level(0.1));
             buffer.formatDescription->streamBasicDescription->bitsPerChannel = 64;
             deliver(buffer);
         },
         "captureError"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service = std::make_shared<FakeCaptureService>();
        capture = std::make_shared<MusicAudioCapture>(runtime, service, workspace);
        startWaiting();
        c.lose();
        EXPECT_FALSE(capture->isActive());
        const auto requests = service->contentFlags.size();
        // The longest wait between tries is one second, so five seconds without a request mean
        // that no retry is pending.
        runtime.advance(5);
        EXPECT_EQ(service->contentFlags.size(), requests);
        EXPECT_EQ(service->requestCalls, 0) << "asked for permission without the user";
        EXPECT_EQ(snapshot().at("state"), c.state);
        EXPECT_EQ(snapshot().at("active"), false);
    }
}

// A start asked for while the capture waits is the next try at once; one
// asked for while a try is under way leaves it alone.
TEST_F(MusicAudioCaptureTest, AStartWhileWaitingTriesAtOnceAndNotTwice) {
    startWaiting();
    service->content = refused;
    stream()->stopFromPlatform(serverLost);
    runtime.runUntilIdle();
    auto requests = service->contentFlags.size();
    // The clock has not moved since the stream was lost, so the additional request can only come
    // from this call and not from the timer.
    run(capture->start());
    EXPECT_EQ(service->contentFlags.size(), requests + 1);
    EXPECT_EQ(capture->state(), "captureError");
    EXPECT_EQ(capture->detail(), "PulseAudio (6): Connection refused");

    service->content = FakeCaptureService::musicContent();
    service->holdContent = true;
    // After the failed try the next one is due 0.25 s later. The hold keeps it pending in its
    // fetch, so a try is under way when the next start is called.
    runtime.advance(0.25);
    ASSERT_EQ(service->pendingContent.size(), 1u);
    EXPECT_EQ(snapshot().at("state"), "captureError") << "a try says nothing until it has news";
    run(capture->start());
    // Still one pending fetch: a second one would lead to two streams for the same capture once
    // both had completed.
    EXPECT_EQ(service->pendingContent.size(), 1u);
    service->completeContent();
    runtime.runUntilIdle();
    EXPECT_EQ(capture->state(), "waiting");
    EXPECT_EQ(service->streams.size(), 2u);
}

// Once blocks arrive the detail says what is heard; the stored line, which
// waits for audio, stays for a capture that hears nothing.
TEST_F(MusicAudioCaptureTest, TheDetailSaysWhatIsHeard) {
    const AudioCaptureTarget mpv{"org.mpris.MediaPlayer2.mpv", 5150, {"mpv"}, "mpv Media Player"};
    struct Case {
        const char* name;
        AudioCaptureTarget target;
        double level;
        const char* state;
        const char* detail;
    };
    const std::vector<Case> cases = {
        {"Music playing", {}, 0.1, "signal", "Listening to Music."},
        {"Music silent", {}, 0, "silence", "Listening to Music. It is silent."},
        {"a player playing", mpv, 0.1, "signal", "Listening to mpv Media Player."},
        {"a player silent", mpv, 0, "silence", "Listening to mpv Media Player. It is silent."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The capture is stopped at the top of each round, so the target is only stored here and
        // does not set off a restart.
        run(capture->follow(c.target));
        startWaiting();
        deliver(stereo(level(c.level)));
        Packet p = snapshot();
        EXPECT_EQ(p.at("state"), c.state);
        EXPECT_EQ(p.at("detail"), c.detail);
        // Past the freshness limit nothing is heard any more, so the packet falls back from the
        // live sentence to the stored one.
        runtime.advance(0.6);
        p = snapshot();
        EXPECT_EQ(p.at("state"), "noBuffer");
        EXPECT_EQ(p.at("detail"), capture->detail());
        // A search from the end that may begin only at position 0 is a test for a prefix; the name
        // after it differs from case to case.
        EXPECT_EQ(capture->detail().rfind("Capture started. Waiting for audio from ", 0), 0u);
        run(capture->stop());
    }
}

// Every packet the page shows of the capture speaks of what is used here.
TEST_F(MusicAudioCaptureTest, ThePacketsNameNoFacilityOfAnotherDesktop) {
    // The first packet is taken before anything is started. Each later one is taken right after
    // the step that produces its sentence, since the next step overwrites it.
    std::vector<std::pair<std::string, Packet>> seen{{"stopped", snapshot()}};
    service->preflight = false;
    service->request = false;
    run(capture->start());
    seen.emplace_back("permission missing", snapshot());
    service->preflight = true;
    platform::ShareableContent noMusic;
    noMusic.displays = {{1, platform::Rect(0, 0, 100, 100)}};
    service->content = noMusic;
    run(capture->start());
    seen.emplace_back("Music not heard", snapshot());
    // The capture is still listening after the failed start, so following a player without a pid
    // gives a new detail at once, without another start.
    spawn(runtime.mainThread(), capture->follow({"org.mpris.MediaPlayer2.mpv", 0, {"mpv"}, "mpv"}));
    runtime.runUntilIdle();
    seen.emplace_back("a player not running", snapshot());
    for (const auto& [name, packet] : seen) {
        SCOPED_TRACE(name);
        // An empty result means that no such word was found; otherwise the word itself appears in
        // the failure message, next to the whole packet.
        EXPECT_EQ(velmora::testing::foreignWordInPacket(packet), "") << packet.dump();
    }
    // The source line for Music is checked on its own as a constant, independent of the packets
    // gathered above.
    EXPECT_EQ(velmora::testing::foreignWordIn(MusicAudioCapture::source), "");
}

}  // namespace
}  // namespace velmora


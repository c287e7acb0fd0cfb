// Reading and driving the stand-in Music over the real accessibility bus.
// Runs inside scripts/desktop-session (without --music): each case starts its
// own stand-in.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>

#include "Velmora/music/music_accessibility.h"
#include "Velmora/music/system_music_ax_client.h"
#include "Velmora/platform/linux/accessibility/atspi_accessibility.h"
#include "Velmora/platform/linux/bus/gdbus_workspace.h"
#include "Velmora/platform/linux/runtime/glib_runtime.h"
#include "tests/platform/standin_process.h"

namespace velmora::music {
namespace {

using platform::Packet;
using Availability = MusicAXSnapshot::Availability;
using Seconds = std::chrono::duration<double>;

// The error expected both when Music quits and when it freezes while a command is being polled.
const std::string kChanged = "Music or its permission changed during the command. Check Music directly.";

double since(std::chrono::steady_clock::time_point start) {
    return Seconds(std::chrono::steady_clock::now() - start).count();
}

class MusicAccessibilityIntegrationTest : public ::testing::Test {
protected:
    platform::LinuxRuntime runtime;
    platform::DbusWorkspace workspace;
    platform::AtspiAccessibility accessibility;
    std::shared_ptr<SystemMusicAXClient> client =
        std::make_shared<SystemMusicAXClient>(accessibility, workspace, runtime.clock());
    std::unique_ptr<MusicAccessibility> music = std::make_unique<MusicAccessibility>(runtime, client);
    std::optional<platform::StandInProcess> standIn;

    // Starts the stand-in and waits until it can be read as `until`.
    void start(std::vector<std::string> args, Availability until = Availability::ready) {
        args.push_back("--no-audio");
        standIn.emplace(args);
        ASSERT_TRUE(platform::waitFor([&] { return client->snapshot().availability == until; }, 20.0))
            << "the stand-in never became readable";
    }

    void TearDown() override {
        if (standIn) standIn->stop();
        standIn.reset();
        // The next case's stand-in must not hand its start to this one.
        platform::waitFor([&] { return workspace.runningApplications("com.apple.Music").empty(); }, 5.0);
    }

    // Starts one read and turns the main loop until onChange reports it, so the value returned is
    // newer than the call.
    const Packet& readNow() {
        bool done = false;
        music->onChange = [&] { done = true; };
        music->read();
        EXPECT_TRUE(runtime.glibMainThread().runUntil([&] { return done; }, waits::scaled(10.0)));
        return music->value();
    }

    // Performs the command after a fresh read; returns its record.
    Packet perform(const std::string& command, const std::function<void()>& whilePolling = {}) {
        readNow();
        // Taken before the command is sent. A record beyond this count is the sign that the
        // command has ended.
        std::size_t records = music->commandHistory().size();
        // The handler set by readNow() refers to a local of that call, so it is removed before the
        // loop turns again.
        music->onChange = {};
        music->perform(command);
        // Checked right after perform(), so a command that was not offered is reported here and
        // not merely as a timeout.
        EXPECT_TRUE(music->isConnecting()) << command << " was not offered: " << music->value().dump();
        if (whilePolling) {
            // The condition is never true, so the loop turns for the full 0.6 s. The command is
            // then sent and being polled when whilePolling acts.
            runtime.glibMainThread().runUntil([] { return false; }, 0.6);
            whilePolling();
        }
        EXPECT_TRUE(runtime.glibMainThread().runUntil(
            [&] { return music->commandHistory().size() > records; }, waits::scaled(10.0)));
        return music->commandHistory().empty() ? Packet() : music->commandHistory().back();
    }
};

TEST_F(MusicAccessibilityIntegrationTest, APlayingMusicReadsAsPlaying) {
    start({"--playing"});
    auto snapshot = client->snapshot(true);
    EXPECT_EQ(snapshot.pid, standIn->pid());
    EXPECT_TRUE(snapshot.canPerform("next"));
    EXPECT_TRUE(snapshot.trackKey.has_value());
    EXPECT_TRUE(snapshot.progressFraction.has_value());
    const Packet& value = readNow();
    EXPECT_EQ(value.at("state"), "playing");
    EXPECT_EQ(value.at("musicPID"), standIn->pid());
}

TEST_F(MusicAccessibilityIntegrationTest, NextIsConfirmedAsATrackChange) {
    start({"--playing"});
    Packet record = perform("next");
    // The fallback given to value() is the opposite of what is expected, here and in the cases
    // below, so a missing field cannot pass.
    EXPECT_EQ(record.value("verified", false), true) << record.dump();
    EXPECT_EQ(record.value("confirmation", ""), "trackChanged");
    EXPECT_EQ(record.value("axStatus", 1), 0);
}

TEST_F(MusicAccessibilityIntegrationTest, PlayPauseIsConfirmedAsAPlaybackChange) {
    start({"--playing"});
    Packet record = perform("playpause");
    EXPECT_EQ(record.value("confirmation", ""), "playbackChanged") << record.dump();
    EXPECT_EQ(record.value("after", ""), "paused");
}

TEST_F(MusicAccessibilityIntegrationTest, PreviousInTheMiddleOfATrackIsConfirmedAsAReset) {
    // Ten seconds into a track, previous goes back to its beginning instead of changing the track,
    // which calls for a different confirmation.
    start({"--playing", "--track=2", "--position=10"});
    Packet record = perform("previous");
    EXPECT_EQ(record.value("confirmation", ""), "positionReset") << record.dump();
}

TEST_F(MusicAccessibilityIntegrationTest, ACommandWithoutEffectEndsUnconfirmedAfterThreeSeconds) {
    start({"--playing", "--inert-commands"});
    Packet record = perform("next");
    EXPECT_EQ(record.value("verified", true), false);
    EXPECT_EQ(
        record.value("error", ""),
        "The command was sent, but the track change or return to the beginning could not be confirmed. It "
        "will not be repeated automatically. Check Music directly.");
    // The lower bound shows that polling used its whole three seconds. Only the upper bound is
    // scaled, to leave room on slow machines.
    EXPECT_GE(record.value("elapsedMs", 0.0), 3000.0);
    EXPECT_LT(record.value("elapsedMs", 0.0), waits::scaled(5000.0));
}

TEST_F(MusicAccessibilityIntegrationTest, QuittingMusicDuringPollingEndsTheCommand) {
    start({"--playing", "--inert-commands"});
    Packet record = perform("next", [&] { standIn->stop(); });
    EXPECT_EQ(record.value("error", ""), kChanged) << record.dump();
    // The last poll may have seen Music between leaving the accessibility
    // bus and releasing its name; the next reading sees it gone.
    platform::waitFor([&] { return workspace.runningApplications("com.apple.Music").empty(); }, 5.0);
    EXPECT_EQ(readNow().at("state"), "notRunning");
}

TEST_F(MusicAccessibilityIntegrationTest, ALocalisedMenuIsUnavailable) {
    start({"--controls-title=Playback"}, Availability::unavailable);
    // Unavailable, too, but with its own sentence, until it is on the accessibility bus.
    platform::waitFor([&] { return client->snapshot().detail != detail::kNotRegistered; }, 10.0);
    // The pid is still reported although the controls cannot be found, which separates this state
    // from Music not running.
    auto snapshot = client->snapshot(true);
    EXPECT_EQ(snapshot.detail, detail::kUnavailable);
    EXPECT_EQ(snapshot.pid, standIn->pid());
}

TEST_F(MusicAccessibilityIntegrationTest, AccessibilitySwitchedOffIsAMissingPermission) {
    start({});
    // Sets the property on the session's accessibility service. The value is put between angle
    // brackets, as in '<false>', the text form of a variant.
    auto set = [](const char* value) {
        std::string command =
            std::string(
                "gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus --method "
                "org.freedesktop.DBus.Properties.Set org.a11y.Status IsEnabled '<") +
            value + ">' >/dev/null";
        return std::system(command.c_str());
    };
    ASSERT_EQ(set("false"), 0);
    auto snapshot = client->snapshot();
    // Accessibility is switched back on before the snapshot is judged, so the session is restored
    // whatever the checks find.
    EXPECT_EQ(set("true"), 0);
    EXPECT_EQ(snapshot.availability, Availability::permissionMissing);
    EXPECT_FALSE(snapshot.trusted);
    // Also leaves the session readable for the next case.
    EXPECT_TRUE(
        platform::waitFor([&] { return client->snapshot().availability == Availability::ready; }, 10.0));
}

TEST_F(MusicAccessibilityIntegrationTest, AFrozenMusicIsUnavailableAndNeverHangsTheQueue) {
    start({"--playing"});
    readNow();
    // A stopped process keeps its pid and its bus name but answers nothing, so only the reader's
    // own time limits can end the snapshot.
    standIn->signal(SIGSTOP);
    auto began = std::chrono::steady_clock::now();
    auto snapshot = client->snapshot(true);
    double snapshotSeconds = since(began);
    EXPECT_EQ(snapshot.availability, Availability::unavailable);
    EXPECT_LT(snapshotSeconds, waits::scaled(1.5));

    // Woken again so that it can respond by the time TearDown stops it.
    standIn->signal(SIGCONT);
}

TEST_F(MusicAccessibilityIntegrationTest, ACommandInFlightEndsSoonAfterMusicFreezes) {
    start({"--playing", "--inert-commands"});
    std::chrono::steady_clock::time_point frozen;
    Packet record = perform("next", [&] {
        standIn->signal(SIGSTOP);
        // The clock starts once the signal is sent, so the 0.6 s of polling before it is not
        // counted.
        frozen = std::chrono::steady_clock::now();
    });
    double seconds = since(frozen);
    standIn->signal(SIGCONT);
    EXPECT_EQ(record.value("error", ""), kChanged) << record.dump();
    // At worst the freeze catches a poll at the start of its track reading,
    // which goes on for its 1 s budget plus one request's 0.35 s; the next
    // poll, 0.25 s later, fails at its first request to Music (0.35 s).
    EXPECT_LT(seconds, waits::scaled(1.0 + 0.35 + 0.25 + 0.35 + 0.3));
}

// Runs the control tool through the shell and returns its exit code, or -1 if it did not exit
// normally. The arguments are split by the shell, so "status next" arrives as two.
int tool(const std::string& args) {
    std::string command = std::string(VELMORA_MUSIC_CONTROL) + " " + args + " >/dev/null 2>&1";
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(MusicAccessibilityIntegrationTest, TheControlToolSaysWhetherItCouldReadAndDrive) {
    EXPECT_EQ(tool("status"), 0);  // Music not running is still a reading
    EXPECT_EQ(tool("next"), 1);    // not offered
    EXPECT_EQ(tool("--json"), 2);
    EXPECT_EQ(tool("status next"), 2);
    EXPECT_EQ(tool("skip"), 2);
    start({"--playing"});
    EXPECT_EQ(tool("--json status"), 0);
    EXPECT_EQ(tool("next"), 0);
}

TEST_F(MusicAccessibilityIntegrationTest, TheControlToolFailsAnUnconfirmedCommand) {
    start({"--playing", "--inert-commands"});
    // The command is offered and sent here, but an effect never shows, and that gives the same
    // code as one not offered.
    EXPECT_EQ(tool("previous"), 1);
}

}  // namespace
}  // namespace velmora::music

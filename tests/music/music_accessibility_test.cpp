/*
 * Drives MusicAccessibility with a scripted fake client and a hand-advanced runtime, checking the
 * packets it publishes and the record it keeps of each command. Snapshots are queued on the
 * client; read() publishes one, while perform() takes one before pressing and more while polling
 * for the effect. A command needs an earlier published reading that offers it, so tests start with
 * a reading before they perform. Nothing queued runs until the runtime is advanced, which lets a
 * test look at the state between a request and its result. The cases cover dropped commands,
 * confirmation, refusals, a changed process, message wording, the history limit and destruction in
 * mid-command.
 */
#include "Velmora/music/music_accessibility.h"

#include <gtest/gtest.h>

#include "tests/support/fake_music_ax_client.h"
#include "tests/support/foreign_words.h"
#include "tests/support/manual_runtime.h"

namespace velmora::music {
namespace {

using platform::Packet;
using Availability = MusicAXSnapshot::Availability;
using Playback = MusicAXSnapshot::Playback;

// Process id given to ready() snapshots by default. A command's before and after readings must
// agree on it, so the restart case uses kPid + 1.
constexpr int kPid = 777;
// Full text expected when "next" sees no effect. "playpause" has its own wording, so this constant
// does not fit it.
const std::string kNotConfirmedTrack =
    "The command was sent, but the track change or return to the beginning could not be confirmed. It will "
    "not be "
    "repeated automatically. Check Music directly.";
const std::string kChanged = "Music or its permission changed during the command. Check Music directly.";

// Builds a snapshot that offers all three commands. The track and progress defaults are the same
// on each call, so two plain ready() readings show no effect and a command between them stays
// unconfirmed. Passing std::nullopt stands for a value that could not be read.
MusicAXSnapshot ready(Playback playback = Playback::playing, std::optional<std::string> track = "T | A | B",
                      std::optional<double> progress = 0.5, int pid = kPid) {
    MusicAXSnapshot s{Availability::ready, true, pid};
    s.playback = playback;
    s.enabled = true;
    s.target = platform::AXElement();
    s.detail = detail::kReady;
    s.navigationEnabled = {{"next", true}, {"previous", true}};
    s.navigationTargets = {{"next", platform::AXElement()}, {"previous", platform::AXElement()}};
    s.trackKey = std::move(track);
    s.progressFraction = progress;
    return s;
}

// Builds a snapshot with no playback, which the packet reports as playbackState "unknown". The pid
// defaults to 0, for cases where no player process is there to name.
MusicAXSnapshot state(Availability availability, const char* sentence, bool trusted = true, int pid = 0) {
    MusicAXSnapshot s{availability, trusted, pid};
    s.detail = sentence;
    return s;
}

// Fixture holding one executor with its fake client and clock. Tests prepare it with readAs(),
// then either call perform() and step the clock themselves or let run() take a command to its end.
class MusicAccessibilityTest : public ::testing::Test {
protected:
    // The runtime and client are declared before music, so they exist when it is constructed and
    // are destroyed after it.
    platform::ManualRuntime runtime;
    std::shared_ptr<FakeMusicAXClient> client = std::make_shared<FakeMusicAXClient>();
    MusicAccessibility music{runtime, client};
    int changes = 0;

    void SetUp() override {
        // Counts publications, so a test can tell a packet that was published again from one that
        // merely kept the same content.
        music.onChange = [this] { ++changes; };
    }

    // A published reading of this snapshot; the client is then reset.
    void readAs(MusicAXSnapshot snapshot) {
        // Assigning replaces whatever an earlier command left in the queue, so this reading cannot
        // pick up a stale snapshot.
        client->queued = {std::move(snapshot)};
        music.read();
        runtime.runUntilIdle();
        client->queued.clear();
        // Clearing the calls and the counter makes later checks measure from this reading on;
        // polls() depends on it, since it subtracts just the one reading a command takes before
        // pressing.
        client->snapshotCalls.clear();
        changes = 0;
    }

    // Performs a command whose reader shows `before` and then each of `afters`
    // (the last one for every further poll), and runs it to its end.
    const Packet& run(const std::string& command, MusicAXSnapshot before,
                      std::vector<MusicAXSnapshot> afters) {
        // The first queued snapshot answers the reading taken before the press, so the polls begin
        // with the first entry of afters. A command that ends without polling can pass an empty
        // list.
        client->queued = {std::move(before)};
        for (auto& a : afters) client->queued.push_back(std::move(a));
        auto records = music.commandHistory().size();
        music.perform(command);
        // Ten seconds is well past the longest command: 12 polls 250 ms apart take 3 seconds.
        runtime.advance(10.0);
        // A full history drops its oldest record, so its size stops growing at the limit: with 20
        // records kept, min(21, 20) still expects 20.
        EXPECT_EQ(music.commandHistory().size(), std::min(records + 1, MusicAccessibility::kHistoryLimit));
        // The reference points into the history, so callers finish checking a record before they
        // run the next command.
        return music.commandHistory().back();
    }

    // Leaves out the reading made before the press. It needs at least one recorded call, because
    // subtracting from an unsigned zero would wrap to a huge number.
    std::size_t polls() const { return client->snapshotCalls.size() - 1; }
};

// The first packet carries no capabilities, so there is nothing to offer. The command is dropped
// without a record, a publication or a reading of its own.
TEST_F(MusicAccessibilityTest, CommandsAreIgnoredUntilTheFirstReading) {
    const Packet initial = music.value();
    EXPECT_EQ(initial, (Packet{{"state", "notRequested"},
                               {"authorized", false},
                               {"backend", "accessibility"},
                               {"description", "Connect Music to use playback controls."}}));
    music.perform("playpause");
    runtime.advance(5);
    EXPECT_EQ(music.value(), initial);  // no key inserted by the checks
    EXPECT_TRUE(music.commandHistory().empty());
    EXPECT_TRUE(client->snapshotCalls.empty());
    EXPECT_EQ(changes, 0);
}

TEST_F(MusicAccessibilityTest, AReadPublishesTheNineKeyPacket) {
    client->then(ready(Playback::paused));
    music.read();
    // read() marks itself busy at once but publishes only after the runtime has run, hence a
    // change count of 0 here and 1 below.
    EXPECT_TRUE(music.isConnecting());
    EXPECT_EQ(changes, 0);
    runtime.runUntilIdle();
    EXPECT_FALSE(music.isConnecting());
    EXPECT_EQ(changes, 1);
    // Each entry is the flag passed for one reading, telling whether the track was asked for. A
    // plain read does not ask for it.
    EXPECT_EQ(client->snapshotCalls, std::vector<bool>{false});
    EXPECT_EQ(music.value(),
              (Packet{{"state", "paused"},
                      {"playbackState", "paused"},
                      {"authorized", true},
                      {"backend", "accessibility"},
                      {"metadataAvailable", false},
                      {"commandPending", false},
                      {"capabilities", {{"playpause", true}, {"previous", true}, {"next", true}}},
                      {"description", detail::kReady},
                      {"musicPID", kPid}}));
}

TEST_F(MusicAccessibilityTest, ThePacketStateFollowsTheSnapshot) {
    // Availability alone does not decide the state: a ready snapshot without a playback value is
    // published as "unavailable".
    MusicAXSnapshot noPlayback = ready();
    noPlayback.playback.reset();
    struct Case {
        MusicAXSnapshot snapshot;
        const char* state;
        const char* playback;
    };
    std::vector<Case> cases = {
        {state(Availability::permissionMissing, detail::kBusMissing, false), "permissionMissing",
         "unknown"},
        {state(Availability::notRunning, detail::kNotRunning), "notRunning", "unknown"},
        {state(Availability::unavailable, detail::kUnavailable, true, kPid), "unavailable", "unknown"},
        {ready(Playback::playing), "playing", "playing"},
        {noPlayback, "unavailable", "unknown"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.state);
        readAs(c.snapshot);
        EXPECT_EQ(music.value().at("state"), c.state);
        EXPECT_EQ(music.value().at("playbackState"), c.playback);
        EXPECT_EQ(music.value().at("description"), c.snapshot.detail);
        EXPECT_EQ(music.value().at("authorized"), c.snapshot.trusted);
    }
}

TEST_F(MusicAccessibilityTest, IgnoresCommandsTheLastPacketDoesNotOffer) {
    MusicAXSnapshot noNext = ready();
    noNext.navigationEnabled["next"] = false;
    struct Case {
        const char* name;
        MusicAXSnapshot published;
        const char* command;
    };
    // Names are matched exactly, so "Next" is as unknown as the empty string. The other cases use
    // valid names that the published packet does not offer.
    std::vector<Case> cases = {
        {"unknown command", ready(), "Next"},
        {"empty command", ready(), ""},
        {"capability missing", noNext, "next"},
        {"not authorized", state(Availability::permissionMissing, detail::kBusMissing, false),
         "playpause"},
        {"not running", state(Availability::notRunning, detail::kNotRunning), "previous"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case publishes its own packet first, because perform() judges a command by the last
        // packet and not by a new reading.
        readAs(c.published);
        const Packet before = music.value();
        music.perform(c.command);
        runtime.advance(5);
        EXPECT_EQ(music.value(), before);
        EXPECT_TRUE(music.commandHistory().empty());
        EXPECT_TRUE(client->snapshotCalls.empty());
        EXPECT_EQ(changes, 0);
    }
}

// Here "next" is on offer in the last packet, yet the waiting read blocks it. The command is
// dropped rather than queued: after 5 seconds the single call is the read's own.
TEST_F(MusicAccessibilityTest, IgnoresACommandWhileAReadIsInFlight) {
    readAs(ready());
    client->then(ready());
    music.read();
    const Packet before = music.value();
    music.perform("next");
    EXPECT_EQ(music.value(), before);
    runtime.advance(5);
    EXPECT_EQ(client->snapshotCalls.size(), 1u);
    EXPECT_TRUE(music.commandHistory().empty());
    EXPECT_TRUE(client->pressed.empty());
}

TEST_F(MusicAccessibilityTest, ShowsThePendingCommandAtOnce) {
    readAs(ready());
    client->then(ready());
    music.perform("playpause");
    // The pending packet goes out from inside perform(), before the runtime runs any work, so the
    // panel can react without waiting for the client.
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(music.isConnecting());
    EXPECT_EQ(music.value().at("commandPending"), true);
    EXPECT_TRUE(client->snapshotCalls.empty());  // the queue has not run yet
}

// Track and progress are equal before and after, so no poll finds an effect. The command gives up
// after 12 polls of 250 ms, which is the 3000 ms recorded, and "next" has been pressed once, not
// once per poll.
TEST_F(MusicAccessibilityTest, AnUnconfirmedCommandEndsAfterTwelvePolls) {
    readAs(ready());
    const Packet& record = run("next", ready(), {ready()});
    EXPECT_EQ(polls(), 12u);
    EXPECT_EQ(client->pressed, std::vector<std::string>{"next"});
    EXPECT_EQ(record.at("elapsedMs"), 3000.0);
    EXPECT_EQ(record.at("verified"), false);
    EXPECT_EQ(record.at("error"), kNotConfirmedTrack);
    EXPECT_EQ(record.at("actionsSent"), 1);
    EXPECT_EQ(record.at("trackBefore"), "T | A | B");
    EXPECT_EQ(record.at("trackAfter"), "T | A | B");
    EXPECT_EQ(record.at("progressAfter"), 0.5);
    EXPECT_FALSE(record.contains("confirmation"));
    EXPECT_EQ(music.value().at("state"), "commandError");
    EXPECT_EQ(music.value().at("description"), kNotConfirmedTrack);
    EXPECT_EQ(music.commandError(), kNotConfirmedTrack);
    // The command is over although the state says commandError, so the controls accept another
    // one. The run below relies on this and does no new reading first.
    EXPECT_FALSE(music.isConnecting());

    // "playpause" reads without the track and names the playback change.
    const Packet& playPause = run("playpause", ready(Playback::playing), {ready(Playback::playing)});
    EXPECT_EQ(playPause.at("error"),
              "The command was sent, but the playback change could not be confirmed. It will not be repeated "
              "automatically. Check Music directly.");
}

TEST_F(MusicAccessibilityTest, ConfirmsEachCommandByItsEffect) {
    struct Case {
        const char* name;
        const char* command;
        MusicAXSnapshot before;
        std::vector<MusicAXSnapshot> afters;
        // Empty means the effect is never proved, so the command runs through all 12 polls and
        // ends unverified.
        std::optional<const char*> confirmation;
        std::size_t polls;
    };
    // The position cases bracket the rule for "previous": a fall from 0.5 to 0.01 counts as a
    // return to the beginning, one from 0.5 to 0.021 does not, and neither does 0.015 to 0.014,
    // where playback was already near the start. Without a track in the first reading, a track
    // seen later proves no change.
    std::vector<Case> cases = {
        {"pause",
         "playpause",
         ready(Playback::playing),
         {ready(Playback::playing), ready(Playback::paused)},
         "playbackChanged",
         2},
        {"play", "playpause", ready(Playback::paused), {ready(Playback::playing)}, "playbackChanged", 1},
        {"next track", "next", ready(), {ready(Playback::playing, "U | A | B", 0.0)}, "trackChanged", 1},
        {"back to the beginning",
         "previous",
         ready(Playback::playing, "T | A | B", 0.5),
         {ready(Playback::playing, "T | A | B", 0.01)},
         "positionReset",
         1},
        {"already near the beginning",
         "previous",
         ready(Playback::playing, "T | A | B", 0.015),
         {ready(Playback::playing, "T | A | B", 0.014)},
         std::nullopt,
         12},
        {"not below the threshold",
         "previous",
         ready(Playback::playing, "T | A | B", 0.5),
         {ready(Playback::playing, "T | A | B", 0.021)},
         std::nullopt,
         12},
        {"no track read",
         "next",
         ready(Playback::playing, std::nullopt, std::nullopt),
         {ready(Playback::playing, "U | A | B", std::nullopt)},
         std::nullopt,
         12},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        readAs(ready());
        const Packet& record = run(c.command, c.before, c.afters);
        EXPECT_EQ(polls(), c.polls);
        EXPECT_EQ(record.at("verified"), c.confirmation.has_value());
        if (c.confirmation) {
            EXPECT_EQ(record.at("confirmation"), *c.confirmation);
            EXPECT_FALSE(record.contains("error"));
            // The time follows from the poll that saw the effect: the "pause" case is confirmed on
            // its second poll, giving 500 ms.
            EXPECT_EQ(record.at("elapsedMs"), 250.0 * static_cast<double>(c.polls));
            EXPECT_FALSE(music.commandError());
            EXPECT_NE(music.value().at("state"), "commandError");
        }
        // The track is requested for "next" and "previous" alone, and the same flag goes to the
        // reading before the press and to every poll. Wrapping the name in std::string compares
        // text instead of pointers.
        bool withTrack = std::string(c.command) != "playpause";
        for (bool asked : client->snapshotCalls) EXPECT_EQ(asked, withTrack);
    }
}

TEST_F(MusicAccessibilityTest, APressThatCannotCompleteIsStillConfirmedByPolling) {
    readAs(ready());
    // This status leaves open whether the press took effect, so it is recorded but does not end
    // the command. Polling decides: the first poll shows the old track, the second the new one.
    client->pressResult = platform::ax::kCannotComplete;
    const Packet& record = run("next", ready(), {ready(), ready(Playback::playing, "U | A | B")});
    EXPECT_EQ(record.at("axStatus"), -25204);
    EXPECT_EQ(record.at("verified"), true);
    EXPECT_EQ(record.at("confirmation"), "trackChanged");
    EXPECT_EQ(polls(), 2u);
}

TEST_F(MusicAccessibilityTest, APressRefusedEndsAtOnceWithItsCode) {
    readAs(ready());
    // Unlike the "cannot complete" status, this one counts as a refusal, so no poll follows. The
    // press was still made, which is why actionsSent is 1.
    client->pressResult = platform::ax::kInvalidUIElement;
    const Packet& record = run("previous", ready(), {});
    EXPECT_EQ(polls(), 0u);
    EXPECT_EQ(record.at("error"), "Music did not accept the Accessibility command (-25202).");
    EXPECT_EQ(record.at("actionsSent"), 1);
    EXPECT_EQ(record.at("verified"), false);
    EXPECT_EQ(record.at("axStatus"), -25202);
    EXPECT_EQ(record.at("musicPID"), kPid);
    EXPECT_EQ(record.at("before"), "playing");
    // run() moved the clock on by 10 seconds after perform(), so the record's time is that of the
    // command, not of the check.
    EXPECT_EQ(record.at("at"), runtime.clock().wallClock() - 10.0);
    EXPECT_FALSE(record.contains("elapsedMs"));
    EXPECT_EQ(music.value().at("state"), "commandError");
}

TEST_F(MusicAccessibilityTest, ACommandNoLongerOfferedIsDroppedBeforePressing) {
    readAs(ready());
    // The published packet still offers "next", but the reading taken just before the press no
    // longer does. That second look stops the press, and the record keeps actionsSent at 0 with no
    // status or process id.
    MusicAXSnapshot gone = ready();
    gone.navigationEnabled["next"] = false;
    const Packet& record = run("next", gone, {});
    EXPECT_EQ(record, (Packet{{"command", "next"},
                              {"actionsSent", 0},
                              {"verified", false},
                              {"error", "This command is no longer available in Music."}}));
    EXPECT_TRUE(client->pressed.empty());
}

TEST_F(MusicAccessibilityTest, MusicChangingDuringPollingEndsTheCommand) {
    readAs(ready());
    // The first poll shows nothing new and the second finds no player, which ends the command
    // early with 10 polls unused.
    const Packet& quit =
        run("next", ready(), {ready(), state(Availability::notRunning, detail::kNotRunning)});
    EXPECT_EQ(quit.at("error"), kChanged);
    EXPECT_EQ(quit.at("after"), "unknown");
    EXPECT_EQ(polls(), 2u);
    // The packet describes the newest snapshot, so "notRunning" takes the place of "commandError"
    // here. The command's own error stays available through commandError().
    EXPECT_EQ(music.value().at("state"), "notRunning");
    EXPECT_EQ(music.value().at("description"), detail::kNotRunning);
    EXPECT_EQ(music.commandError(), kChanged);

    readAs(ready());
    // The new track would normally confirm "next", but the pid went from 777 to 778. A changed
    // process takes precedence over the effect, since the reading comes from another instance.
    // That snapshot is ready, so this time the packet shows the error.
    const Packet& restarted = run("next", ready(), {ready(Playback::playing, "U | A | B", 0.0, kPid + 1)});
    EXPECT_EQ(restarted.at("error"), kChanged);
    EXPECT_EQ(music.value().at("state"), "commandError");
    EXPECT_EQ(music.value().at("description"), kChanged);
}

// Each sentence names what is really used: Music's are the design's, a
// player's say its name where Music's say "Music" and MPRIS where they say
// Accessibility, keeping the player's own words for a refusal; the packet's
// backend is the one in use.
TEST_F(MusicAccessibilityTest, TheSentencesNameTheSourceAndTheBackendInUse) {
    struct Case {
        const char* name;
        bool player;
        // The player's own reason. It goes after a colon and gets a full stop only if it lacks
        // one: "Not currently playing" gains it, "Nothing to play." stays as it is. When empty,
        // the player's sentence ends without a reason, whereas Music's gives the status code.
        std::string refusal;
        const char* backend;
        const char* ready;
        const char* notRunning;
        const char* changed;
        const char* refused;
    };
    const std::vector<Case> cases = {
        {"Music", false, "", "accessibility", "Music controls via Accessibility.",
         "Open Music to use playback controls.", kChanged.c_str(),
         "Music did not accept the Accessibility command (-25200)."},
        {"a player that gives no reason", true, "", "mpris", "mpv controls via MPRIS.",
         "Open mpv to use playback controls.",
         "mpv or its permission changed during the command. Check mpv directly.",
         "mpv did not accept the MPRIS command."},
        {"a player's own words", true, "Not currently playing", "mpris", "mpv controls via MPRIS.",
         "Open mpv to use playback controls.",
         "mpv or its permission changed during the command. Check mpv directly.",
         "mpv did not accept the MPRIS command: Not currently playing."},
        {"a player's own sentence", true, "Nothing to play.", "mpris", "mpv controls via MPRIS.",
         "Open mpv to use playback controls.",
         "mpv or its permission changed during the command. Check mpv directly.",
         "mpv did not accept the MPRIS command: Nothing to play."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Turns a snapshot into the player's version and leaves Music's untouched. Only the ready
        // sentence is swapped; the not-running one goes in with Music's wording, so the "Open mpv"
        // text expected below has to come from the published identity.
        auto as = [&](MusicAXSnapshot s) {
            if (!c.player) return s;
            s.identity = "mpv";
            s.viaMpris = true;
            if (s.detail == detail::kReady) s.detail = detail::kPlayerReady;
            return s;
        };
        const auto gone = as(state(Availability::notRunning, detail::kNotRunning));
        // A connect request: the case before left its error standing.
        client->queued = {gone};
        music.read(true);
        runtime.runUntilIdle();
        EXPECT_EQ(music.value().at("description"), c.notRunning);
        EXPECT_EQ(music.value().at("backend"), c.backend);

        readAs(as(ready()));
        EXPECT_EQ(music.value().at("description"), c.ready);
        EXPECT_EQ(music.value().at("backend"), c.backend);
        EXPECT_EQ(music.consentDiagnostics().at("backend"), c.backend);

        // The previous case left a failing result on the shared client, so it is set back to
        // success; otherwise the command would be refused before a poll could find the player
        // gone.
        client->pressResult = platform::ax::kSuccess;
        const Packet& quit = run("next", as(ready()), {gone});
        EXPECT_EQ(quit.at("error"), c.changed);
        EXPECT_EQ(music.value().at("description"), c.notRunning);

        readAs(as(ready()));
        // The refusal half of the case: the press fails, and the sentence is checked in both the
        // record and the packet.
        client->pressResult = platform::ax::kFailure;
        client->pressRefusal = c.refusal;
        const Packet& refused = run("playpause", as(ready()), {});
        EXPECT_EQ(refused.at("error"), c.refused);
        EXPECT_EQ(refused.at("axStatus"), platform::ax::kFailure);
        EXPECT_EQ(music.value().at("description"), c.refused);
        EXPECT_EQ(music.value().at("state"), "commandError");
    }
}

TEST_F(MusicAccessibilityTest, KeepsTheLastTwentyRecords) {
    readAs(ready());
    for (int i = 1; i <= 25; ++i) {
        // A different status per round marks each record, so the ends of the history show which
        // ones survived. These codes are refusals that end the command at once, so one second per
        // round is enough.
        client->pressResult = -i;
        client->queued = {ready()};
        music.perform("playpause");
        runtime.advance(1);
        // A failed command still leaves the packet ready: the next one is offered.
        readAs(ready());
    }
    // Of the records -1 to -25 the oldest five are dropped, leaving -6 at the front and -25 at the
    // back.
    ASSERT_EQ(music.commandHistory().size(), 20u);
    EXPECT_EQ(music.commandHistory().front().at("axStatus"), -6);
    EXPECT_EQ(music.commandHistory().back().at("axStatus"), -25);
}

TEST_F(MusicAccessibilityTest, AConnectRequestDuringACommandCountsButWaitsForIt) {
    readAs(ready());
    client->pressResult = platform::ax::kInvalidUIElement;
    // Refused on purpose, so that an error already stands when the next command starts.
    run("next", ready(), {});
    ASSERT_TRUE(music.commandError());

    client->pressResult = 0;
    // Forgets the refused command's reading, so the total checked at the end belongs to the second
    // command alone.
    client->snapshotCalls.clear();
    client->queued = {ready(), ready()};
    music.perform("next");
    runtime.advance(0.5);  // pressed, polling
    int changesBefore = changes;
    const Packet pending = music.value();
    // The request is counted, but it starts no reading and publishes nothing while the command is
    // polling. The plain read in readAs() does not count as a connect request, so the total is 1.
    music.read(true);
    EXPECT_EQ(music.consentRequestCount(), 1);
    EXPECT_EQ(music.consentDiagnostics(), (Packet{{"backend", "accessibility"},
                                                  {"manualPermission", true},
                                                  {"connectRequests", 1},
                                                  {"busy", true}}));
    EXPECT_EQ(changes, changesBefore);
    EXPECT_EQ(music.value(), pending);
    runtime.advance(10);
    EXPECT_EQ(changes, changesBefore + 1);  // the command's finish only
    // One reading before the press plus 12 polls. A reading started by the connect request would
    // make it 14.
    EXPECT_EQ(client->snapshotCalls.size(), 1u + 12u);
    EXPECT_FALSE(music.isConnecting());
}

TEST(MusicAccessibilityLifetimeTest, AnExecutorDestroyedMidCommandLeavesNothingBehind) {
    platform::ManualRuntime runtime;
    // The test keeps its own share of the client, so the calls can still be counted after the
    // executor is gone.
    auto client = std::make_shared<FakeMusicAXClient>();
    int changes = 0;
    {
        MusicAccessibility music(runtime, client);
        music.onChange = [&] { ++changes; };
        client->then(ready());
        music.read();
        runtime.runUntilIdle();
        music.perform("next");
        runtime.advance(0.6);  // pressed, polling
        // One change is the published reading, the other the pending command.
        EXPECT_EQ(changes, 2);
    }
    runtime.advance(10);
    EXPECT_EQ(changes, 2);
    // One call for the read, one before the press, and polls at 0.25 and 0.5 seconds make four.
    // Further calls would mean that polling outlived the executor.
    EXPECT_LE(client->snapshotCalls.size(), 4u);  // the polls stopped with it
    // Destroying the executor must also leave no timer or task waiting in the runtime.
    EXPECT_EQ(runtime.pendingCount(), 0u);
}

// The sentences the panel shows under Music's controls say what is used
// here and what the user can do, never another desktop's settings.
TEST(MusicAXSnapshotDetail, EverySentenceNamesOnlyThisDesktopsFacilities) {
    // A sentence is checked only if it is listed here, so a new detail text has to be added by
    // hand. An empty result means no foreign word was found.
    for (const char* sentence :
         {detail::kReady, detail::kPlayerReady, detail::kStopped, detail::kPlaybackDisabled, detail::kBusMissing,
          detail::kSwitchedOff, detail::kNotRunning, detail::kRegistryMissing, detail::kNotRegistered,
          detail::kNotResponding, detail::kNoPlaybackState, detail::kUnavailable}) {
        EXPECT_EQ(velmora::testing::foreignWordIn(sentence), "") << sentence;
    }
}

}  // namespace
}  // namespace velmora::music

// The media players of the session bus against a real player, Debian's mpv
// with its MPRIS plug-in, and against one that never answers. Runs inside
// scripts/desktop-session (with its sound server); each case starts its own
// players.
#include "Velmora/platform/linux/media/gdbus_media_players.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "Velmora/music/mpris_music_client.h"
#include "Velmora/music/music_accessibility.h"
#include "Velmora/platform/linux/runtime/glib_runtime.h"
#include "tests/support/mpv_player.h"

namespace velmora::platform {
namespace {

using Seconds = std::chrono::duration<double>;
using Kind = MediaPlayerChange::Kind;

const std::string kMpv = "org.mpris.MediaPlayer2.mpv";
const std::string kHanging = "org.mpris.MediaPlayer2.velmora_hanging";

// The last number is the length in seconds; the first test expects mpv to report about 8,000,000
// microseconds. The titles differ, so they alone tell which track is playing.
const ToneTrack kTracks[] = {
    {"Tone A", "Velmora Tests", "Generated", 440, 8},
    {"Tone B", "Velmora Tests", "Generated", 660, 8},
    {"Tone C", "Velmora Tests", "Generated", 880, 8},
};

// Turns the main context until `done` or `seconds` (scaled) have passed.
bool iterateUntil(const std::function<bool()>& done, double seconds) {
    // The scaling is applied here, so callers pass plain seconds. Limits given directly to the
    // players' calls don't pass through here and are scaled at the call where needed.
    auto deadline = std::chrono::steady_clock::now() + Seconds(waits::scaled(seconds));
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        g_main_context_iteration(nullptr, FALSE);
        // A short pause keeps the loop from using a whole core while it waits for other processes.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

double since(std::chrono::steady_clock::time_point start) {
    return Seconds(std::chrono::steady_clock::now() - start).count();
}

// The order of the members matters: the players use the runtime's main thread, and the
// subscription writes into the list of changes. Destruction runs backwards, so the subscription
// ends before the list, the players and the runtime go.
class GdbusMediaPlayersTest : public ::testing::Test {
protected:
    LinuxRuntime runtime;
    GdbusMediaPlayers players{runtime.mainThread(), 0.5};
    std::vector<MediaPlayerChange> changes;
    Subscription subscription = players.observe([this](const MediaPlayerChange& c) { changes.push_back(c); });
    TemporaryFolder folder;
    std::optional<MpvPlayer> mpv;

    void TearDown() override {
        // Stops the player before the members are destroyed, so the folder with its files is
        // removed only after mpv has let go of them.
        if (mpv) mpv->stop();
    }

    // Starts mpv on the three tones and waits until it plays the first.
    void startMpv() {
        std::vector<std::filesystem::path> files;
        for (const auto& track : kTracks) {
            files.push_back(folder.path() / (track.title + ".wav"));
            writeTone(files.back(), track);
        }
        mpv.emplace(files);
        // The listing is asked first because title() goes through state(), which records a test
        // failure for any reading that isn't ok. A player not yet on the bus would otherwise fail
        // the test while it is merely starting.
        ASSERT_TRUE(iterateUntil([&] { return playerNamed(kMpv) && title() == "Tone A"; }, 20))
            << "mpv never published its first track";
    }

    // Returns a copy from the current listing. It doesn't follow later changes, so the tests call
    // this again inside their waits, and one of them keeps a copy on purpose after the player has
    // quit.
    std::optional<MediaPlayerInfo> playerNamed(const std::string& name) const {
        for (auto& player : players.players()) {
            if (player.busName == name) return player;
        }
        return std::nullopt;
    }

    // Reads from the player itself, while playerNamed gives what the listing holds. The two can
    // differ for a moment, since the listing follows the player's signals.
    MediaPlayerState state() {
        auto reading = players.read(kMpv, waits::scaled(1.0));
        EXPECT_EQ(reading.status, MediaPlayerStatus::ok);
        return reading.state;
    }
    std::string title() { return state().metadata.title.value_or(""); }

    // Looks at everything recorded since the list was last cleared, so a test that waits for a new
    // change must clear it before causing that change.
    bool sawChange(Kind kind, const std::string& name) const {
        for (const auto& c : changes) {
            if (c.kind == kind && c.busName == name) return true;
        }
        return false;
    }

    // Sends a command and waits until the player shows `until`.
    void command(MediaPlayerCommand command, const std::function<bool(const MediaPlayerState&)>& until) {
        auto player = playerNamed(kMpv);
        ASSERT_TRUE(player);
        // Cleared before the command is sent. Otherwise a change from start-up could satisfy the
        // last wait, and clearing later could lose the signal being waited for.
        changes.clear();
        ASSERT_EQ(players.command(*player, command, waits::scaled(1.0)), MediaPlayerStatus::ok);
        EXPECT_TRUE(iterateUntil([&] { return until(state()); }, 5)) << "the command had no effect";
        // Properties changes come on their own, without a poll.
        EXPECT_TRUE(iterateUntil([&] { return sawChange(Kind::properties, kMpv); }, 5));
    }
};

TEST_F(GdbusMediaPlayersTest, ListsMpvAndReadsItsState) {
    startMpv();
    auto player = playerNamed(kMpv);
    ASSERT_TRUE(player);
    EXPECT_EQ(player->pid, mpv->pid());
    EXPECT_EQ(player->identity, "mpv");
    EXPECT_EQ(player->desktopEntry, "mpv");
    // Unique bus names begin with a colon, which tells them from well-known names such as kMpv.
    EXPECT_EQ(player->uniqueName.substr(0, 1), ":");
    EXPECT_TRUE(iterateUntil([&] { return sawChange(Kind::appeared, kMpv); }, 5));
    // The reading may already say "Playing" while the listing still waits for the player's signal,
    // hence a wait and not a direct comparison.
    EXPECT_TRUE(iterateUntil([&] { return playerNamed(kMpv)->playbackStatus == "Playing"; }, 5));
    EXPECT_GT(playerNamed(kMpv)->startedPlaying, 0u);

    auto s = state();
    EXPECT_EQ(s.playbackStatus, "Playing");
    EXPECT_EQ(s.metadata.title, "Tone A");
    EXPECT_EQ(s.metadata.artists, std::vector<std::string>{"Velmora Tests"});
    EXPECT_EQ(s.metadata.album, "Generated");
    ASSERT_TRUE(s.metadata.lengthMicros);
    // Allows a tenth of a second either way, because a player's measured length needn't match the
    // nominal eight seconds exactly.
    EXPECT_NEAR(static_cast<double>(*s.metadata.lengthMicros), 8e6, 1e5);
    EXPECT_TRUE(s.metadata.trackId);
    EXPECT_TRUE(s.canPlay && s.canPause && s.canGoNext && s.canControl);

    // The position is read afresh each time: it moves while playing.
    auto first = players.position(kMpv, waits::scaled(1.0));
    ASSERT_TRUE(first);
    EXPECT_TRUE(iterateUntil(
        [&] {
            auto now = players.position(kMpv, waits::scaled(1.0));
            // More than 200,000 microseconds, a fifth of a second of playing: from 1.0 s the
            // position must pass 1.2 s. A value cached at the first call would never get there.
            return now && *now > *first + 200'000;
        },
        5));

    auto snapshot = music::MprisMusicClient(players, kMpv).snapshot(true);
    EXPECT_EQ(snapshot.availability, music::MusicAXSnapshot::Availability::ready);
    EXPECT_EQ(snapshot.pid, mpv->pid());
    EXPECT_EQ(snapshot.trackKey, "Tone A | Velmora Tests | Generated");
    ASSERT_TRUE(snapshot.progressFraction);
    // Strictly between the two ends, so a position left at zero or one taken for the full length
    // would both fail.
    EXPECT_GT(*snapshot.progressFraction, 0.0);
    EXPECT_LT(*snapshot.progressFraction, 1.0);
}

TEST_F(GdbusMediaPlayersTest, CommandsReachMpv) {
    startMpv();
    // The listing follows the status from the player's own signals.
    auto listedAs = [&](const char* status) {
        return iterateUntil([&] { return playerNamed(kMpv)->playbackStatus == status; }, 5);
    };
    // The player's own signal of its first "Playing" comes late, after the reading.
    ASSERT_TRUE(listedAs("Playing"));
    // Taken only after the listing shows "Playing". Read earlier, it could still be the value from
    // before the late signal, and the comparison below would prove nothing.
    auto startedFirst = playerNamed(kMpv)->startedPlaying;
    command(MediaPlayerCommand::playPause, [](const auto& s) { return s.playbackStatus == "Paused"; });
    EXPECT_TRUE(listedAs("Paused"));
    // The two marks are compared with each other, so they must come from one rising sequence:
    // started, then stopped, then started again, each larger than the last.
    EXPECT_GT(playerNamed(kMpv)->stoppedPlaying, startedFirst);
    command(MediaPlayerCommand::playPause, [](const auto& s) { return s.playbackStatus == "Playing"; });
    EXPECT_TRUE(listedAs("Playing"));
    EXPECT_GT(playerNamed(kMpv)->startedPlaying, playerNamed(kMpv)->stoppedPlaying);
    // Next and previous form a round trip from Tone A to Tone B and back. Both run while mpv
    // plays, because the second playPause has resumed it.
    command(MediaPlayerCommand::next, [](const auto& s) { return s.metadata.title == "Tone B"; });
    command(MediaPlayerCommand::previous, [](const auto& s) { return s.metadata.title == "Tone A"; });
}

TEST_F(GdbusMediaPlayersTest, TheExecutorConfirmsCommandsOnMpv) {
    startMpv();
    auto client = std::make_shared<music::MprisMusicClient>(players, kMpv);
    music::MusicAccessibility music(runtime, client);
    auto perform = [&](const std::string& command) -> Packet {
        // Reads first and waits for the connection to settle, so the command is performed on a
        // known state. The command is finished when the history has grown past the count taken
        // just before.
        music.read();
        EXPECT_TRUE(iterateUntil([&] { return !music.isConnecting(); }, 5));
        auto records = music.commandHistory().size();
        music.perform(command);
        EXPECT_TRUE(iterateUntil([&] { return music.commandHistory().size() > records; }, 10)) << command;
        // If nothing was recorded, an empty packet is returned. The defaults used in the checks
        // below (false, -1, 0) then make them fail with a message where reading the last element
        // of an empty list would crash.
        return music.commandHistory().empty() ? Packet() : music.commandHistory().back();
    };
    struct Case {
        const char* command;
        const char* confirmation;
    };
    // The first case pauses and the second resumes, so the track commands start from a playing
    // mpv. The order of the cases is part of the test.
    for (auto c : {Case{"playpause", "playbackChanged"}, Case{"playpause", "playbackChanged"},
                   Case{"next", "trackChanged"}, Case{"previous", "trackChanged"}}) {
        Packet record = perform(c.command);
        EXPECT_EQ(record.value("verified", false), true) << c.command << " " << record.dump();
        // A track command counts as done when the track changes or the
        // position goes back to the start; mpv, read at once when its method
        // answers, may show the new position before the new track.
        const std::string seen = record.value("confirmation", "");
        if (std::string(c.confirmation) == "trackChanged") {
            EXPECT_TRUE(seen == "trackChanged" || seen == "positionReset") << c.command << " " << seen;
        } else {
            EXPECT_EQ(seen, c.confirmation) << c.command;
        }
        EXPECT_EQ(record.value("axStatus", -1), 0) << c.command;
        EXPECT_EQ(record.value("musicPID", 0), mpv->pid()) << c.command;
    }
}

TEST_F(GdbusMediaPlayersTest, APlayerThatQuitsIsGone) {
    startMpv();
    // The copy and the snapshot below are taken while mpv still runs, so that a command and a
    // press can later be aimed at a player that has gone.
    auto before = playerNamed(kMpv);
    ASSERT_TRUE(before);
    music::MprisMusicClient client(players, kMpv);
    auto snapshot = client.snapshot(true);
    mpv->stop();
    // Waits for the vanished notice before the checks, since the listing learns of the exit only
    // when the main context turns.
    EXPECT_TRUE(iterateUntil([&] { return sawChange(Kind::vanished, kMpv); }, 5));
    EXPECT_FALSE(playerNamed(kMpv));
    EXPECT_EQ(players.read(kMpv, 1.0).status, MediaPlayerStatus::notOwned);
    EXPECT_FALSE(players.position(kMpv, 1.0));
    EXPECT_EQ(players.command(*before, MediaPlayerCommand::next, 1.0), MediaPlayerStatus::notOwned);
    EXPECT_EQ(client.snapshot(true).availability, music::MusicAXSnapshot::Availability::notRunning);
    // The snapshot still describes a running player. Pressing with it must report an invalid
    // element and not act on old information.
    EXPECT_EQ(client.press(snapshot, "next"), ax::kInvalidUIElement);
}

TEST_F(GdbusMediaPlayersTest, APlayerThatNeverAnswersTimesOut) {
    ChildProcess hanging({"/usr/bin/python3", VELMORA_PLAYER_DOUBLE, "velmora_hanging", "Hanging Player", "--hanging"});
    // Listed even though it never tells its identity or status.
    ASSERT_TRUE(iterateUntil([&] { return playerNamed(kHanging).has_value(); }, 10));
    auto player = playerNamed(kHanging);
    // The process id is expected although the player answers nothing, so it can't depend on a
    // reply from the player.
    EXPECT_EQ(player->pid, hanging.pid());
    EXPECT_EQ(player->identity, "");
    EXPECT_EQ(player->playbackStatus, "");

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(players.read(kHanging, 0.3).status, MediaPlayerStatus::timedOut);
    EXPECT_EQ(players.command(*player, MediaPlayerCommand::playPause, 0.3), MediaPlayerStatus::timedOut);
    EXPECT_FALSE(players.position(kHanging, 0.3));
    double elapsed = since(start);
    // Three calls of 0.3 s each add up to 0.9 s, with 0.05 s left for timer inaccuracy. If one of
    // them returned at once, the sum would be near 0.6 s and fail.
    EXPECT_GE(elapsed, 0.85);
    EXPECT_LT(elapsed, waits::scaled(5.0)) << "a call outlasted its time-out";

    // The executor reads it as a player whose controls are unavailable.
    auto client = std::make_shared<music::MprisMusicClient>(players, kHanging, 0.3);
    music::MusicAccessibility music(runtime, client);
    music.read();
    ASSERT_TRUE(iterateUntil([&] { return music.value().value("state", "") == "unavailable"; }, 5));
    EXPECT_EQ(music.value().at("musicPID"), hanging.pid());

    // The other players are served meanwhile.
    startMpv();
}

// A PropertiesChanged signal may name a property as invalidated without giving its value. The
// listing can then show the new status only if it is asked for again, which is what the wait for
// "Paused" proves.
TEST_F(GdbusMediaPlayersTest, AStatusOnlyInvalidatedIsAskedFor) {
    const std::string name = "org.mpris.MediaPlayer2.velmora_invalidating";
    ChildProcess player(
        {"/usr/bin/python3", VELMORA_PLAYER_DOUBLE, "velmora_invalidating", "Invalidating Player", "--invalidating"});
    ASSERT_TRUE(iterateUntil([&] { return playerNamed(name).has_value(); }, 10));
    // Checked without a wait: for a player that answers, identity and status must be there as soon
    // as it is listed, unlike the hanging one with its empty fields.
    EXPECT_EQ(playerNamed(name)->identity, "Invalidating Player");
    EXPECT_EQ(playerNamed(name)->playbackStatus, "Playing");
    // Drops the changes from start-up, so the properties change awaited below must come from this
    // command.
    changes.clear();
    ASSERT_EQ(players.command(*playerNamed(name), MediaPlayerCommand::playPause, waits::scaled(1.0)),
              MediaPlayerStatus::ok);
    EXPECT_TRUE(iterateUntil([&] { return playerNamed(name)->playbackStatus == "Paused"; }, 5));
    EXPECT_TRUE(iterateUntil([&] { return sawChange(Kind::properties, name); }, 5));
    // Pausing must move the stop mark past the start mark on this path too, where the new status
    // did not arrive in the signal itself.
    EXPECT_GT(playerNamed(name)->stoppedPlaying, playerNamed(name)->startedPlaying);
}

}  // namespace
}  // namespace velmora::platform

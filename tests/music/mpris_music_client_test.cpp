#include "Velmora/music/mpris_music_client.h"

#include <gtest/gtest.h>

#include "Velmora/music/music_accessibility.h"
#include "tests/support/fake_media_players.h"
#include "tests/support/manual_runtime.h"

namespace velmora::music {
namespace {

using platform::MediaPlayerChange;
using platform::MediaPlayerCommand;
using platform::MediaPlayerInfo;
using platform::MediaPlayerMetadata;
using platform::MediaPlayerState;
using platform::MediaPlayerStatus;
using platform::Packet;
using Availability = MusicAXSnapshot::Availability;
using Playback = MusicAXSnapshot::Playback;

const std::string kBus = "org.mpris.MediaPlayer2.mpv";
constexpr int kPid = 4321;

MediaPlayerInfo mpv(int pid = kPid, std::string owner = ":1.7") {
    MediaPlayerInfo info;
    info.busName = kBus;
    info.uniqueName = std::move(owner);
    info.pid = pid;
    info.identity = "mpv Media Player";
    info.desktopEntry = "mpv";
    return info;
}

MediaPlayerState playing(std::string title = "One", std::int64_t position = 30'000'000) {
    MediaPlayerState state;
    state.playbackStatus = "Playing";
    state.metadata.title = std::move(title);
    state.metadata.artists = {"Ann", "Bo"};
    state.metadata.album = "Tones";
    state.metadata.lengthMicros = 60'000'000;
    state.positionMicros = position;
    state.canPlay = state.canPause = state.canGoNext = state.canGoPrevious = state.canControl = true;
    return state;
}

TEST(MprisTrack, TheKeyJoinsTitleArtistsAndAlbum) {
    struct Case {
        const char* name;
        std::optional<std::string> title;
        std::vector<std::string> artists;
        std::optional<std::string> album;
        std::optional<std::string> key;
    };
    const Case cases[] = {
        {"everything", "One", {"Ann", "Bo"}, "Tones", "One | Ann, Bo | Tones"},
        {"an empty artist list", "One", {}, "Tones", "One |  | Tones"},
        {"empty artist names are skipped", "One", {"", "Bo", ""}, std::nullopt, "One | Bo | "},
        {"no title", std::nullopt, {"Ann"}, "Tones", " | Ann | Tones"},
        {"nothing at all", std::nullopt, {}, std::nullopt, std::nullopt},
        {"only empty texts", "", {""}, "", std::nullopt},
    };
    for (const auto& c : cases) {
        MediaPlayerMetadata metadata;
        metadata.title = c.title;
        metadata.artists = c.artists;
        metadata.album = c.album;
        EXPECT_EQ(trackKeyOf(metadata), c.key) << c.name;
    }
}

TEST(MprisTrack, LongTextsAreCutToTheLimit) {
    MediaPlayerMetadata metadata;
    metadata.title = std::string(1000, 't');
    metadata.artists = {std::string(200, 'a'), std::string(200, 'b')};
    auto key = trackKeyOf(metadata);
    ASSERT_TRUE(key);
    EXPECT_EQ(*key,
              std::string(300, 't') + " | " + (std::string(200, 'a') + ", " + std::string(98, 'b')) + " | ");
}

TEST(MprisTrack, TheFractionIsThePositionOverTheLength) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> position;
        std::optional<std::int64_t> length;
        std::optional<double> fraction;
    };
    const Case cases[] = {
        {"half way", 30'000'000, 60'000'000, 0.5},
        {"the beginning", 0, 60'000'000, 0.0},
        {"a length of 0", 5'000'000, 0, std::nullopt},
        {"a negative length", 5'000'000, -1, std::nullopt},
        {"no length", 5'000'000, std::nullopt, std::nullopt},
        {"no position", std::nullopt, 60'000'000, std::nullopt},
        {"a negative position", -1, 60'000'000, std::nullopt},
        {"a position beyond the length", 61'000'000, 60'000'000, 1.0},
    };
    for (const auto& c : cases) EXPECT_EQ(progressOf(c.position, c.length), c.fraction) << c.name;
}

TEST(MprisSnapshot, MapsThePlaybackStatusAndCapabilities) {
    struct Case {
        const char* name;
        std::string status;
        bool canPlay, canPause, canNext, canPrevious, canControl;
        Availability availability;
        std::optional<Playback> playback;
        bool enabled, next, previous;
        const char* detail;
    };
    const Case cases[] = {
        {"playing", "Playing", true, true, true, true, true, Availability::ready, Playback::playing, true,
         true, true, detail::kPlayerReady},
        {"paused", "Paused", true, true, false, true, true, Availability::ready, Playback::paused, true,
         false, true, detail::kPlayerReady},
        {"stopped counts as paused, and says so", "Stopped", true, false, true, false, true,
         Availability::ready, Playback::paused, true, true, false, detail::kStopped},
        {"stopped and unable to play", "Stopped", false, false, true, true, true, Availability::ready,
         Playback::paused, false, true, true, detail::kPlaybackDisabled},
        {"playing but cannot pause", "Playing", true, false, true, true, true, Availability::ready,
         Playback::playing, false, true, true, detail::kPlaybackDisabled},
        {"paused but cannot play", "Paused", false, true, true, true, true, Availability::ready,
         Playback::paused, false, true, true, detail::kPlaybackDisabled},
        {"not controllable offers nothing", "Playing", true, true, true, true, false, Availability::ready,
         Playback::playing, false, false, false, detail::kPlaybackDisabled},
        {"no status", "", true, true, true, true, true, Availability::unavailable, std::nullopt, false, false,
         false, detail::kNoPlaybackState},
        {"an unknown status", "Buffering", true, true, true, true, true, Availability::unavailable,
         std::nullopt, false, false, false, detail::kNoPlaybackState},
    };
    for (const auto& c : cases) {
        MediaPlayerState state;
        state.playbackStatus = c.status;
        state.canPlay = c.canPlay;
        state.canPause = c.canPause;
        state.canGoNext = c.canNext;
        state.canGoPrevious = c.canPrevious;
        state.canControl = c.canControl;
        auto s = MprisMusicClient::snapshotOf(mpv(), state, false);
        EXPECT_EQ(s.availability, c.availability) << c.name;
        EXPECT_TRUE(s.trusted) << c.name;
        EXPECT_EQ(s.pid, kPid) << c.name;
        EXPECT_EQ(s.playback, c.playback) << c.name;
        EXPECT_EQ(s.enabled, c.enabled) << c.name;
        EXPECT_EQ(s.canPerform("playpause"), c.enabled) << c.name;
        EXPECT_EQ(s.canPerform("next"), c.next) << c.name;
        EXPECT_EQ(s.canPerform("previous"), c.previous) << c.name;
        EXPECT_EQ(s.detail, c.detail) << c.name;
        EXPECT_EQ(s.stopped, c.status == "Stopped") << c.name;
        EXPECT_EQ(backendOf(s), "mpris") << c.name;
    }
}

TEST(MprisSnapshot, TheTrackOnlyWhenAskedFor) {
    auto without = MprisMusicClient::snapshotOf(mpv(), playing(), false);
    EXPECT_FALSE(without.trackKey);
    EXPECT_FALSE(without.progressFraction);
    auto with = MprisMusicClient::snapshotOf(mpv(), playing(), true);
    EXPECT_EQ(with.trackKey, "One | Ann, Bo | Tones");
    EXPECT_EQ(with.progressFraction, 0.5);

    // An idle player publishes empty metadata.
    MediaPlayerState idle;
    idle.playbackStatus = "Stopped";
    auto empty = MprisMusicClient::snapshotOf(mpv(), idle, true);
    EXPECT_EQ(empty.availability, Availability::ready);
    EXPECT_FALSE(empty.trackKey);
    EXPECT_FALSE(empty.progressFraction);
}

TEST(MprisSnapshot, ReadsThePlayerOrSaysWhyNot) {
    platform::FakeMediaPlayers players;
    MprisMusicClient client(players, kBus, 0.2);

    auto absent = client.snapshot(true);
    EXPECT_EQ(absent.availability, Availability::notRunning);
    EXPECT_EQ(absent.detail, detail::kNotRunning);
    EXPECT_TRUE(players.reads.empty()) << "a player not listed is not asked";

    players.setPlayer(mpv(), playing());
    auto ready = client.snapshot(true);
    EXPECT_EQ(ready.availability, Availability::ready);
    EXPECT_EQ(ready.trackKey, "One | Ann, Bo | Tones");
    ASSERT_EQ(players.reads.size(), 1u);
    EXPECT_EQ(players.reads[0].busName, kBus);
    EXPECT_EQ(players.reads[0].timeout, 0.2);

    struct Case {
        MediaPlayerStatus status;
        Availability availability;
        int pid;
        const char* detail;
    };
    for (auto c : {Case{MediaPlayerStatus::timedOut, Availability::unavailable, kPid, detail::kNotResponding},
                   Case{MediaPlayerStatus::error, Availability::unavailable, kPid, detail::kNotResponding},
                   Case{MediaPlayerStatus::notOwned, Availability::notRunning, 0, detail::kNotRunning}}) {
        players.readStatus = c.status;
        auto s = client.snapshot(true);
        EXPECT_EQ(s.availability, c.availability) << toString(c.status);
        EXPECT_EQ(s.detail, c.detail) << toString(c.status);
        EXPECT_EQ(s.pid, c.pid) << toString(c.status);
        EXPECT_FALSE(s.playback) << toString(c.status);
        EXPECT_FALSE(s.trackKey) << toString(c.status);
    }
}

TEST(MprisPress, CallsTheMethodOnceOrNotAtAll) {
    platform::FakeMediaPlayers players;
    MprisMusicClient client(players, kBus, 0.2);
    players.setPlayer(mpv(), playing());
    auto snapshot = client.snapshot(true);

    EXPECT_EQ(client.press(snapshot, "playpause"), 0);
    EXPECT_EQ(client.press(snapshot, "next"), 0);
    EXPECT_EQ(client.press(snapshot, "previous"), 0);
    ASSERT_EQ(players.commands.size(), 3u);
    EXPECT_EQ(players.commands[0].command, MediaPlayerCommand::playPause);
    EXPECT_EQ(players.commands[1].command, MediaPlayerCommand::next);
    EXPECT_EQ(players.commands[2].command, MediaPlayerCommand::previous);
    EXPECT_EQ(players.commands[0].uniqueName, ":1.7");
    EXPECT_EQ(players.commands[0].timeout, 0.2);

    struct Result {
        MediaPlayerStatus status;
        std::int32_t code;
    };
    for (auto r : {Result{MediaPlayerStatus::timedOut, -25204}, Result{MediaPlayerStatus::notOwned, -25202},
                   Result{MediaPlayerStatus::error, -25200}}) {
        players.commandStatus = r.status;
        EXPECT_EQ(client.press(snapshot, "next"), r.code) << toString(r.status);
    }
    players.commandStatus = MediaPlayerStatus::ok;
    players.commands.clear();

    // Nothing is called for a command the snapshot does not offer, or for a
    // player that has gone or been restarted since the snapshot.
    auto noNext = snapshot;
    noNext.navigationEnabled["next"] = false;
    EXPECT_EQ(client.press(noNext, "next"), -25202);
    EXPECT_EQ(client.press(snapshot, "stop"), -25202);
    players.setPlayer(mpv(kPid + 1, ":1.9"), playing());
    EXPECT_EQ(client.press(snapshot, "next"), -25202);
    players.removePlayer(kBus);
    EXPECT_EQ(client.press(snapshot, "playpause"), -25202);
    EXPECT_TRUE(players.commands.empty());
}

// The unchanged executor over the player.
class MprisExecutorTest : public ::testing::Test {
protected:
    platform::ManualRuntime runtime;
    platform::FakeMediaPlayers players;
    std::shared_ptr<MprisMusicClient> client = std::make_shared<MprisMusicClient>(players, kBus);
    MusicAccessibility music{runtime, client};

    void SetUp() override {
        players.setPlayer(mpv(), playing());
        music.read();
        runtime.runUntilIdle();
    }

    const Packet& run(const std::string& command) {
        auto records = music.commandHistory().size();
        music.perform(command);
        runtime.advance(10.0);
        EXPECT_EQ(music.commandHistory().size(), records + 1);
        return music.commandHistory().back();
    }
};

TEST_F(MprisExecutorTest, PublishesThePlayerAsMusic) {
    const Packet& value = music.value();
    EXPECT_EQ(value.at("state"), "playing");
    EXPECT_EQ(value.at("musicPID"), kPid);
    EXPECT_EQ(value.at("capabilities"), (Packet{{"playpause", true}, {"previous", true}, {"next", true}}));

    players.removePlayer(kBus);
    music.read();
    runtime.runUntilIdle();
    EXPECT_EQ(music.value().at("state"), "notRunning");
    EXPECT_EQ(music.value().at("description"), detail::kNotRunning);
}

TEST_F(MprisExecutorTest, ConfirmsCommandsByTheirEffect) {
    struct Case {
        const char* command;
        std::function<void()> effect;
        const char* confirmation;
    };
    const Case cases[] = {
        {"next", [&] { players.setState(kBus, playing("Two", 0)); }, "trackChanged"},
        {"previous", [&] { players.setState(kBus, playing("One", 100'000)); }, "positionReset"},
        {"playpause",
         [&] {
             auto paused = playing();
             paused.playbackStatus = "Paused";
             players.setState(kBus, paused);
         },
         "playbackChanged"},
    };
    for (const auto& c : cases) {
        players.setState(kBus, playing());
        music.read();
        runtime.runUntilIdle();
        players.commands.clear();
        players.onCommand = [&](const auto&) { c.effect(); };
        const Packet& record = run(c.command);
        EXPECT_EQ(record.at("verified"), true) << c.command;
        EXPECT_EQ(record.at("confirmation"), c.confirmation) << c.command;
        EXPECT_EQ(record.at("actionsSent"), 1) << c.command;
        EXPECT_EQ(record.at("axStatus"), 0) << c.command;
        EXPECT_EQ(players.commands.size(), 1u) << c.command;
    }
}

// A player is checked once more as soon as its method answers and at each
// of its own change reports, so a command is confirmed as soon as its
// effect shows, with no poll due yet; the poll is still there for a player
// that reports nothing.
TEST_F(MprisExecutorTest, ThePlayersAnswerOrSignalConfirmsBeforeAnyPoll) {
    struct Case {
        const char* command;
        MediaPlayerState effect;
        const char* confirmation;
        // "answer": changed when the call returns; "signal": later, and
        // reported; "poll": later, and never reported.
        const char* by;
    };
    auto paused = playing();
    paused.playbackStatus = "Paused";
    const Case cases[] = {
        {"next", playing("Two", 0), "trackChanged", "signal"},
        {"previous", playing("One", 100'000), "positionReset", "signal"},
        {"playpause", paused, "playbackChanged", "signal"},
        {"next", playing("Two", 0), "trackChanged", "answer"},
        {"playpause", paused, "playbackChanged", "answer"},
        {"next", playing("Two", 0), "trackChanged", "poll"},
        {"playpause", paused, "playbackChanged", "poll"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " by " + c.by);
        players.setState(kBus, playing());
        music.read();
        runtime.runUntilIdle();
        auto records = music.commandHistory().size();
        const bool byAnswer = std::string(c.by) == "answer";
        players.onCommand = [&](const auto&) {
            if (byAnswer) players.setState(kBus, c.effect);
        };
        music.perform(c.command);
        runtime.runUntilIdle();
        const bool byPoll = std::string(c.by) == "poll";
        if (!byAnswer) {
            ASSERT_EQ(music.commandHistory().size(), records) << "nothing has changed yet";
            players.setState(kBus, c.effect);
            if (byPoll) {
                runtime.advance(0.2);
                ASSERT_EQ(music.commandHistory().size(), records) << "no poll due yet";
                runtime.advance(0.05);
            } else {
                players.notify(MediaPlayerChange::Kind::properties, kBus);
                runtime.runUntilIdle();
            }
        }
        ASSERT_EQ(music.commandHistory().size(), records + 1);
        const Packet& record = music.commandHistory().back();
        EXPECT_EQ(record.at("verified"), true);
        EXPECT_EQ(record.at("confirmation"), c.confirmation);
        EXPECT_EQ(record.at("confirmedBy"), c.by);
        EXPECT_EQ(record.at("elapsedMs"), byPoll ? 250.0 : 0.0);
        EXPECT_FALSE(music.isConnecting());
        EXPECT_EQ(players.observerCount(), 0u) << "the watch ends with the command";
        // The poll that was due finds the command finished and records nothing.
        runtime.advance(10.0);
        EXPECT_EQ(music.commandHistory().size(), records + 1);
        EXPECT_EQ(players.commands.size(), records + 1) << "never repeated";
    }
}

// What reaches the executor while the effect has not shown: another
// player's change reads nothing, a burst of reports costs one read, a
// report of something else leaves the command to the polls, and the
// time-out is still the polls' to judge.
TEST_F(MprisExecutorTest, SignalsThatAreNotTheEffectLeaveTheCommandToThePolls) {
    music.perform("next");
    runtime.runUntilIdle();
    EXPECT_EQ(players.observerCount(), 1u);
    auto reads = players.reads.size();

    players.notify(MediaPlayerChange::Kind::properties, "org.mpris.MediaPlayer2.vlc");
    runtime.runUntilIdle();
    EXPECT_EQ(players.reads.size(), reads) << "read before and right after the press only";

    for (int i = 0; i < 3; ++i) players.notify(MediaPlayerChange::Kind::properties, kBus);
    runtime.runUntilIdle();
    EXPECT_EQ(players.reads.size(), reads + 1);
    EXPECT_TRUE(music.isConnecting());

    // Reports keep coming, none with the effect: twelve polls, then the end.
    for (int i = 0; i < 30; ++i) {
        runtime.advance(0.1);
        players.notify(MediaPlayerChange::Kind::properties, kBus);
    }
    runtime.runUntilIdle();
    ASSERT_FALSE(music.isConnecting());
    const Packet& record = music.commandHistory().back();
    EXPECT_EQ(record.at("verified"), false);
    EXPECT_EQ(record.at("elapsedMs"), 3000.0);
    EXPECT_EQ(record.count("confirmedBy"), 0u);
    EXPECT_EQ(players.commands.size(), 1u) << "never repeated";
}

// A player that quits during the command is seen at its own report, not a
// poll later.
TEST_F(MprisExecutorTest, APlayerThatQuitsEndsTheCommandAtItsReport) {
    music.perform("next");
    runtime.runUntilIdle();
    players.removePlayer(kBus);
    players.notify(MediaPlayerChange::Kind::vanished, kBus);
    runtime.runUntilIdle();
    ASSERT_FALSE(music.isConnecting());
    const Packet& record = music.commandHistory().back();
    EXPECT_EQ(record.at("verified"), false);
    EXPECT_EQ(record.at("elapsedMs"), 0.0);
    EXPECT_TRUE(record.contains("error"));
}

TEST_F(MprisExecutorTest, AnIgnoredCommandIsReportedAsForMusic) {
    const Packet& record = run("next");
    EXPECT_EQ(record.at("verified"), false);
    EXPECT_EQ(record.at("elapsedMs"), 3000.0);
    EXPECT_EQ(record.at("trackBefore"), "One | Ann, Bo | Tones");
    EXPECT_EQ(record.at("trackAfter"), "One | Ann, Bo | Tones");
    EXPECT_EQ(players.commands.size(), 1u) << "never repeated";
    EXPECT_EQ(music.value().at("state"), "commandError");
}

TEST_F(MprisExecutorTest, ATimedOutCallGoesOnToConfirmation) {
    players.commandStatus = MediaPlayerStatus::timedOut;
    players.onCommand = [&](const auto&) { players.setState(kBus, playing("Two", 0)); };
    const Packet& record = run("next");
    EXPECT_EQ(record.at("axStatus"), -25204);
    EXPECT_EQ(record.at("verified"), true);
    EXPECT_EQ(record.at("confirmation"), "trackChanged");

    // ...and one that is never answered, with no effect, ends unconfirmed.
    players.onCommand = nullptr;
    const Packet& silent = run("next");
    EXPECT_EQ(silent.at("axStatus"), -25204);
    EXPECT_EQ(silent.at("verified"), false);
}

TEST_F(MprisExecutorTest, APlayerGoneMidCommandEndsIt) {
    struct Case {
        const char* name;
        std::function<void()> gone;
    };
    const Case cases[] = {
        {"quit", [&] { players.removePlayer(kBus); }},
        {"restarted", [&] { players.setPlayer(mpv(kPid + 1, ":1.9"), playing("Two", 0)); }},
    };
    for (const auto& c : cases) {
        players.setPlayer(mpv(), playing());
        music.read();
        runtime.runUntilIdle();
        players.onCommand = [&](const auto&) { c.gone(); };
        const Packet& record = run("next");
        EXPECT_EQ(record.at("verified"), false) << c.name;
        EXPECT_EQ(record.at("error"),
                  "Music or its permission changed during the command. Check Music directly.")
            << c.name;
    }
}

TEST_F(MprisExecutorTest, APlayerGoneBeforeThePressIsNotCalled) {
    // The player quits between the executor's reading and its press.
    players.onRead = [&](std::string_view) {
        players.onRead = nullptr;
        players.setPlayer(mpv(kPid + 1, ":1.9"), playing());
    };
    players.commands.clear();
    const Packet& record = run("next");
    EXPECT_EQ(record.at("axStatus"), -25202);
    EXPECT_EQ(record.at("verified"), false);
    EXPECT_TRUE(players.commands.empty());
}

// A stopped player is published as paused and says it is stopped; a
// playpause from there is confirmed once it plays.
TEST_F(MprisExecutorTest, AStoppedPlayerSaysSoAndAPlaypauseFromThereIsConfirmedAsPlaying) {
    auto stopped = playing();
    stopped.playbackStatus = "Stopped";
    players.setState(kBus, stopped);
    music.read();
    runtime.runUntilIdle();
    EXPECT_EQ(music.value().at("state"), "paused");
    EXPECT_EQ(music.value().at("playbackState"), "paused");
    EXPECT_EQ(music.value().at("backend"), "mpris");
    EXPECT_EQ(music.value().at("description"), "Music is stopped. Play starts it again.");

    players.onCommand = [&](const auto&) { players.setState(kBus, playing()); };
    const Packet& record = run("playpause");
    EXPECT_EQ(record.at("before"), "paused");
    EXPECT_EQ(record.at("after"), "playing");
    EXPECT_EQ(record.at("verified"), true);
    EXPECT_EQ(record.at("confirmation"), "playbackChanged");
    EXPECT_EQ(music.value().at("state"), "playing");
    EXPECT_EQ(music.value().at("description"), detail::kPlayerReady);
}

// A command the player answers with an error ends at once, in the player's
// own words; a player that gives none is still named as refusing.
TEST_F(MprisExecutorTest, ARefusalKeepsThePlayersOwnWords) {
    struct Case {
        std::string words;
        const char* error;
    };
    for (const auto& c : {Case{"Not currently playing", "Music did not accept the MPRIS command: Not currently playing."},
                          Case{"", "Music did not accept the MPRIS command."}}) {
        SCOPED_TRACE(c.words);
        players.commandStatus = MediaPlayerStatus::error;
        players.commandRefusal = c.words;
        const Packet& record = run("next");
        EXPECT_EQ(record.at("axStatus"), platform::ax::kFailure);
        EXPECT_EQ(record.at("actionsSent"), 1);
        EXPECT_EQ(record.at("verified"), false);
        EXPECT_FALSE(record.contains("elapsedMs")) << "no confirmation is waited for";
        EXPECT_EQ(record.at("error"), c.error);
        EXPECT_EQ(music.value().at("description"), c.error);
    }
    // The bus's own failures carry no words of the player's.
    players.commandStatus = MediaPlayerStatus::timedOut;
    auto snapshot = client->snapshot(false);
    EXPECT_EQ(client->pressExplained(snapshot, "next").refusal, "");
}

}  // namespace
}  // namespace velmora::music

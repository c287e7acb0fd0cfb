/*
 * Tests how the player to be read and controlled is chosen, and how reads, presses and watches are
 * then routed to it. The rule is checked first as a plain function over lists of players, then
 * live, with a fake bus and a fake workspace feeding a MusicSource that moves its current source
 * and calls back. Last comes the client that asks that source, at each call, whether Music or a
 * bus player should answer. The order is the same throughout: the fakes are changed first, then
 * the news is sent or update() called, and only then is the result read.
 */
#include "Velmora/music/music_source.h"

#include <gtest/gtest.h>

#include "Velmora/music/music_accessibility.h"
#include "Velmora/music/source_music_ax_client.h"
#include "tests/support/fake_media_players.h"
#include "tests/support/fake_music_ax_client.h"
#include "tests/support/fake_workspace.h"
#include "tests/support/manual_runtime.h"

namespace velmora::music {

// Has to stand outside the unnamed namespace: GoogleTest finds it by argument-dependent lookup in
// the namespace of Source, which does not look into an unnamed namespace nested there.
void PrintTo(const Source& s, std::ostream* out) {
    *out << (s.music ? "Music" : "player ") << s.busName << " \"" << s.identity << "\" pid " << s.pid;
}

namespace {

using platform::MediaPlayerChange;
using platform::MediaPlayerInfo;
using platform::MediaPlayerState;
using Availability = MusicAXSnapshot::Availability;
using Kind = MediaPlayerChange::Kind;

// The key under which the fake workspace keeps Music's pids. A list such as {77} means that it
// runs, an empty one that it does not.
constexpr const char* kMusicID = "com.apple.Music";

// The started and stopped values only order events, the larger being the later, and 0 stands for
// an event never seen. The unique name is derived from the pid, so players that must be told apart
// need different pids.
MediaPlayerInfo player(std::string name, std::string status, std::uint64_t started = 0,
                       std::uint64_t stopped = 0, std::int32_t pid = 0) {
    MediaPlayerInfo p;
    p.busName = "org.mpris.MediaPlayer2." + name;
    p.uniqueName = ":1." + std::to_string(pid);
    p.pid = pid;
    p.identity = name + " player";
    p.desktopEntry = name;
    p.playbackStatus = std::move(status);
    p.startedPlaying = started;
    p.stoppedPlaying = stopped;
    return p;
}

// Shortens a source to one word for comparison. The 23 is the length of "org.mpris.MediaPlayer2.",
// so the full bus name of mpv gives "mpv". A source that is neither Music nor on the bus has an
// empty bus name and is shown by its identity, as in "gone:spotify".
std::string chosen(const Source& s) {
    if (s.music) return "Music";
    return s.busName.empty() ? "gone:" + s.identity : s.busName.substr(23);
}

// Without a preference a running Music wins, even beside a playing player. Otherwise the playing
// player that started last is taken, then the one that stopped last, then one merely found paused,
// and finally Music. With starts 5, 2 and 4 the first is chosen; with nobody playing, a stop at 6
// beats a stop at 2.
TEST(MusicSourceTest, Choice) {
    struct Case {
        const char* name;
        std::string preference;
        bool musicRunning;
        std::vector<MediaPlayerInfo> players;
        std::string expected;
    };
    // A preference overrides a running Music and never falls back: "spotify" stays the source, as
    // gone, although mpv plays and Music runs. It matches the whole name or that name followed by
    // an instance suffix, so "vlc" covers vlc.instance10 and vlc.instance11, but "mpv" covers
    // neither mpvx nor mpv.instance3.tab. Among several matches the automatic order decides,
    // playing before any stop, except that a player which never played still qualifies.
    const Case cases[] = {
        {"automatic, nothing runs", "", false, {}, "Music"},
        {"automatic, Music runs beside a playing player", "", true, {player("mpv", "Playing", 3)}, "Music"},
        {"automatic, one playing", "", false, {player("mpv", "Stopped"), player("vlc", "Playing", 1)}, "vlc"},
        {"automatic, two playing: the later start",
         "",
         false,
         {player("mpv", "Playing", 5), player("rhythmbox", "Playing", 2), player("vlc", "Playing", 4)},
         "mpv"},
        {"automatic, none playing: the one that played last",
         "",
         false,
         {player("mpv", "Paused", 1, 2), player("vlc", "Stopped", 3, 6), player("elisa", "Paused")},
         "vlc"},
        {"automatic, a player found paused played before one never seen playing",
         "",
         false,
         {player("mpv", "Stopped"), player("vlc", "Paused")},
         "vlc"},
        {"automatic, none has played", "", false, {player("mpv", "Stopped"), player("vlc", "")}, "Music"},
        {"pinned to Music", "music", false, {player("mpv", "Playing", 1)}, "Music"},
        {"pinned to a paused player beside a playing one",
         "mpv",
         true,
         {player("mpv", "Paused", 1, 2), player("vlc", "Playing", 3)},
         "mpv"},
        {"pinned, two instances: the one that played last",
         "vlc",
         false,
         {player("vlc.instance10", "Paused", 1, 4), player("vlc.instance11", "Stopped", 2, 3)},
         "vlc.instance10"},
        {"pinned, an instance playing beats one that stopped later",
         "vlc",
         false,
         {player("vlc.instance10", "Paused", 1, 9), player("vlc.instance11", "Playing", 2)},
         "vlc.instance11"},
        {"pinned to one instance",
         "vlc.instance11",
         false,
         {player("vlc.instance10", "Playing", 5), player("vlc.instance11", "Paused")},
         "vlc.instance11"},
        {"pinned player never played is still the one", "mpv", false, {player("mpv", "Stopped")}, "mpv"},
        {"pinned player gone", "spotify", true, {player("mpv", "Playing", 1)}, "gone:spotify"},
        {"a name is no prefix of another",
         "mpv",
         false,
         {player("mpvx", "Playing", 1), player("mpv.instance3.tab", "Playing", 2)},
         "gone:mpv"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(chosen(MusicSource::choose(c.preference, c.musicRunning, c.players)), c.expected) << c.name;
    }
}

TEST(MusicSourceTest, APlayerSourceCarriesWhatTheCaptureAndTheSentencesNeed) {
    auto p = player("vlc.instance4711", "Playing", 1, 0, 4711);
    EXPECT_EQ(MusicSource::sourceOf(p), (Source{.music = false,
                                                .busName = "org.mpris.MediaPlayer2.vlc.instance4711",
                                                .uniqueName = ":1.4711",
                                                .pid = 4711,
                                                .identity = "vlc.instance4711 player",
                                                .desktopEntry = "vlc.instance4711"}));
    p.identity.clear();
    // The fallback comes from the bus name with its instance suffix cut off, not from the desktop
    // entry, which here still reads "vlc.instance4711".
    EXPECT_EQ(MusicSource::sourceOf(p).identity, "vlc") << "a player without an Identity goes by its name";

    // Only a trailing instance part is dropped. Other dots belong to the name, and "instance3" by
    // itself stays, since cutting it would leave nothing.
    const std::pair<const char*, const char*> names[] = {
        {"org.mpris.MediaPlayer2.mpv", "mpv"},
        {"org.mpris.MediaPlayer2.vlc.instance4711", "vlc"},
        {"org.mpris.MediaPlayer2.chromium.instance12", "chromium"},
        {"org.mpris.MediaPlayer2.kde.plasma.browser_integration", "kde.plasma.browser_integration"},
        {"org.mpris.MediaPlayer2.instance3", "instance3"},
    };
    for (auto [bus, name] : names) EXPECT_EQ(MusicSource::nameOf(bus), name) << bus;
}

struct Fixture {
    std::shared_ptr<platform::FakeMediaPlayers> players = std::make_shared<platform::FakeMediaPlayers>();
    std::shared_ptr<platform::FakeWorkspace> workspace = std::make_shared<platform::FakeWorkspace>();
    std::unique_ptr<MusicSource> source;
    int changes = 0;
    int playerChanges = 0;
    int listChanges = 0;

    MusicSource& make(std::string preference = "") {
        // The first choice is made before the callbacks are attached, so the counters start at 0
        // whatever was chosen, and players put on the bus beforehand are not counted.
        source = std::make_unique<MusicSource>(players, workspace, std::move(preference));
        source->onChange = [this] { ++changes; };
        source->onPlayerChanged = [this] { ++playerChanges; };
        source->onPlayersChanged = [this] { ++listChanges; };
        return *source;
    }
    void put(MediaPlayerInfo info, Kind kind = Kind::appeared) {
        // The name is copied first because info is moved away before notify() needs it. The player
        // is stored before the news goes out, so that whoever hears it finds the new state. Only
        // the playback status is filled in; tests that need the can... flags set the player
        // themselves.
        auto name = info.busName;
        MediaPlayerState state;
        state.playbackStatus = info.playbackStatus;
        players->setPlayer(std::move(info), state);
        players->notify(kind, name);
    }
    void remove(const std::string& name) {
        players->removePlayer("org.mpris.MediaPlayer2." + name);
        players->notify(Kind::vanished, "org.mpris.MediaPlayer2." + name);
    }
};

// The bus's news moves the choice at once; only a change of source is one.
TEST(MusicSourceTest, FollowsTheBus) {
    Fixture f;
    auto& source = f.make();
    EXPECT_TRUE(source.current().music);

    f.put(player("mpv", "Playing", 1, 0, 50));
    EXPECT_EQ(chosen(source.current()), "mpv");
    EXPECT_EQ(source.current().pid, 50);
    EXPECT_EQ(f.changes, 1);
    EXPECT_EQ(f.listChanges, 1);

    // News of the current player that leaves the source as it was reaches onPlayerChanged alone.
    f.put(player("mpv", "Playing", 1, 0, 50), Kind::properties);
    EXPECT_EQ(f.changes, 1);
    EXPECT_EQ(f.playerChanges, 1);

    // Another player starting to play takes over; the old one's news is no
    // news of the source's.
    f.put(player("vlc", "Playing", 2, 0, 60));
    EXPECT_EQ(chosen(source.current()), "vlc");
    EXPECT_EQ(f.changes, 2);
    f.put(player("mpv", "Paused", 1, 3, 50), Kind::properties);
    EXPECT_EQ(f.playerChanges, 1);

    // Music starting is not signalled: it counts from the next update.
    f.workspace->setRunning(kMusicID, {77});
    EXPECT_EQ(chosen(source.current()), "vlc");
    source.update();
    EXPECT_TRUE(source.current().music);
    EXPECT_EQ(f.changes, 3);

    // Music's end is not signalled either, so nothing moves until vlc vanishes and the choice is
    // made afresh. By then vlc is off the list and mpv, stopped at 3, is the last to have played.
    // That is the fourth change, and falling back to Music is the fifth.
    f.workspace->setRunning(kMusicID, {});
    f.remove("vlc");
    EXPECT_EQ(chosen(source.current()), "mpv") << "the one that played last";
    f.remove("mpv");
    EXPECT_TRUE(source.current().music);
    EXPECT_EQ(f.changes, 5);
}

TEST(MusicSourceTest, APinnedPlayerGoneAndBack) {
    Fixture f;
    // Put on the bus before the source exists, so mpv has to be found by the source's first look
    // and not through a notification.
    f.put(player("mpv", "Paused", 0, 0, 50));
    auto& source = f.make("mpv");
    EXPECT_EQ(chosen(source.current()), "mpv");

    f.remove("mpv");
    // A pinned player that is gone keeps its name as identity but has no bus name, which is how
    // callers tell it from a running one.
    EXPECT_EQ(chosen(source.current()), "gone:mpv");
    EXPECT_FALSE(source.current().isRunningPlayer());
    f.put(player("mpv", "Stopped", 0, 0, 51));
    EXPECT_EQ(source.current().pid, 51) << "a restarted player is a new source";
    EXPECT_EQ(f.changes, 2);

    source.setPreference("");
    EXPECT_TRUE(source.current().music) << "a player that never played is not chosen automatically";
    // Setting the same preference again is no change: the count reaches 3 with the first call and
    // stays there.
    source.setPreference("");
    EXPECT_EQ(f.changes, 3);

    // The fixture keeps the bus alive beyond the source, so it can be seen that the source took
    // its observer away with it.
    f.source.reset();
    EXPECT_EQ(f.players->observerCount(), 0u);
}

// The executor over the routing client: the player's state and sentences
// while it is the source, Music's verbatim once it is gone.
TEST(SourceMusicAXClientTest, ReadsAndPressesOnlyTheSource) {
    Fixture f;
    platform::ManualRuntime runtime;
    auto musicClient = std::make_shared<FakeMusicAXClient>();
    // What Music answers once reads are routed to it, which happens only after mpv has left the
    // bus.
    musicClient->then({.availability = Availability::notRunning, .trusted = true, .detail = detail::kNotRunning});
    auto& source = f.make();
    auto client = std::make_shared<SourceMusicAXClient>(musicClient, f.players, source.shared());
    MusicAccessibility executor(runtime, client);
    // A read finishes on the runtime, not inside read(), so the runtime must run until idle before
    // the value is looked at.
    auto read = [&] {
        executor.read();
        runtime.runUntilIdle();
        return executor.value();
    };

    // Filled in by hand because Fixture::put() passes on only the status, and pressing next needs
    // canControl and canGoNext.
    MediaPlayerState playing;
    playing.playbackStatus = "Playing";
    playing.canControl = playing.canPause = playing.canPlay = playing.canGoNext = true;
    auto mpv = player("mpv", "Playing", 1, 0, 50);
    // The sentences are built from the identity, and player() would have made it "mpv player".
    mpv.identity = "mpv";
    f.players->setPlayer(mpv, playing);
    f.players->notify(Kind::appeared, mpv.busName);
    auto packet = read();
    EXPECT_EQ(packet.at("state"), "playing");
    EXPECT_EQ(packet.at("musicPID"), 50);
    EXPECT_EQ(packet.at("description"), "mpv controls via MPRIS.");
    EXPECT_TRUE(musicClient->snapshotCalls.empty());

    executor.perform("next");
    runtime.advance(0.1);
    ASSERT_EQ(f.players->commands.size(), 1u);
    EXPECT_EQ(f.players->commands[0].command, platform::MediaPlayerCommand::next);
    // Gives whatever the executor still has due for this command time to run before the player
    // disappears.
    runtime.advance(10);

    // A snapshot read from the player is never pressed on Music, nor one of
    // Music's on a player.
    auto snapshot = client->snapshot();
    // The snapshot was taken while mpv was the source; removing mpv makes Music the source before
    // the press. The press must then fail as an invalid element and reach neither side.
    f.remove("mpv");
    EXPECT_EQ(client->press(snapshot, "playpause"), platform::ax::kInvalidUIElement);
    EXPECT_TRUE(musicClient->pressed.empty());
    packet = read();
    EXPECT_EQ(packet.at("state"), "notRunning");
    EXPECT_EQ(packet.at("description"), "Open Music to use playback controls.");

    // Enabled and playing, so that the snapshot itself allows play/pause and the refusal below
    // comes from whose snapshot it is, mpv being the source again.
    MusicAXSnapshot music{Availability::ready, true, 77};
    music.enabled = true;
    music.playback = MusicAXSnapshot::Playback::playing;
    f.players->setPlayer(mpv, playing);
    f.players->notify(Kind::appeared, mpv.busName);
    EXPECT_EQ(client->press(music, "playpause"), platform::ax::kInvalidUIElement);
    EXPECT_TRUE(musicClient->pressed.empty());
    EXPECT_EQ(f.players->commands.size(), 1u);

    // Pinned to a player that does not run: its name in the sentence.
    source.setPreference("spotify");
    packet = read();
    EXPECT_EQ(packet.at("state"), "notRunning");
    EXPECT_EQ(packet.at("description"), "Open spotify to use playback controls.");
    // Here even a fresh snapshot cannot be pressed, as there is nobody to press. mpv still plays
    // on the bus but is not the pinned player, so its commands stay at one.
    EXPECT_EQ(client->press(client->snapshot(), "playpause"), platform::ax::kInvalidUIElement);
    EXPECT_EQ(f.players->commands.size(), 1u);
}

// The routing client reports the changes of whichever player is the source
// when each arrives, and none while Music is.
TEST(SourceMusicAXClientTest, WatchesOnlyThePlayerThatIsTheSource) {
    Fixture f;
    auto& source = f.make();
    SourceMusicAXClient client(std::make_shared<FakeMusicAXClient>(), f.players, source.shared());
    int reported = 0;
    auto watch = client.watch([&] { ++reported; });

    // A single notification both makes mpv the source and is reported as its news, so the change
    // of player is not missed by whoever watches.
    f.put(player("mpv", "Playing", 1, 0, 50));
    EXPECT_EQ(reported, 1) << "the player that has just become the source";
    f.put(player("vlc", "Paused", 0, 0, 60), Kind::properties);
    EXPECT_EQ(reported, 1);
    f.put(player("mpv", "Playing", 1, 0, 50), Kind::properties);
    EXPECT_EQ(reported, 2);

    // With Music as the source, mpv's news is dropped although mpv is still on the bus and
    // playing.
    f.workspace->setRunning(kMusicID, {77});
    source.update();
    ASSERT_TRUE(source.current().music);
    f.put(player("mpv", "Playing", 1, 0, 50), Kind::properties);
    EXPECT_EQ(reported, 2);

    // Music is stopped again after the cancel so that mpv is once more the source. Its news would
    // be reported if the watch still stood, so the silence is owed to the cancel and not to the
    // routing.
    watch.cancel();
    f.workspace->setRunning(kMusicID, {});
    source.update();
    f.put(player("mpv", "Playing", 1, 0, 50), Kind::properties);
    EXPECT_EQ(reported, 2);
}

}  // namespace
}  // namespace velmora::music

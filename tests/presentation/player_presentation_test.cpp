/*
 * Checks how PlayerPresentation turns a media player's state into a packet, an artwork candidate
 * and an address. A fake player source holds the states and a manual runtime runs the queued work,
 * so no session bus is needed. Tests set a state, call refreshed() to start a read and run it to
 * its end, then compare what the presentation offers. The fake's onRead hook lets a test change
 * the player or the choice of player in the middle of a read.
 */
#include "Velmora/presentation/player_presentation.h"

#include <gtest/gtest.h>

#include "tests/support/fake_media_players.h"
#include "tests/support/manual_runtime.h"

namespace velmora::presentation {
namespace {

using platform::MediaPlayerChange;
using platform::MediaPlayerInfo;
using platform::MediaPlayerState;
using platform::MediaPlayerStatus;
using platform::Packet;

const std::string kMpv = "org.mpris.MediaPlayer2.mpv";
MediaPlayerInfo player(std::string busName, std::string unique, int pid) {
    MediaPlayerInfo info;
    info.busName = std::move(busName);
    info.uniqueName = std::move(unique);
    info.pid = pid;
    return info;
}
const MediaPlayerInfo kPlayer = player(kMpv, ":1.7", 5150);

// The empty name between the two artists is deliberate: it must be dropped when they are joined,
// giving "Ada, Lin" and not "Ada, , Lin". Passing nullopt gives a playing track without artwork.
MediaPlayerState playing(std::optional<std::string> art = "file:///music/cover.png") {
    MediaPlayerState state;
    state.playbackStatus = "Playing";
    state.metadata.title = "Low Tide";
    state.metadata.artists = {"Ada", "", "Lin"};
    state.metadata.album = "Shore";
    state.metadata.artUrl = std::move(art);
    return state;
}

class PlayerPresentationTest : public ::testing::Test {
protected:
    // The callback is installed after the first follow(), so `changes` counts from the first
    // refresh onwards.
    PlayerPresentationTest() {
        presentation.follow(kMpv);
        presentation.onChange = [this] { ++changes; };
    }
    const Packet& refreshed() {
        presentation.refresh();
        // The refresh only starts the read; its result is applied while the queued work runs.
        runtime.runUntilIdle();
        return presentation.value();
    }

    // Declared ahead of the presentation, as are the players, because it is constructed from both
    // and must be destroyed first.
    platform::ManualRuntime runtime;
    platform::FakeMediaPlayers players;
    PlayerPresentation presentation{runtime, players};
    int changes = 0;
};

TEST_F(PlayerPresentationTest, APlayerIsReadyWithItsTrackAndOneCandidateStandingForItsArtwork) {
    players.setPlayer(kPlayer, playing());
    const Packet& p = refreshed();
    EXPECT_EQ(p.at("state"), "ready");
    EXPECT_EQ(p.at("pid"), 5150);
    EXPECT_EQ(p.at("player"), kMpv);
    EXPECT_EQ(p.at("metadata"), (Packet{{"title", "Low Tide"},
                                        {"artist", "Ada, Lin"},
                                        {"album", "Shore"},
                                        {"trackKey", "Low Tide | Ada, Lin | Shore"}}));
    // The single candidate covers the whole 256 x 256 square, and the one node refers to it
    // through imageIndex 0.
    EXPECT_EQ(p.at("images"), Packet::array({Packet::array({0, 0, 256, 256})}));
    ASSERT_EQ(p.at("nodes").size(), 1u);
    EXPECT_EQ(p.at("nodes")[0].at("imageIndex"), 0);
    EXPECT_EQ(p.at("nodes")[0].at("role"), "AXImage");
    EXPECT_EQ(presentation.images(), (std::vector<platform::Rect>{platform::Rect(0, 0, 256, 256)}));
    EXPECT_EQ(presentation.artUrl(), "file:///music/cover.png");
    EXPECT_EQ(p.at("revision"), 1);
    EXPECT_EQ(players.reads.at(0).timeout, PlayerPresentation::kReadTimeout);
}

TEST_F(PlayerPresentationTest, TheRevisionMovesWithEveryChangeAndOnlyThen) {
    players.setPlayer(kPlayer, playing());
    refreshed();
    // A second read of an unchanged state must neither raise the revision nor call onChange.
    refreshed();
    EXPECT_EQ(presentation.revision(), 1);
    EXPECT_EQ(changes, 1);

    struct Step {
        const char* name;
        MediaPlayerState state;
    };
    auto retitled = playing();
    retitled.metadata.title = "High Tide";
    // Copied from the retitled state, so the second step differs from the first in its artwork
    // address alone.
    auto newArt = retitled;
    newArt.metadata.artUrl = "file:///music/other.png";
    long long revision = 1;
    for (const auto& step : std::vector<Step>{{"another title", retitled}, {"another artwork", newArt}}) {
        SCOPED_TRACE(step.name);
        players.setState(kMpv, step.state);
        // The expected revision goes from 1 to 2 for the title and to 3 for the artwork. One
        // callback per revision keeps `changes` equal to it.
        EXPECT_EQ(refreshed().at("revision"), ++revision);
        EXPECT_EQ(changes, revision);
    }
    EXPECT_EQ(presentation.artUrl(), "file:///music/other.png");
}

TEST_F(PlayerPresentationTest, NoArtworkNoTrackAndNoPlayer) {
    // Without an artwork address there is nothing to ask for.
    players.setPlayer(kPlayer, playing(std::nullopt));
    EXPECT_EQ(refreshed().at("images"), Packet::array());
    EXPECT_TRUE(presentation.images().empty());
    EXPECT_EQ(presentation.artUrl(), "");
    EXPECT_EQ(presentation.value().at("state"), "ready");

    // Nothing that names the track: no metadata to show.
    MediaPlayerState bare;
    bare.playbackStatus = "Paused";
    // An artist list holding just an empty name counts as no artist, and with no title or album
    // either the metadata is an empty object.
    bare.metadata.artists = {""};
    players.setState(kMpv, bare);
    EXPECT_EQ(refreshed().at("metadata"), Packet::object());

    // Gone, not answering, or not followed at all: unavailable, no candidates.
    players.setState(kMpv, playing());
    // Brings back a ready packet with artwork, so the checks after the timeout show that the
    // candidate and address are cleared and were not empty beforehand.
    refreshed();
    players.readStatus = MediaPlayerStatus::timedOut;
    EXPECT_EQ(refreshed().at("state"), "unavailable");
    EXPECT_TRUE(presentation.images().empty());
    EXPECT_EQ(presentation.artUrl(), "");
    // Reads answer again, so the next unavailable result comes from the player's removal and not
    // from the timeout.
    players.readStatus = MediaPlayerStatus::ok;
    players.removePlayer(kMpv);
    EXPECT_EQ(refreshed().at("state"), "unavailable");
    presentation.follow("");
    // The player is present again, which leaves the empty choice as the reason for being
    // unavailable.
    players.setPlayer(kPlayer, playing());
    EXPECT_EQ(refreshed().at("state"), "unavailable");
}

TEST_F(PlayerPresentationTest, AReadForAPlayerNoLongerFollowedIsDropped) {
    players.setPlayer(kPlayer, playing());
    // Both players can be read, so the dropped result is due to the changed choice and not to a
    // failed read.
    players.setPlayer(player("org.mpris.MediaPlayer2.vlc", ":1.9", 810), playing());
    players.onRead = [this](std::string_view) {
        // The choice changes while the read is under way.
        runtime.mainThread().post([this] { presentation.follow("org.mpris.MediaPlayer2.vlc"); });
    };
    presentation.refresh();
    runtime.runUntilIdle();
    // The first player's reply was not applied, and following the second did not start a read by
    // itself. The state stays "waiting" until the next refresh.
    EXPECT_EQ(presentation.value().at("state"), "waiting");
    EXPECT_FALSE(presentation.isBusy());
    // Left in place, the hook would switch back to the second player during the last refresh
    // below.
    players.onRead = nullptr;
    EXPECT_EQ(refreshed().at("player"), "org.mpris.MediaPlayer2.vlc");

    // Another player: nothing of this one's is shown while it is read.
    presentation.follow(kMpv);
    // Checked before any queued work runs: follow() itself must clear the old player's packet,
    // candidate and address.
    EXPECT_EQ(presentation.value().at("state"), "waiting");
    EXPECT_TRUE(presentation.images().empty());
    EXPECT_EQ(presentation.artUrl(), "");
    EXPECT_EQ(refreshed().at("player"), kMpv);
}

// A player signals a change once: a refresh asked for while a read that
// began before it runs is made after that read, for the player followed
// then.
TEST_F(PlayerPresentationTest, ARefreshAskedForDuringAReadIsMadeAfterIt) {
    struct Case {
        const char* name;
        std::string followed;  // followed once the first read is under way
    };
    const auto vlc = player("org.mpris.MediaPlayer2.vlc", ":1.9", 810);
    for (const Case c : {Case{"a new track", kMpv}, Case{"another player", vlc.busName}}) {
        SCOPED_TRACE(c.name);
        presentation.follow(kMpv);
        players.setPlayer(kPlayer, playing());
        players.setPlayer(vlc, playing());
        auto next = playing("file:///music/next.png");
        next.metadata.title = "High Tide";
        int reads = 0;
        players.onRead = [&](std::string_view) {
            // Just the first read triggers the change. Without this guard every repeated read
            // would ask for another one and the runtime would not become idle.
            if (++reads > 1) return;
            players.setState(kMpv, next);
            // Both players move to the next track, so the title and artwork checks hold for
            // whichever one the case follows.
            players.setState(vlc.busName, next);
            runtime.mainThread().post([&] {
                presentation.follow(c.followed);
                presentation.refresh();
            });
        };
        // One call covers both reads, because the runtime keeps going until the repeated one is
        // done as well.
        refreshed();
        players.onRead = nullptr;
        // Exactly two: the request made during the first read is neither lost nor carried out more
        // than once.
        EXPECT_EQ(reads, 2);
        EXPECT_FALSE(presentation.isBusy());
        EXPECT_EQ(presentation.value().at("player"), c.followed);
        EXPECT_EQ(presentation.value().at("metadata").at("title"), "High Tide");
        EXPECT_EQ(presentation.artUrl(), "file:///music/next.png");
        // Lets go of the player so that follow(kMpv) is a real change at the start of the next
        // case, even after a case that ended on it.
        presentation.follow("");
    }
}

}  // namespace
}  // namespace velmora::presentation

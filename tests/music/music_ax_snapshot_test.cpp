/*
 * Checks the small decisions made around one reading of a player: which commands it permits, how
 * playback words are parsed, what a copied reading keeps alive, and how a sentence written for
 * Music is reworded for another player. Snapshots are built by hand and questioned directly, so no
 * runtime takes part; fake nodes serve only the copy test, where the lifetime of the elements is
 * the point.
 */
#include "Velmora/music/music_ax_snapshot.h"

#include <gtest/gtest.h>

#include "tests/support/fake_accessibility.h"

namespace velmora::music {
namespace {

using Availability = MusicAXSnapshot::Availability;
using Playback = MusicAXSnapshot::Playback;

// Availability comes first: unless it is ready, every command is refused, however inviting the
// other fields look. Once ready, play/pause needs both the enabled flag and a known playback,
// while next and previous each need their own map entry to be true. A missing entry counts as
// false: in the second case the map holds only "next", so next is offered, previous is not, and
// the disabled play item holds neither back.
TEST(MusicAXSnapshotTest, CanPerformFollowsAvailabilityAndEachCommandsOwnItem) {
    struct Case {
        const char* name;
        Availability availability;
        bool enabled;
        std::optional<Playback> playback;
        std::map<std::string, bool> navigation;
        bool playpause, next, previous;
    };
    std::vector<Case> cases = {
        {"ready",
         Availability::ready,
         true,
         Playback::playing,
         {{"next", true}, {"previous", true}},
         true,
         true,
         true},
        {"play disabled, next offered",
         Availability::ready,
         false,
         Playback::paused,
         {{"next", true}},
         false,
         true,
         false},
        {"no playback", Availability::ready, true, std::nullopt, {{"next", false}}, false, false, false},
        {"unavailable with maps",
         Availability::unavailable,
         true,
         Playback::playing,
         {{"next", true}, {"previous", true}},
         false,
         false,
         false},
        {"not running",
         Availability::notRunning,
         true,
         Playback::playing,
         {{"next", true}},
         false,
         false,
         false},
        {"no permission",
         Availability::permissionMissing,
         true,
         Playback::playing,
         {{"next", true}},
         false,
         false,
         false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        MusicAXSnapshot s{c.availability, true};
        s.enabled = c.enabled;
        s.playback = c.playback;
        s.navigationEnabled = c.navigation;
        EXPECT_EQ(s.canPlayPause(), c.playpause);
        EXPECT_EQ(s.canPerform("playpause"), c.playpause);
        EXPECT_EQ(s.canPerform("next"), c.next);
        EXPECT_EQ(s.canPerform("previous"), c.previous);
        // Command names match exactly. These are refused even in the "ready" case, where every
        // real command is allowed, so a wrong case or an empty name cannot slip through.
        for (const char* other : {"PlayPause", "Next", "", "stop"})
            EXPECT_FALSE(s.canPerform(other)) << other;
    }
}

// Parsing is case sensitive, and an unknown word gives no value instead of a default, which is
// what leaves play/pause refused.
TEST(MusicAXSnapshotTest, PlaybackRawValuesAreExact) {
    EXPECT_EQ(playbackFromRawValue("playing"), Playback::playing);
    EXPECT_EQ(playbackFromRawValue("paused"), Playback::paused);
    EXPECT_EQ(playbackFromRawValue("Playing"), std::nullopt);
    EXPECT_EQ(playbackFromRawValue(""), std::nullopt);
    EXPECT_EQ(rawValue(Playback::playing), "playing");
}

TEST(MusicAXSnapshotTest, ACopyKeepsItsElementsAfterTheOriginalIsGone) {
    auto node = platform::fakeNode({{"AXTitle", "Pause"}});
    std::optional<MusicAXSnapshot> copy;
    {
        MusicAXSnapshot original{Availability::ready, true};
        original.target = platform::AXElement(node);
        original.navigationTargets.emplace("next", platform::AXElement(node));
        // The test's own pointer has to go as well. With it still held, the node would outlive the
        // block anyway and the copy would prove nothing.
        node.reset();
        copy = original;
    }
    EXPECT_EQ(copy->target->string("AXTitle"), "Pause");
    EXPECT_EQ(copy->navigationTargets.at("next").string("AXTitle"), "Pause");
}

// Every sentence of the packet names the player read; Music's stay verbatim.
TEST(MusicAXSnapshotTest, SentencesNameThePlayer) {
    struct Case {
        std::string_view sentence;
        std::string_view identity;
        std::string expected;
    };
    // An empty identity returns the sentence untouched. Otherwise each whole word "Music" is
    // replaced, wherever it stands, and longer words that merely begin like it are left alone:
    // "Musical Musicians: Music." becomes "Musical Musicians: mpv."
    const Case cases[] = {
        {detail::kNotRunning, "", detail::kNotRunning},
        {detail::kReady, "", detail::kReady},
        {detail::kNotRunning, "mpv", "Open mpv to use playback controls."},
        {detail::kPlaybackDisabled, "Rhythmbox",
         "Playback is disabled in Rhythmbox. Select a track in Rhythmbox."},
        {"Music or its permission changed during the command. Check Music directly.", "VLC media player",
         "VLC media player or its permission changed during the command. Check VLC media player directly."},
        // An identity holding the word itself is put in once, not again.
        {detail::kUnavailable, "GNOME Music",
         "The Controls menu in GNOME Music is unavailable. This integration requires GNOME Music to use "
         "English "
         "menu labels."},
        {"Musical Musicians: Music.", "mpv", "Musical Musicians: mpv."},
        // The two a media player's reading can end with.
        {detail::kNotResponding, "mpv", "mpv is not responding. Its controls return as soon as it answers again."},
        {detail::kNoPlaybackState, "VLC media player",
         "VLC media player does not report whether it is playing or paused."},
    };
    for (const auto& c : cases) EXPECT_EQ(forPlayer(c.sentence, c.identity), c.expected) << c.sentence;
}

}  // namespace
}  // namespace velmora::music

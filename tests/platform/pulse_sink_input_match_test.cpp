/*
 * Checks that matchSinkInput finds the sound server input belonging to an application, by process
 * id first and then by a name that fits the inputs of one process alone. The first test runs a
 * table of applications against one shared list, the second uses a short list of its own. A match
 * is a position in the list passed in, so both tests look up that row's index before they compare.
 */
#include "Velmora/platform/linux/capture/pulse_sink_input_match.h"

#include <gtest/gtest.h>

namespace velmora::platform {
namespace {

// Equals the pid text "900" of input 10, which makes that row our own process in both tests.
constexpr int kOwn = 900;

// The sound server's inputs: index, sink, process id, binary, name.
const std::vector<SinkInputProperties> kInputs = {
    {10, 1, "900", "velmora", "Velmora"},        // our own
    {11, 1, "300", "velmora-music", "Music"},    // the stand-in
    {12, 1, "5150", "mpv", "mpv Media Player"},  // mpv itself
    {13, 1, "", "", "Spotify"},                  // sandboxed: no pid
    {14, 2, "777", "firefox-esr", "Firefox"},    // a browser's audio process
    {15, 2, "778", "firefox-esr", "Firefox"},    // and a second one
    {16, 2, "810", "vlc", "VLC media player (LibVLC 3.0.18)"},
};

TEST(SinkInputMatch, ThePidFirstThenAUniqueNameNeverAnotherOrOurOwnProcess) {
    struct Case {
        const char* name;
        ShareableApplication application;
        std::optional<std::uint32_t> input;
    };
    const std::vector<Case> cases = {
        {"Music by its pid", {"com.apple.Music", 300, {}}, 11},
        {"a player by its pid, whatever its names", {"org.mpris.MediaPlayer2.mpv", 5150, {"Spotify"}}, 12},
        {"a sandboxed player by its Identity",
         {"org.mpris.MediaPlayer2.spotify", 41, {"spotify", "Spotify"}},
         13},
        {"a player by its binary, letter case aside", {"org.mpris.MediaPlayer2.vlc", 42, {"VLC"}}, 16},
        {"a name two processes share",
         {"org.mpris.MediaPlayer2.firefox", 43, {"firefox", "Mozilla Firefox"}},
         std::nullopt},
        {"our own input is never taken by name",
         {"org.mpris.MediaPlayer2.velmora", 44, {"Velmora"}},
         std::nullopt},
        {"a pid without an input and no names", {"com.apple.Music", 301, {}}, std::nullopt},
        {"no name that fits", {"org.mpris.MediaPlayer2.elisa", 45, {"elisa", "Elisa"}}, std::nullopt},
        {"an empty name fits nothing", {"org.mpris.MediaPlayer2.x", 46, {""}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto match = matchSinkInput(kInputs, c.application, kOwn);
        // The match is an offset, not a server index: pid 300 is found at offset 1, whose index is
        // 11. Without a match nothing may be dereferenced, so nullopt is compared as it is.
        EXPECT_EQ(match ? std::optional(kInputs[*match].index) : std::nullopt, c.input);
    }
}

TEST(SinkInputMatch, SeveralInputsOfOneProcessAreOneAnswer) {
    const std::vector<SinkInputProperties> inputs = {
        {20, 1, "612", "rhythmbox", "Rhythmbox"},
        {21, 1, "612", "rhythmbox", "Rhythmbox"},
    };
    // Pid 99 has no input here, so the name decides. Both rows that fit carry pid 612, so the
    // answer is not ambiguous as it is for the two Firefox pids 777 and 778, and the first row is
    // expected.
    const auto match = matchSinkInput(inputs, {"org.mpris.MediaPlayer2.rhythmbox", 99, {"Rhythmbox"}}, kOwn);
    ASSERT_TRUE(match.has_value());
    EXPECT_EQ(inputs[*match].index, 20u);
}

}  // namespace
}  // namespace velmora::platform

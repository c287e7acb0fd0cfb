// The window inspector against the stand-in Music over the real accessibility
// bus. Runs inside scripts/desktop-session (without --music): each case
// starts its own stand-in.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Velmora/music/music_accessibility.h"
#include "Velmora/music/system_music_ax_client.h"
#include "Velmora/platform/linux/accessibility/atspi_accessibility.h"
#include "Velmora/platform/linux/bus/gdbus_workspace.h"
#include "Velmora/platform/linux/runtime/glib_runtime.h"
#include "Velmora/presentation/music_presentation.h"
#include "tests/presentation/standin_test.h"
#include "tests/support/waits.h"

namespace velmora::presentation {
namespace {

using platform::Packet;

// The trackKey is title, artist and album joined by " | " in that order, so a change of any of the
// three texts gives another key.
const Packet kFirstTrack{{"title", "Low Tide Engine"},
                         {"artist", "Marrow Coast"},
                         {"album", "Undertow"},
                         {"trackKey", "Low Tide Engine | Marrow Coast | Undertow"}};
// Built like the key above, for the track that pressing "next" once from kFirstTrack must lead to.
const std::string kSecondKey = "Glass Aviary | Lumen Choir | Prism Weather";

// The runtime, accessibility and workspace come from the base class, which is constructed first,
// so the presentation can bind to them in its initialiser; the workspace must already exist there
// because it is dereferenced.
class MusicPresentationIntegrationTest : public StandInTest {
protected:
    MusicPresentation presentation{runtime, accessibility, *workspace};

    // Asks for one inspection and runs the main loop until onChange reports it. The callback is
    // set before the refresh, so the publication cannot slip by unseen. On a timeout the caller
    // still gets the last published packet, along with a recorded failure.
    const Packet& refreshed() {
        bool done = false;
        presentation.onChange = [&] { done = true; };
        presentation.refresh();
        // An ASSERT cannot stand here, since it returns void from a function that has a value to
        // return.
        EXPECT_TRUE(runtime.glibMainThread().runUntil([&] { return done; }, waits::scaled(10.0)));
        return presentation.value();
    }
};

TEST_F(MusicPresentationIntegrationTest, FindsTheTrackDisplayAndTheArtworkThumbnail) {
    start({"--paused"});
    const Packet& value = refreshed();
    EXPECT_EQ(value.at("state"), "ready");
    EXPECT_EQ(value.at("pid"), standIn->pid());
    EXPECT_EQ(value.at("revision"), 1);
    EXPECT_EQ(value.at("metadata"), kFirstTrack);
    // The client reads the same display on its own; a missing key becomes "" and fails the
    // comparison.
    EXPECT_EQ(value.at("metadata").at("trackKey"), client.snapshot(true).trackKey.value_or(""));

    const Packet* artwork = nullptr;
    for (const auto& node : value.at("nodes")) {
        if (node.at("role") == "AXImage" && node.at("title") == "Artwork") artwork = &node;
    }
    ASSERT_NE(artwork, nullptr) << value.dump();
    ASSERT_TRUE(artwork->contains("imageIndex")) << artwork->dump();
    std::size_t index = artwork->at("imageIndex").get<std::size_t>();
    // Fatal on purpose: the index is used on the vector in the next line, and one past the end
    // would be undefined behaviour.
    ASSERT_LT(index, presentation.images().size());
    const platform::Rect& rect = presentation.images()[index];
    EXPECT_EQ(artwork->at("frame"), Packet::array({rect.minX(), rect.minY(), rect.width(), rect.height()}));
    EXPECT_EQ(rect.width(), 48);
    EXPECT_EQ(rect.height(), 48);
    EXPECT_EQ(value.at("images").size(), presentation.images().size());
}

TEST_F(MusicPresentationIntegrationTest, TheFirstWindowIsTheMainWindowWhenTheMiniPlayerIsOpen) {
    start({"--paused", "--second-window"});
    // The frames of both windows as the accessibility bus reports them.
    std::map<std::string, Packet> frames;
    ASSERT_TRUE(waits::waitFor(
        [&] {
            auto app = accessibility.applicationElement(standIn->pid());
            auto windows = app.copyAttribute<std::vector<platform::AXElement>>("AXWindows");
            if (!windows || windows->size() != 2) return false;
            for (const auto& window : *windows) {
                auto origin = window.copyAttribute<platform::Point>("AXPosition");
                auto size = window.copyAttribute<platform::Size>("AXSize");
                if (!origin || !size) return false;
                frames[window.string("AXTitle").value_or("")] =
                    Packet::array({origin->x, origin->y, size->width, size->height});
            }
            // Two windows with the same title, or both still without one, fill a single entry, so
            // the poll goes on until their titles differ.
            return frames.size() == 2;
        },
        10.0))
        << "the Mini Player never appeared";
    // Two entries alone do not prove that both expected titles were read.
    ASSERT_TRUE(frames.contains("Music") && frames.contains("Mini Player"));
    const Packet& value = refreshed();
    EXPECT_EQ(value.at("state"), "ready");
    EXPECT_EQ(value.at("windowFrame"), frames["Music"]);
    EXPECT_NE(value.at("windowFrame"), frames["Mini Player"]);
    EXPECT_EQ(value.at("metadata"), kFirstTrack);
}

TEST_F(MusicPresentationIntegrationTest, AfterNextTrackANewInspectionHasANewRevisionAndKey) {
    start({"--paused"});
    EXPECT_EQ(refreshed().at("metadata").at("trackKey"), kFirstTrack.at("trackKey"));
    auto snapshot = client.snapshot();
    ASSERT_EQ(client.press(snapshot, "next"), 0);
    // The wait polls the client and not the presentation, so it uses up no revision and the
    // inspection after it is exactly number 2.
    ASSERT_TRUE(waits::waitFor([&] { return client.snapshot(true).trackKey == kSecondKey; }, 5.0));
    const Packet& value = refreshed();
    EXPECT_EQ(value.at("revision"), 2);
    EXPECT_EQ(value.at("metadata").at("trackKey"), kSecondKey);
}

// The Music inspected tells of its own changes: playing, its times tick and
// its progress bar moves, which outdates nothing; the next track renames the
// track display, which outdates the inspection and the playback state.
TEST_F(MusicPresentationIntegrationTest, TheMusicInspectedTellsOfANewTrackAndNotOfItsTimes) {
    start({"--playing"});
    std::vector<music::MusicChanges::Outdated> told;
    presentation.changes().onChange = [&](music::MusicChanges::Outdated outdated) {
        told.push_back(outdated);
    };
    // The inspection has to come first: it is what points the change notifications at the Music it
    // finds.
    refreshed();
    ASSERT_TRUE(presentation.changes().observing());
    EXPECT_EQ(presentation.changes().followedPid(), standIn->pid());
    // The first change is the one for what went untold before the request.
    auto& main = runtime.glibMainThread();
    ASSERT_TRUE(main.runUntil([&] { return !told.empty(); }, waits::scaled(2.0)));
    told.clear();
    // The condition is never true, so this simply keeps the main loop delivering events for 2.5
    // seconds while the times tick.
    main.runUntil([] { return false; }, 2.5);
    EXPECT_TRUE(told.empty()) << "two seconds of playing told " << told.size() << " changes";

    auto snapshot = client.snapshot();
    ASSERT_EQ(client.press(snapshot, "next"), 0);
    ASSERT_TRUE(main.runUntil([&] { return !told.empty(); }, waits::scaled(5.0)));
    // The first change told after the press must carry both flags; a later one would not make up
    // for it.
    EXPECT_TRUE(told.front().presentation);
    EXPECT_TRUE(told.front().control);
    EXPECT_EQ(refreshed().at("metadata").at("trackKey"), kSecondKey);
}

TEST_F(MusicPresentationIntegrationTest, AFrozenMusicStillGivesAFinishedRefreshWithinASecond) {
    start({"--paused"});
    refreshed();
    // Stopped after a complete inspection, the process still exists but answers nothing. The next
    // refresh therefore finds a Music without a readable window, "noWindow", and not
    // "unavailable".
    standIn->signal(SIGSTOP);
    auto began = std::chrono::steady_clock::now();
    const Packet& value = refreshed();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    // Continued before the checks, so that an at() that throws on a missing key cannot leave the
    // process stopped.
    standIn->signal(SIGCONT);
    EXPECT_EQ(value.at("revision"), 2);
    EXPECT_EQ(value.at("state"), "noWindow");
    // With requests cut off at 0.25 s, four that run out take 1.0 s and fit the unscaled limit; a
    // fifth makes 1.25 s and breaks it.
    EXPECT_LT(seconds, waits::scaled(1.2));
}

TEST_F(MusicPresentationIntegrationTest, AMinimisedWindowReadsAsMinimized) {
    if (std::getenv("VELMORA_WINDOW_MANAGER") == nullptr) GTEST_SKIP() << "minimising needs a window manager";
    start({"--paused", "--minimized"});
    // The window may be minimised some time after the start, so each poll makes a new inspection;
    // the revision is therefore not checked here.
    ASSERT_TRUE(waits::waitFor([&] { return refreshed().at("state") == "minimized"; }, 5.0))
        << presentation.value().dump();
    EXPECT_EQ(presentation.value().at("metadata"), kFirstTrack);
}

TEST_F(MusicPresentationIntegrationTest, WithoutMusicTheInspectionIsUnavailable) {
    const Packet& value = refreshed();
    // Compared as a whole: pid, windowFrame and metadata must be absent, not merely empty, while
    // the failed inspection still counts as revision 1.
    EXPECT_EQ(value, (Packet{{"state", "unavailable"},
                             {"nodes", Packet::array()},
                             {"images", Packet::array()},
                             {"revision", 1}}));
}

// Runs the tool and returns its exit status and standard output.
std::pair<int, std::string> tool(const std::string& args) {
    // The shell drops standard error, so that the output holds just the packet to be parsed.
    std::string command = std::string(VELMORA_MUSIC_CONTROL) + " " + args + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    std::array<char, 4096> chunk;
    while (std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe)) out.append(chunk.data(), n);
    // Called after the output was read to its end: it waits for the command, which could otherwise
    // die writing to a closed pipe.
    int status = pclose(pipe);
    // The wait status holds an exit code only after a normal exit; -1 cannot be mistaken for one,
    // as those run from 0 to 255.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST_F(MusicPresentationIntegrationTest, TheControlToolPrintsTheNowPlayingPacket) {
    auto [idle, idleOut] = tool("nowplaying");
    // Finding no Music is a valid answer and exits with 0; the extra argument below is a usage
    // error and exits with 2.
    EXPECT_EQ(idle, 0);
    EXPECT_EQ(Packet::parse(idleOut).at("state"), "unavailable");
    EXPECT_EQ(tool("nowplaying status").first, 2);

    start({"--paused"});
    auto [status, out] = tool("nowplaying");
    EXPECT_EQ(status, 0);
    Packet value = Packet::parse(out);
    EXPECT_EQ(value.at("metadata"), kFirstTrack);
    // Each run of the tool is a new process with its own count, so this is 1 again although the
    // tool has already run twice.
    EXPECT_EQ(value.at("revision"), 1);
    EXPECT_FALSE(value.at("images").empty());
}

}  // namespace
}  // namespace velmora::presentation

// The music source against Debian's mpv with its MPRIS plug-in and the
// stand-in Music: what the control tool reads with the source pinned and
// chosen automatically, and the choice following the bus in process. Runs
// inside scripts/desktop-session (with its sound server, without --music).
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>

#include "Velmora/music/mpris_music_client.h"
#include "Velmora/music/music_accessibility.h"
#include "Velmora/music/music_source.h"
#include "Velmora/platform/linux/bus/gdbus_workspace.h"
#include "Velmora/platform/linux/media/gdbus_media_players.h"
#include "Velmora/platform/linux/runtime/glib_runtime.h"
#include "Velmora/platform/packet.h"
#include "tests/platform/standin_process.h"
#include "tests/support/mpv_player.h"

namespace velmora::music {
namespace {

using platform::Packet;

const std::string kMpv = "org.mpris.MediaPlayer2.mpv";

// The tool's output as a packet; null when it printed no JSON.
Packet tool(const std::string& args) {
    std::string command = std::string(VELMORA_MUSIC_CONTROL) + " --json " + args + " 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string out;
    std::array<char, 4096> buffer;
    while (pipe && std::fgets(buffer.data(), buffer.size(), pipe.get())) out += buffer.data();
    return Packet::parse(out, nullptr, false);
}

std::string text(const Packet& packet, const char* key) {
    auto it = packet.find(key);
    return it != packet.end() && it->is_string() ? it->get<std::string>() : "";
}

std::int64_t number(const Packet& packet, const char* key) {
    auto it = packet.find(key);
    return it != packet.end() && it->is_number() ? it->get<std::int64_t>() : -1;
}

class MusicSourceIntegrationTest : public ::testing::Test {
protected:
    platform::TemporaryFolder folder;
    std::optional<platform::MpvPlayer> mpv;
    std::optional<platform::StandInProcess> standIn;

    void startMpv() {
        std::vector<std::filesystem::path> files;
        for (const auto& track : {platform::ToneTrack{"Tone A", "Velmora Tests", "Generated", 440, 8},
                                  platform::ToneTrack{"Tone B", "Velmora Tests", "Generated", 660, 8}}) {
            files.push_back(folder.path() / (track.title + ".wav"));
            platform::writeTone(files.back(), track);
        }
        mpv.emplace(files);
    }

    void TearDown() override {
        if (mpv) mpv->stop();
        if (standIn) standIn->stop();
    }
};

// Pinned, mpv is read as mpv; once it quits it reads as not running in its
// own name, and automatic choice, which followed it, falls back to Music.
TEST_F(MusicSourceIntegrationTest, TheToolFollowsMpvAndFallsBackToMusic) {
    startMpv();
    ASSERT_TRUE(
        platform::waitFor([&] { return text(tool("--source mpv status"), "state") == "playing"; }, 10.0));
    Packet pinned = tool("--source mpv status");
    EXPECT_EQ(number(pinned, "musicPID"), mpv->pid());
    EXPECT_EQ(text(pinned, "description"), "mpv controls via MPRIS.");
    EXPECT_EQ(number(tool("status"), "musicPID"), mpv->pid())
        << "automatic choice follows the playing player";

    Packet players = tool("players");
    EXPECT_EQ(text(players, "automatic"), "mpv");
    ASSERT_TRUE(players.contains("players") && players["players"].size() == 1) << players.dump();
    const Packet& listed = players["players"][0];
    EXPECT_EQ(text(listed, "busName"), kMpv);
    EXPECT_EQ(text(listed, "identity"), "mpv");
    EXPECT_EQ(text(listed, "playbackStatus"), "Playing");
    EXPECT_EQ(number(listed, "pid"), mpv->pid());

    mpv->stop();
    Packet gone = tool("--source mpv status");
    EXPECT_EQ(text(gone, "state"), "notRunning");
    EXPECT_EQ(text(gone, "description"), "Open mpv to use playback controls.");
    Packet automatic = tool("status");
    EXPECT_EQ(text(automatic, "state"), "notRunning");
    EXPECT_EQ(text(automatic, "description"), "Open Music to use playback controls.");
    EXPECT_EQ(text(tool("players"), "automatic"), "music");

    standIn.emplace(std::vector<std::string>{"--playing", "--no-audio"});
    ASSERT_TRUE(platform::waitFor(
        [&] {
            Packet music = tool("status");
            return number(music, "musicPID") == standIn->pid() && text(music, "state") == "playing";
        },
        20.0));
    EXPECT_EQ(text(tool("status"), "description"), "Music controls via Accessibility.");
    EXPECT_EQ(text(tool("--source mpv status"), "state"), "notRunning");
}

// In process, over the real bus: the choice moves with mpv's playback and
// its quitting as they are signalled, with no poll.
TEST_F(MusicSourceIntegrationTest, TheChoiceFollowsTheBusAsItHappens) {
    platform::LinuxRuntime runtime;
    auto players = std::make_shared<platform::GdbusMediaPlayers>(runtime.mainThread());
    auto workspace = std::make_shared<platform::DbusWorkspace>();
    MusicSource source(players, workspace);
    int changes = 0;
    int playerChanges = 0;
    auto iterateUntil = [&](const std::function<bool()>& done, double seconds) {
        return runtime.glibMainThread().runUntil(done, waits::scaled(seconds));
    };
    source.onChange = [&] { ++changes; };
    source.onPlayerChanged = [&] { ++playerChanges; };
    EXPECT_TRUE(source.current().music);

    startMpv();
    ASSERT_TRUE(iterateUntil([&] { return source.current().busName == kMpv; }, 10.0));
    EXPECT_EQ(source.current().pid, mpv->pid());
    EXPECT_EQ(source.current().identity, "mpv");
    EXPECT_EQ(source.current().desktopEntry, "mpv");

    // Whatever mpv signals from here on is the followed player's news.
    playerChanges = 0;
    EXPECT_EQ(std::system((std::string(VELMORA_MUSIC_CONTROL) + " playpause >/dev/null 2>&1").c_str()), 0);
    EXPECT_TRUE(iterateUntil([&] { return playerChanges > 0; }, 5.0));
    EXPECT_EQ(source.current().busName, kMpv) << "paused, it is still the one that played last";

    const int before = changes;
    mpv->stop();
    ASSERT_TRUE(iterateUntil([&] { return source.current().music; }, 5.0));
    EXPECT_EQ(changes, before + 1);
}

// Over the real bus, mpv's commands are confirmed by what mpv itself says,
// when its method answers or in its PropertiesChanged, never left to a poll.
TEST_F(MusicSourceIntegrationTest, MpvsCommandsAreConfirmedByItsOwnWord) {
    platform::LinuxRuntime runtime;
    platform::GdbusMediaPlayers players(runtime.mainThread());
    startMpv();
    auto client = std::make_shared<MprisMusicClient>(players, kMpv);
    auto& main = runtime.glibMainThread();
    ASSERT_TRUE(main.runUntil(
        [&] {
            auto snapshot = client->snapshot(true);
            return snapshot.availability == MusicAXSnapshot::Availability::ready && snapshot.trackKey;
        },
        waits::scaled(10.0)));
    MusicAccessibility executor(runtime, client);
    for (const char* command : {"next", "previous", "playpause"}) {
        executor.read();
        ASSERT_TRUE(main.runUntil([&] { return !executor.isConnecting(); }, waits::scaled(5.0)));
        const auto records = executor.commandHistory().size();
        executor.perform(command);
        ASSERT_TRUE(main.runUntil([&] { return executor.commandHistory().size() > records; }, waits::scaled(10.0)))
            << command;
        const Packet& record = executor.commandHistory().back();
        EXPECT_EQ(record.value("verified", false), true) << command << ": " << record.dump();
        const std::string by = record.value("confirmedBy", "");
        EXPECT_TRUE(by == "answer" || by == "signal") << command << ": " << record.dump();
    }
}

}  // namespace
}  // namespace velmora::music

// The audio capture following a media player: the stand-in Music and mpv
// (with Debian's MPRIS plug-in) play different tones on the same sink, and
// the capture hears the source it follows and nothing of the other. Runs
// inside scripts/desktop-session with its sound server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Velmora/audio/music_audio_capture.h"
#include "Velmora/platform/linux/bus/gdbus_workspace.h"
#include "Velmora/platform/music_application.h"
#include "Velmora/platform/linux/media/gdbus_media_players.h"
#include "Velmora/platform/linux/capture/capture_service.h"
#include "Velmora/platform/linux/runtime/glib_runtime.h"
#include "tests/platform/standin_process.h"
#include "tests/support/child_process.h"
#include "tests/support/mpv_player.h"
#include "tests/support/waits.h"

namespace velmora {
namespace {

using platform::Packet;

// Band 15 of the spectrum is centred near 4.9 kHz; the stand-in's first track
// is loudest in the low band and has only drum transients up there.
constexpr int kToneHz = 4900;
constexpr int kToneBand = 15;
const std::string kMpv = "org.mpris.MediaPlayer2.mpv";

// What the capture heard over a few fresh packets.
struct Heard {
    double tone = 0;
    double low = 0;
};

// The mean of the tone's band and of the low band over packets that heard a
// signal.
Heard meanOf(const std::vector<Packet>& packets) {
    Heard heard;
    for (const auto& p : packets) {
        heard.tone += p.at("spectrum").at(kToneBand).get<double>();
        heard.low += p.at("low").get<double>();
    }
    if (!packets.empty()) {
        heard.tone /= static_cast<double>(packets.size());
        heard.low /= static_cast<double>(packets.size());
    }
    return heard;
}

// The packets of `path` (one JSON object a line, the last maybe cut short)
// whose state is "signal".
std::vector<Packet> signalLines(const std::filesystem::path& path) {
    std::vector<Packet> found;
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        Packet p = Packet::parse(line, nullptr, false);
        if (p.is_object() && p.value("state", "") == "signal") found.push_back(std::move(p));
    }
    return found;
}

class PlayerCaptureTest : public ::testing::Test {
protected:
    ~PlayerCaptureTest() override {
        bool stopped = false;
        std::function<platform::Task<>()> stop = [&]() -> platform::Task<> {
            co_await capture->stop();
            stopped = true;
        };
        platform::spawn(runtime.mainThread(), stop());
        runtime.glibMainThread().runUntil([&] { return stopped; }, waits::scaled(10.0));
    }

    void startMpv() {
        const auto tone = folder.path() / "tone.wav";
        platform::writeTone(tone, {"Tone", "Velmora", "Tests", kToneHz, 60});
        mpv.emplace(std::vector<std::filesystem::path>{tone}, std::vector<std::string>{"--loop-file=inf"});
    }

    std::optional<platform::MediaPlayerInfo> listedMpv() {
        for (const auto& player : players.players()) {
            if (player.busName == kMpv && player.pid > 0) return player;
        }
        return std::nullopt;
    }

    void follow(AudioCaptureTarget target) {
        bool done = false;
        std::function<platform::Task<>()> work = [&, target]() -> platform::Task<> {
            co_await capture->follow(target);
            if (!capture->isActive()) co_await capture->start();
            done = true;
        };
        platform::spawn(runtime.mainThread(), work());
        ASSERT_TRUE(runtime.glibMainThread().runUntil([&] { return done; }, waits::scaled(10.0)));
    }

    void bothPlay() {
        startMpv();
        ASSERT_TRUE(waits::waitFor([&] { return listedMpv().has_value(); }, 10.0))
            << "mpv never appeared on the bus";
        ASSERT_TRUE(waits::waitFor(
            [&] { return !workspace->runningApplications("com.apple.Music").empty(); }, 10.0));
    }

    // Waits for a fresh signal, then averages eight packets 0.1 s apart.
    Heard listen() {
        Heard heard;
        const bool signal = waits::waitFor(
            [&] {
                runtime.glibMainThread().runUntil([] { return false; }, 0.05);
                return capture->snapshot().at("state") == "signal";
            },
            10.0);
        EXPECT_TRUE(signal) << capture->snapshot().dump();
        if (!signal) return heard;
        int count = 0;
        for (int i = 0; i < 8; ++i) {
            runtime.glibMainThread().runUntil([] { return false; }, 0.1);
            const Packet p = capture->snapshot();
            if (p.at("state") != "signal") continue;
            heard.tone += p.at("spectrum").at(kToneBand).get<double>();
            heard.low += p.at("low").get<double>();
            ++count;
        }
        EXPECT_GE(count, 6);
        if (count > 0) {
            heard.tone /= count;
            heard.low /= count;
        }
        return heard;
    }

    platform::TemporaryFolder folder;
    platform::LinuxRuntime runtime;
    std::shared_ptr<platform::DbusWorkspace> workspace = std::make_shared<platform::DbusWorkspace>();
    std::shared_ptr<platform::LinuxCaptureService> service = std::make_shared<platform::LinuxCaptureService>(
        workspace, std::vector<std::string>{kMusicBundleIdentifier});
    std::shared_ptr<MusicAudioCapture> capture =
        std::make_shared<MusicAudioCapture>(runtime, service, workspace);
    platform::GdbusMediaPlayers players{runtime.mainThread()};
    std::optional<platform::MpvPlayer> mpv;
};

TEST_F(PlayerCaptureTest, TheCaptureHearsTheSourceItFollowsAndNotTheOtherPlayer) {
    platform::StandInProcess music({"--playing", "--track", "1"});
    startMpv();
    std::optional<platform::MediaPlayerInfo> player;
    ASSERT_TRUE(waits::waitFor([&] { return (player = listedMpv()).has_value(); }, 10.0))
        << "mpv never appeared on the bus";
    ASSERT_TRUE(
        waits::waitFor([&] { return !workspace->runningApplications("com.apple.Music").empty(); }, 10.0));

    // mpv by the pid that owns its name.
    follow({player->busName, player->pid, {player->desktopEntry, player->identity}, player->identity});
    const Heard mpvHeard = listen();
    EXPECT_GT(mpvHeard.tone, 0.05) << "mpv's tone is not in the capture";
    EXPECT_LT(mpvHeard.low, mpvHeard.tone / 5) << "the stand-in's track is in the capture";

    // Music again: its track, without the tone.
    follow({});
    const Heard musicHeard = listen();
    EXPECT_LT(musicHeard.tone, 0.03) << "mpv's tone is in Music's capture";
    EXPECT_GT(musicHeard.low, 5 * musicHeard.tone);

    // mpv by its names, as for a player whose sound does not carry the pid
    // on the bus (here a live process that plays nothing: this one).
    follow({player->busName, static_cast<int>(getpid()), {player->desktopEntry, player->identity}, player->identity});
    const Heard named = listen();
    EXPECT_GT(named.tone, 0.05);
    EXPECT_LT(named.low, named.tone / 5);
}

// The analysis tool as a user runs it, pinned to mpv while the stand-in
// Music plays too: it records mpv's tone and nothing of Music's track.
TEST_F(PlayerCaptureTest, TheLiveToolPinnedToMpvRecordsMpvAndNotMusic) {
    platform::StandInProcess music({"--playing", "--track", "1"});
    bothPlay();
    const auto out = folder.path() / "live.jsonl";
    platform::ChildProcess tool(
        {"/bin/sh", "-c", "exec \"$0\" --live --source mpv > \"$1\"", VELMORA_ANALYZE_PATH, out.string()});
    std::vector<Packet> heard;
    ASSERT_TRUE(waits::waitFor([&] { return (heard = signalLines(out)).size() >= 8; }, 20.0))
        << "the tool heard no signal; it printed " << signalLines(out).size() << " signal lines";
    tool.stop();
    const Heard mpvHeard = meanOf(heard);
    EXPECT_GT(mpvHeard.tone, 0.05) << "mpv's tone is not in the tool's capture";
    EXPECT_LT(mpvHeard.low, mpvHeard.tone / 5) << "the stand-in's track is in the tool's capture";
}

}  // namespace
}  // namespace velmora

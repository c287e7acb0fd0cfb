// velmora-music-control: reads Music once, performs one playback command or
// inspects Music's window, through the application's own MusicAccessibility
// and MusicPresentation, so that a user can check from a terminal that
// Velmora can see and drive Music.

#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Velmora/music/music_accessibility.h"
#include "Velmora/music/system_music_ax_client.h"
#include "Velmora/platform/linux/atspi_accessibility.h"
#include "Velmora/platform/linux/dbus_workspace.h"
#include "Velmora/platform/linux/linux_runtime.h"
#include "Velmora/presentation/music_presentation.h"

namespace {

using velmora::platform::Packet;

constexpr int kNotDone = 1;
constexpr int kUsageError = 2;

constexpr const char* kUsage =
    "Usage: velmora-music-control [--json] status|playpause|next|previous\n"
    "       velmora-music-control nowplaying\n"
    "Reads Music through the accessibility bus (status), presses one of its\n"
    "playback commands and waits until its effect is seen or 3 s have passed,\n"
    "or inspects Music's window once and prints the now-playing packet as JSON\n"
    "(nowplaying: track display, window frame, elements, artwork candidates).\n"
    "\n"
    "  --json      print the music control packet or the command record as JSON\n"
    "  -h, --help  show this help\n"
    "\n"
    "Exit status: 0 when Music could be read (status, nowplaying) or the command\n"
    "was confirmed; 1 when the command was not confirmed, refused or not\n"
    "offered; 2 on bad arguments.\n";

std::string text(const Packet& packet, const char* key, const char* fallback = "") {
    auto it = packet.find(key);
    return it != packet.end() && it->is_string() ? it->get<std::string>() : fallback;
}

void printStatus(const Packet& value) {
    std::cout << "Music: " << text(value, "state") << "\n" << text(value, "description") << "\n";
    if (auto pid = value.find("musicPID"); pid != value.end() && pid->is_number() && pid->get<int>() != 0) {
        std::cout << "pid: " << pid->get<int>() << "\n";
    }
    std::string offered;
    if (auto caps = value.find("capabilities"); caps != value.end() && caps->is_object()) {
        for (const char* command : {"playpause", "next", "previous"}) {
            auto it = caps->find(command);
            if (it != caps->end() && it->is_boolean() && it->get<bool>())
                offered += std::string(" ") + command;
        }
    }
    std::cout << "commands:" << (offered.empty() ? " none" : offered) << "\n";
}

int nowPlaying(velmora::platform::LinuxRuntime& runtime, velmora::platform::Accessibility& accessibility,
               velmora::platform::Workspace& workspace) {
    velmora::presentation::MusicPresentation presentation(runtime, accessibility, workspace);
    bool done = false;
    presentation.onChange = [&] { done = true; };
    presentation.refresh();
    runtime.glibMainThread().runUntil([&] { return done; }, 30.0);
    auto json = velmora::platform::serializePretty(presentation.value());
    if (!json) {
        std::cerr << "velmora-music-control: Music's window holds text that is not valid UTF-8\n";
        return kNotDone;
    }
    std::cout << *json << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bool json = false;
    std::optional<std::string> command;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::cout << kUsage;
            return 0;
        }
        if (arg == "--json") {
            json = true;
        } else if (!command && (arg == "status" || arg == "playpause" || arg == "next" || arg == "previous" ||
                                arg == "nowplaying")) {
            command = std::string(arg);
        } else {
            std::cerr << "velmora-music-control: unexpected argument '" << arg << "'\n" << kUsage;
            return kUsageError;
        }
    }
    if (!command) {
        std::cerr << "velmora-music-control: no command given\n" << kUsage;
        return kUsageError;
    }

    velmora::platform::LinuxRuntime runtime;
    velmora::platform::DbusWorkspace workspace;
    velmora::platform::AtspiAccessibility accessibility;
    if (*command == "nowplaying") return nowPlaying(runtime, accessibility, workspace);
    auto client =
        std::make_shared<velmora::music::SystemMusicAXClient>(accessibility, workspace, runtime.clock());
    velmora::music::MusicAccessibility music(runtime, client);

    // Commands are offered only once a reading has been published.
    bool done = false;
    music.onChange = [&] { done = true; };
    music.read();
    runtime.glibMainThread().runUntil([&] { return done; }, 30.0);
    const Packet first = music.value();
    if (*command == "status") {
        if (json) {
            std::cout << first.dump(2) << "\n";
        } else {
            printStatus(first);
        }
        return 0;
    }

    done = false;
    music.onChange = [&] { done = !music.isConnecting(); };
    music.perform(*command);
    if (!music.isConnecting()) {
        std::cerr << "velmora-music-control: Music does not offer " << *command << " now ("
                  << text(first, "state") << "): " << text(first, "description") << "\n";
        if (json) std::cout << first.dump(2) << "\n";
        return kNotDone;
    }
    runtime.glibMainThread().runUntil([&] { return done; }, 30.0);
    if (music.commandHistory().empty()) {
        std::cerr << "velmora-music-control: the command did not finish\n";
        return kNotDone;
    }
    const Packet& record = music.commandHistory().back();
    bool verified = record.value("verified", false);
    if (json) {
        std::cout << record.dump(2) << "\n";
    } else if (verified) {
        std::cout << *command << ": confirmed (" << text(record, "confirmation") << ") after "
                  << static_cast<long>(record.value("elapsedMs", 0.0)) << " ms\n";
    }
    if (!verified) {
        std::cerr << "velmora-music-control: " << *command << ": " << text(record, "error", "not confirmed")
                  << "\n";
        return kNotDone;
    }
    return 0;
}

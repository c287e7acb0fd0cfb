// velmora-music-control: reads Music once, performs one playback command or
// inspects Music's window, through the application's own MusicAccessibility
// and MusicPresentation, so that a user can check from a terminal that
// Velmora can see and drive Music.

#include <glib.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Velmora/music/music_accessibility.h"
#include "Velmora/music/music_source.h"
#include "Velmora/music/source_music_ax_client.h"
#include "Velmora/music/system_music_ax_client.h"
#include "Velmora/platform/linux/atspi_accessibility.h"
#include "Velmora/platform/linux/dbus_workspace.h"
#include "Velmora/platform/linux/gdbus_media_players.h"
#include "Velmora/platform/linux/linux_capture_service.h"
#include "Velmora/platform/linux/linux_imaging.h"
#include "Velmora/platform/linux/linux_runtime.h"
#include "Velmora/platform/task.h"
#include "Velmora/preferences/app_preferences.h"
#include "Velmora/presentation/music_cover_capture.h"
#include "Velmora/presentation/music_presentation.h"

namespace {

using velmora::platform::Packet;

// These two statuses and the plain 0 are what kUsage promises to scripts, so a change here has to
// be made in that text as well.
constexpr int kNotDone = 1;
constexpr int kUsageError = 2;

constexpr const char* kUsage =
    "Usage: velmora-music-control [--json] [--source NAME] status|playpause|next|previous\n"
    "       velmora-music-control nowplaying [--artwork FILE]\n"
    "       velmora-music-control [--json] players\n"
    "Reads the music source (status), sends it one playback command and waits\n"
    "until its effect is seen or 3 s have passed, or inspects Music's window\n"
    "once and prints the now-playing packet as JSON (nowplaying: track display,\n"
    "window frame, elements, artwork candidates). The source is Music, read\n"
    "through the accessibility bus, or a media player on the session bus (MPRIS).\n"
    "players lists the media players on the session bus (bus name, Identity,\n"
    "playback status, pid) and which source automatic choice follows now.\n"
    "\n"
    "  --source NAME   what to follow, as Velmora's \"musicSource\" setting: absent or\n"
    "                  \"\" chooses as Velmora does (Music while it runs, else the player\n"
    "                  playing or that played last); \"music\" is Music; any other NAME\n"
    "                  the player org.mpris.MediaPlayer2.NAME[.instance...]\n"
    "  --json          print the music control packet, the command record or the\n"
    "                  players as JSON\n"
    "  --artwork FILE  with nowplaying: also capture the artwork thumbnail and\n"
    "                  write it to FILE as a 256 x 256 JPEG\n"
    "  -h, --help      show this help\n"
    "\n"
    "Exit status: 0 when the source could be read (status, nowplaying, players) or the command\n"
    "was confirmed; 1 when the command was not confirmed, refused or not\n"
    "offered, or the artwork could not be captured or written; 2 on bad\n"
    "arguments.\n";

// The type is checked before get, so a field that is absent, null or a number yields the fallback
// instead of an exception. The fallback becomes a std::string and so must not be a null pointer.
std::string text(const Packet& packet, const char* key, const char* fallback = "") {
    auto it = packet.find(key);
    return it != packet.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Takes the name and bus name from source, and the state, description, pid and commands from the
// packet. The caller obtains the two separately, so source is whatever is current when this is
// called.
void printStatus(const Packet& value, const velmora::music::Source& source) {
    std::cout << (source.music ? "Music" : source.identity) << ": " << text(value, "state") << "\n";
    if (source.isRunningPlayer()) std::cout << "player: " << source.busName << "\n";
    std::cout << text(value, "description") << "\n";
    // A pid of 0 counts as unknown and prints no line, just like a missing one.
    if (auto pid = value.find("musicPID"); pid != value.end() && pid->is_number() && pid->get<int>() != 0) {
        std::cout << "pid: " << pid->get<int>() << "\n";
    }
    // Each accepted command brings its own leading space, so playpause and next give "commands:
    // playpause next", and an empty string gives "commands: none".
    std::string offered;
    if (auto caps = value.find("capabilities"); caps != value.end() && caps->is_object()) {
        for (const char* command : {"playpause", "next", "previous"}) {
            auto it = caps->find(command);
            // Only a boolean true counts as offered; a missing or differently typed entry is
            // passed over.
            if (it != caps->end() && it->is_boolean() && it->get<bool>())
                offered += std::string(" ") + command;
        }
    }
    std::cout << "commands:" << (offered.empty() ? " none" : offered) << "\n";
}

// The candidate the page would show: the first one that is an image, else
// the largest.
std::optional<velmora::platform::Rect> bestCandidate(
    const velmora::presentation::MusicPresentation& presentation) {
    // imageIndex in a node is a position in this vector, so the nodes and the rectangles have to
    // come from the same presentation, with no refresh between reading the two.
    const auto& images = presentation.images();
    for (const auto& node : presentation.value().at("nodes")) {
        auto index = node.find("imageIndex");
        if (index == node.end() || !index->is_number_unsigned() || node.value("role", "") != "AXImage")
            continue;
        // An index past the end is not an error: the search goes on with the next node and may end
        // in the choice by area below.
        if (index->get<std::size_t>() < images.size()) return images[index->get<std::size_t>()];
    }
    std::optional<velmora::platform::Rect> best;
    for (const auto& rect : images) {
        // Compares areas, so a 300 x 20 strip (6000) beats a 70 x 70 square (4900). The strict
        // comparison keeps the earlier of two equal ones, and with no images at all best stays
        // empty, which nowPlaying reports.
        if (!best || rect.width() * rect.height() > best->width() * best->height()) best = rect;
    }
    return best;
}

// Bridges the coroutine capture to this synchronous tool: it spawns the capture on the main
// thread, runs that thread's loop here until a result is stored, then decodes the data URI and
// writes the bytes to file. Returns the exit status for main.
int captureArtwork(velmora::platform::LinuxRuntime& runtime,
                   const std::shared_ptr<velmora::platform::DbusWorkspace>& workspace,
                   velmora::platform::Rect rect, const std::string& file) {
    auto service = std::make_shared<velmora::platform::LinuxCaptureService>(
        workspace, std::vector<std::string>{velmora::presentation::MusicCoverCapture::kBundleIdentifier});
    auto cover = std::make_shared<velmora::presentation::MusicCoverCapture>(
        runtime, service, std::make_shared<velmora::platform::LinuxImaging>());
    // The outer optional tells whether the coroutine has finished, the inner one whether it
    // produced an image. Only an inner failure has a lastError to print; an empty outer one gets
    // the message about not finishing.
    std::optional<std::optional<std::string>> result;
    // Captures nothing and takes everything as parameters, because a coroutine copies its
    // parameters into its frame, whereas captures would stay in the lambda object. The copied
    // shared_ptr keeps cover alive while the capture is suspended.
    auto run = [](std::shared_ptr<velmora::presentation::MusicCoverCapture> cover,
                  velmora::platform::Rect rect,
                  std::optional<std::optional<std::string>>* out) -> velmora::platform::Task<> {
        *out = co_await cover->capture(rect);
    };
    velmora::platform::spawn(runtime.mainThread(), run(cover, rect, &result));
    // The loop has to be run from here for work queued on the main thread to proceed. Its return
    // alone is no proof of success, so result is tested next.
    runtime.glibMainThread().runUntil([&] { return result.has_value(); }, 30.0);
    if (!result || !*result) {
        std::cerr << "velmora-music-control: " << (result ? cover->lastError() : "the capture did not finish")
                  << "\n";
        return kNotDone;
    }
    const std::string& uri = **result;
    gsize size = 0;
    // Decoding starts right after the data prefix, since the prefix is not base64 text. GLib
    // allocates the buffer, which is why it is released with g_free below.
    guchar* jpeg = g_base64_decode(
        uri.c_str() + std::string_view(velmora::presentation::MusicCoverCapture::kDataPrefix).size(), &size);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(jpeg), static_cast<std::streamsize>(size));
    // Closed before the stream is tested, because buffered bytes may reach the disk only now. The
    // one test below thus covers a failed open, write and close.
    out.close();
    g_free(jpeg);
    if (!out) {
        std::cerr << "velmora-music-control: cannot write " << file << "\n";
        return kNotDone;
    }
    return 0;
}

// Refreshes a presentation once, prints its packet and, if a file was named, captures the best
// candidate. The JSON goes out before the capture, so a failed capture still leaves the packet on
// standard output while the exit status is 1.
int nowPlaying(velmora::platform::LinuxRuntime& runtime, velmora::platform::Accessibility& accessibility,
               const std::shared_ptr<velmora::platform::DbusWorkspace>& workspace,
               const std::optional<std::string>& artwork) {
    velmora::presentation::MusicPresentation presentation(runtime, accessibility, *workspace);
    bool done = false;
    // Set before refresh, so that a change reported during that call is not missed.
    presentation.onChange = [&] { done = true; };
    presentation.refresh();
    runtime.glibMainThread().runUntil([&] { return done; }, 30.0);
    // Text taken from another program's window may not be valid UTF-8, in which case there is no
    // JSON to print and the command ends here.
    auto json = velmora::platform::serializePretty(presentation.value());
    if (!json) {
        std::cerr << "velmora-music-control: Music's window holds text that is not valid UTF-8\n";
        return kNotDone;
    }
    std::cout << *json << "\n";
    if (!artwork) return 0;
    auto rect = bestCandidate(presentation);
    if (!rect) {
        std::cerr << "velmora-music-control: Music's window shows no artwork thumbnail\n";
        return kNotDone;
    }
    return captureArtwork(runtime, workspace, *rect, *artwork);
}

// The name automatic choice follows, as --source would name it.
std::string sourceName(const velmora::music::Source& source) {
    return source.music ? velmora::music::MusicSource::kMusic
                        : velmora::music::MusicSource::nameOf(source.busName);
}

// Shows the players found and, separately, what automatic choice picks. Having no players is a
// normal answer, so both output forms return 0.
int listPlayers(const velmora::music::MusicSource& source, bool json) {
    const auto players = source.players();
    // What Velmora would follow with the setting left automatic.
    const auto automatic = source.automatic();
    if (json) {
        // Made an array explicitly, so that an empty list prints as [] and not as null.
        Packet list = Packet::array();
        for (const auto& player : players) {
            // The per-player flag is true only for the bus name that automatic choice picked; when
            // Music is picked it is false for every player. The top-level "automatic" holds the
            // choice as a name instead.
            list.push_back({{"busName", player.busName},
                            {"identity", player.identity},
                            {"desktopEntry", player.desktopEntry},
                            {"playbackStatus", player.playbackStatus},
                            {"pid", player.pid},
                            {"automatic", !automatic.music && automatic.busName == player.busName}});
        }
        std::cout << Packet{{"players", list}, {"automatic", sourceName(automatic)}}.dump(2) << "\n";
        return 0;
    }
    for (const auto& player : players) {
        // Empty fields are replaced by "-" or "unknown", so that each line keeps its four
        // tab-separated columns.
        std::cout << player.busName << "\t" << (player.identity.empty() ? "-" : player.identity) << "\t"
                  << (player.playbackStatus.empty() ? "unknown" : player.playbackStatus) << "\tpid "
                  << player.pid << "\n";
    }
    if (players.empty()) std::cout << "no media players on the session bus\n";
    std::cout << "automatic choice: "
              << (automatic.music ? std::string("Music")
                                  : automatic.identity + " (" + automatic.busName + ")")
              << "\n";
    return 0;
}

}  // namespace

// Checks the whole command line before building the runtime and the bus objects, so a usage
// mistake ends early. After that nowplaying and players branch off, and the other commands share
// one first reading.
int main(int argc, char** argv) {
    bool json = false;
    std::optional<std::string> command;
    std::optional<std::string> artwork;
    std::optional<std::string> source;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // Acts as soon as it is met: "--help --bogus" prints the help and returns 0, while
        // "--bogus --help" has already failed with 2.
        if (arg == "-h" || arg == "--help") {
            std::cout << kUsage;
            return 0;
        }
        if (arg == "--json") {
            json = true;
        } else if (arg == "--source" || arg.starts_with("--source=")) {
            if (arg == "--source" && i + 1 >= argc) {
                std::cerr << "velmora-music-control: --source needs a name\n" << kUsage;
                return kUsageError;
            }
            // The two-word form consumes the next argument through ++i, whatever it looks like;
            // the other form skips the 9 characters of "--source=". A repeated option replaces the
            // earlier value.
            source = arg == "--source" ? std::string(argv[++i]) : std::string(arg.substr(9));
            if (!velmora::AppPreferences::isMusicSourceName(*source)) {
                std::cerr << "velmora-music-control: '" << *source << "' names no media player\n" << kUsage;
                return kUsageError;
            }
        } else if (arg == "--artwork" || arg.starts_with("--artwork=")) {
            if (arg == "--artwork" && i + 1 >= argc) {
                std::cerr << "velmora-music-control: --artwork needs a file\n" << kUsage;
                return kUsageError;
            }
            artwork = arg == "--artwork" ? std::string(argv[++i]) : std::string(arg.substr(10));
            // Catches both "--artwork=" with nothing after it and an explicitly empty next
            // argument.
            if (artwork->empty()) {
                std::cerr << "velmora-music-control: --artwork needs a file\n" << kUsage;
                return kUsageError;
            }
        } else if (!command && (arg == "status" || arg == "playpause" || arg == "next" || arg == "previous" ||
                                arg == "nowplaying" || arg == "players")) {
            // Accepted only while no command is set, so in "status next" the second word falls
            // through to the unexpected argument error.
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

    // Combinations are checked after the loop because options may stand before or after the
    // command.
    if (artwork && *command != "nowplaying") {
        std::cerr << "velmora-music-control: --artwork goes with nowplaying only\n" << kUsage;
        return kUsageError;
    }
    if (source && (*command == "nowplaying" || *command == "players")) {
        std::cerr << "velmora-music-control: --source does not go with " << *command << "\n" << kUsage;
        return kUsageError;
    }

    // Declared first and therefore destroyed last, after the objects below that are given it, its
    // main thread or its clock.
    velmora::platform::LinuxRuntime runtime;
    auto workspace = std::make_shared<velmora::platform::DbusWorkspace>();
    velmora::platform::AtspiAccessibility accessibility;
    if (*command == "nowplaying") return nowPlaying(runtime, accessibility, workspace, artwork);
    auto players = std::make_shared<velmora::platform::GdbusMediaPlayers>(runtime.mainThread());
    // Without --source this passes the empty name, which means automatic choice, as kUsage
    // describes.
    velmora::music::MusicSource chosen(players, workspace, source.value_or(""));
    if (*command == "players") return listPlayers(chosen, json);
    auto client = std::make_shared<velmora::music::SourceMusicAXClient>(
        std::make_shared<velmora::music::SystemMusicAXClient>(accessibility, *workspace, runtime.clock()),
        players, chosen.shared());
    velmora::music::MusicAccessibility music(runtime, client);

    // Commands are offered only once a reading has been published.
    bool done = false;
    // Installed before read, so that a reading published during the call still sets done.
    music.onChange = [&] { done = true; };
    music.read();
    runtime.glibMainThread().runUntil([&] { return done; }, 30.0);
    // A copy, so that the refusal message below describes the reading from before the command,
    // even if music.value() changes afterwards.
    const Packet first = music.value();
    if (*command == "status") {
        if (json) {
            std::cout << first.dump(2) << "\n";
        } else {
            printStatus(first, chosen.current());
        }
        return 0;
    }

    done = false;
    // Changes are also published while the command is under way, so done becomes true only with
    // one that finds isConnecting false.
    music.onChange = [&] { done = !music.isConnecting(); };
    music.perform(*command);
    // perform leaves isConnecting true when it has taken the command on. If it is false straight
    // away, the command counts as refused, and the first reading explains why.
    if (!music.isConnecting()) {
        const auto followed = chosen.current();
        std::cerr << "velmora-music-control: " << (followed.music ? std::string("Music") : followed.identity)
                  << " does not offer " << *command << " now (" << text(first, "state")
                  << "): " << text(first, "description") << "\n";
        if (json) std::cout << first.dump(2) << "\n";
        return kNotDone;
    }
    runtime.glibMainThread().runUntil([&] { return done; }, 30.0);
    // The history gets its record when a command ends, so an empty one after the wait means there
    // is no outcome to report.
    if (music.commandHistory().empty()) {
        std::cerr << "velmora-music-control: the command did not finish\n";
        return kNotDone;
    }
    const Packet& record = music.commandHistory().back();
    // A record without the field counts as not confirmed. With --json the record is printed either
    // way, and an unconfirmed command additionally gets its error on standard error and status 1.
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

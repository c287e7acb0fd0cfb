// velmora-music-control: reads the music source once, performs one playback
// command or inspects what it shows, through the application's own
// MusicAccessibility, MusicPresentation and PlayerPresentation, so that a
// user can check from a terminal that Velmora can see and drive its source.

#include <glib.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "Velmora/bridge/state_packets.h"
#include "Velmora/music/music_accessibility.h"
#include "Velmora/music/music_source.h"
#include "Velmora/music/source_music_ax_client.h"
#include "Velmora/music/system_music_ax_client.h"
#include "Velmora/platform/linux/accessibility/atspi_accessibility.h"
#include "Velmora/platform/linux/bus/gdbus_workspace.h"
#include "Velmora/platform/linux/media/gdbus_media_players.h"
#include "Velmora/platform/linux/capture/capture_service.h"
#include "Velmora/platform/linux/imaging/turbojpeg_imaging.h"
#include "Velmora/platform/linux/runtime/glib_runtime.h"
#include "Velmora/platform/linux/imaging/gdk_pixbuf_image_decoder.h"
#include "Velmora/platform/music_application.h"
#include "Velmora/platform/task.h"
#include "Velmora/preferences/app_preferences.h"
#include "Velmora/presentation/artwork_loader.h"
#include "Velmora/presentation/music_cover_capture.h"
#include "Velmora/presentation/music_presentation.h"
#include "Velmora/presentation/player_presentation.h"
#include "tools/usage/usage.h"
#include "linux_words.h"
#include "velmora_followed_source.h"

namespace {

using velmora::platform::Packet;
using velmora::tools::VelmoraChoice;

// Exit status for a command, artwork or output that failed; bad arguments give 2 through
// usageError.
constexpr int kNotDone = 1;
constexpr const char* kProgram = "velmora-music-control";
// Velmora answers from memory; a Velmora that does not answer at once is
// taken as absent.
constexpr double kVelmoraTimeout = 0.5;
// The panel's own limit, so that a slow player is judged here as it is there.
constexpr double kPlayerReadTimeout = velmora::presentation::PlayerPresentation::kReadTimeout;

constexpr const char* kUsage =
    "Usage: velmora-music-control [--json] [--source NAME] status|playpause|next|previous\n"
    "       velmora-music-control [--source NAME] nowplaying [--artwork FILE]\n"
    "       velmora-music-control [--json] players\n"
    "Reads the music source (status: its state, sentence, commands and track),\n"
    "sends it one playback command and waits until its effect is seen or 3 s\n"
    "have passed, or prints once what the panel would show of it as JSON\n"
    "(nowplaying: for Music its window's track display, frame, elements and\n"
    "artwork candidates; for a player its track and artwork address). The\n"
    "source is Music, read through the accessibility bus, or a media player on\n"
    "the session bus (MPRIS). players lists the media players on the session\n"
    "bus (bus name, Identity, playback status, pid) and the source automatic\n"
    "choice follows now.\n"
    "\n"
    "  --source NAME   what to follow, as Velmora's \"musicSource\" setting: absent or\n"
    "                  \"\" follows what a running Velmora follows, and without one\n"
    "                  chooses as Velmora does but with no playback history (Music\n"
    "                  while it runs, else the player playing, else one found paused);\n"
    "                  \"music\" is Music; any other NAME the player\n"
    "                  org.mpris.MediaPlayer2.NAME[.instance...]\n"
    "  --json          print the music control packet with the track, the command\n"
    "                  record or the players as JSON\n"
    "  --artwork FILE  with nowplaying: also take the artwork (Music's thumbnail\n"
    "                  from its window, a player's from its artwork address) and\n"
    "                  write it to FILE as a 256 x 256 JPEG\n"
    "  -h, --help      show this help\n"
    "      --version   print the version and exit\n"
    "\n"
    "Exit status: 0 when the source could be read (status, nowplaying, players) or the command\n"
    "was confirmed; 1 when the command was not confirmed, refused or not\n"
    "offered, or the artwork could not be had or written; 2 on bad\n"
    "arguments.\n";

// Shown by Choice::note when the choice was made in this process, which has not seen which player
// played last.
constexpr const char* kWithoutHistory =
    "chosen here without playback history: start Velmora for the choice it follows";

// Reads a string field without throwing: a missing key or a value of another type gives the
// fallback.
std::string text(const Packet& packet, const char* key, const char* fallback = "") {
    auto it = packet.find(key);
    return it != packet.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// "3:07", "1:02:03".
std::string clockOf(double seconds) {
    // Drops the fraction, so 187.9 s prints as 3:07. From 3600 on the hours come first: 3723 s is
    // 1:02:03.
    const long total = static_cast<long>(seconds);
    char buffer[32];
    if (total >= 3600) {
        std::snprintf(buffer, sizeof buffer, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
    } else {
        std::snprintf(buffer, sizeof buffer, "%ld:%02ld", total / 60, total % 60);
    }
    return buffer;
}

// How the source was come by, when it was chosen automatically.
struct Choice {
    // True when --source was absent or empty. printStatus and main mention where the choice came
    // from just in that case.
    bool automatic = false;
    std::optional<VelmoraChoice> velmora;  // the running Velmora's answer, when it gave one

    // An answer alone is not enough: a Velmora that runs but follows nothing gives an empty name,
    // and the choice is then made here.
    bool fromVelmora() const { return velmora && !velmora->followed.empty(); }
    // The value of "automaticFrom" in the JSON output.
    const char* from() const { return fromVelmora() ? "velmora" : "this tool"; }
    std::string note() const {
        // Three cases: Velmora named a source, Velmora answered but follows none, or there is no
        // usable answer. An explicit setting is quoted in the first case, because the source is
        // then not an automatic choice of Velmora's either.
        if (fromVelmora()) {
            const std::string& setting = velmora->setting;
            return setting.empty() || setting == "automatic"
                       ? std::string("followed by Velmora")
                       : "followed by Velmora, whose \"Player\" setting is \"" + setting + "\"";
        }
        if (velmora) return std::string("Velmora follows no source now; ") + kWithoutHistory;
        return kWithoutHistory;
    }
};

// Prints the packet from statusOf as lines for a person. Lines whose key is absent are left out,
// so a source without a track shows its state, description and commands.
void printStatus(const Packet& value, const velmora::music::Source& source, const Choice& choice) {
    std::cout << (source.music ? "Music" : source.identity) << ": " << text(value, "state") << "\n";
    if (source.isRunningPlayer()) std::cout << "player: " << source.busName << "\n";
    if (choice.automatic) std::cout << "source: " << choice.note() << "\n";
    std::cout << text(value, "description") << "\n";
    // A pid of 0 stands for no process and is not printed.
    if (auto pid = value.find("musicPID"); pid != value.end() && pid->is_number() && pid->get<int>() != 0) {
        std::cout << "pid: " << pid->get<int>() << "\n";
    }
    for (const char* key : {"title", "artist", "album"}) {
        if (value.contains(key)) std::cout << key << ": " << text(value, key) << "\n";
    }
    if (value.contains("trackKey")) std::cout << "track key: " << text(value, "trackKey") << "\n";
    // Main adds these two keys only from a player's reading, and each only when the player gave
    // it.
    for (const auto& [key, label] : {std::pair{"lengthSeconds", "length"}, std::pair{"positionSeconds", "position"}}) {
        if (auto it = value.find(key); it != value.end() && it->is_number())
            std::cout << label << ": " << clockOf(it->get<double>()) << "\n";
    }
    // Each command is added with a space in front, which gives "commands: playpause next"; an
    // empty list prints as " none".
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

// Runs a blocking read off the main thread (the media players answer there
// only while it turns) and waits for it; the end is posted, so that the
// waiting main loop wakes for it.
template <class Work>
auto offMain(velmora::platform::LinuxRuntime& runtime, Work work) {
    // A plain bool is enough: the posted function sets it on the main loop's thread, the same
    // thread that tests it. The worker itself writes nothing but result.
    bool done = false;
    // Made before the worker starts, so the return type of work needs a default constructor. It is
    // read after the join, when the worker can no longer write to it.
    decltype(work()) result{};
    std::thread worker([&] {
        result = work();
        runtime.mainThread().post([&] { done = true; });
    });
    // Running out of the 30 s does not abandon the work: the join below still waits for it to end,
    // since the worker uses this function's locals.
    runtime.glibMainThread().runUntil([&] { return done; }, 30.0);
    worker.join();
    // The posted end must run while `done` is still here.
    runtime.glibMainThread().runUntil([&] { return done; }, 30.0);
    return result;
}

// One reading of a player: what the panel is given of it and its length and
// position.
struct PlayerReading {
    // The packet PlayerPresentation makes, with the track and a "state" that is "ready" when the
    // player answered.
    Packet presentation;
    std::string artUrl;
    // In microseconds; main divides by 1e6 before clockOf sees it. Empty when the player did not
    // answer or gave no length.
    std::optional<std::int64_t> lengthMicros;
    std::optional<std::int64_t> positionMicros;
};

// Looks the player up in the current list and reads it by bus name. The work captures its
// arguments by reference, which holds because offMain joins the worker before it returns.
PlayerReading readPlayer(velmora::platform::LinuxRuntime& runtime, velmora::platform::MediaPlayers& players,
                         const velmora::music::Source& source) {
    return offMain(runtime, [&] {
        std::optional<velmora::platform::MediaPlayerInfo> player;
        // Starts as notOwned, so a player that has left the list since it was chosen goes to
        // packetOf with no info and this status, and no read is tried.
        velmora::platform::MediaPlayerReading reading{velmora::platform::MediaPlayerStatus::notOwned, {}};
        for (const auto& listed : players.players()) {
            if (listed.busName != source.busName) continue;
            player = listed;
            reading = players.read(source.busName, kPlayerReadTimeout);
        }
        PlayerReading out;
        out.presentation = velmora::presentation::PlayerPresentation::packetOf(player, reading, &out.artUrl);
        // The state is used only after a successful read; otherwise length and position stay empty
        // and status prints no such lines.
        if (reading.status == velmora::platform::MediaPlayerStatus::ok) {
            out.lengthMicros = reading.state.metadata.lengthMicros;
            out.positionMicros = reading.state.positionMicros;
        }
        return out;
    });
}

// Music's window, inspected once as the capsule does.
Packet inspectMusic(velmora::platform::LinuxRuntime& runtime,
                    velmora::presentation::MusicPresentation& presentation) {
    bool done = false;
    // Set before refresh, so that a change reported during that call is not missed.
    presentation.onChange = [&] { done = true; };
    presentation.refresh();
    runtime.glibMainThread().runUntil([&] { return done; }, 30.0);
    // The handler refers to the local done, which ends with this function, while the presentation
    // lives on in the caller.
    presentation.onChange = nullptr;
    // After 30 s without a change this is whatever the presentation holds at that moment.
    return presentation.value();
}

// The music packet as Velmora publishes it to its page, without the
// artwork: the control packet with the track the presentation read.
Packet statusOf(const Packet& control, const Packet& presentation) {
    // Goes through the same musicValue as the page's packet, so the two cannot drift apart. The
    // launch and cover fields get neutral values, because this tool neither launches Music nor
    // holds a cover.
    Packet music = velmora::musicValue({.launchingMusic = false,
                                         .launchError = {},
                                         .control = control,
                                         .presentation = presentation,
                                         .coverTrackKey = {},
                                         .coverURI = {},
                                         .coverBusy = false,
                                         .artworkDetail = {}});
    // These hold the nested window reading and the cover's state; the rest of the packet stays as
    // musicValue made it.
    for (const char* key :
         {"presentation", "artwork", "artworkTrackKey", "artworkSource", "artworkBusy", "artworkDetail"}) {
        music.erase(key);
    }
    return music;
}

bool writeFile(const std::string& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closed before the test, because buffered bytes may reach the disk only now and a full disk
    // would show up here. A failed open leaves the stream in error too, so the one check covers
    // opening, writing and closing.
    out.close();
    if (!out) std::cerr << "velmora-music-control: cannot write " << file << "\n";
    return static_cast<bool>(out);
}

// The JPEG a "data:image/jpeg;base64," address carries.
std::string jpegOf(const std::string& uri, std::string_view prefix) {
    gsize size = 0;
    // Skips the prefix by its length without comparing it, so the caller must pass an address that
    // begins with it. GLib allocates the result, hence g_free once the bytes are copied.
    guchar* jpeg = g_base64_decode(uri.c_str() + prefix.size(), &size);
    // Built with the decoded size, since a JPEG contains zero bytes that would end a C string
    // early.
    std::string bytes(reinterpret_cast<const char*>(jpeg), size);
    g_free(jpeg);
    return bytes;
}

// The candidate the page would show: the first one that is an image, else
// the largest.
std::optional<velmora::platform::Rect> bestCandidate(
    const velmora::presentation::MusicPresentation& presentation) {
    // The nodes' imageIndex values are positions in this list.
    const auto& images = presentation.images();
    for (const auto& node : presentation.value().at("nodes")) {
        auto index = node.find("imageIndex");
        // Compares with the AX name because the presentation's own packet is read here;
        // inLinuxWords translates just the copy that is printed.
        if (index == node.end() || !index->is_number_unsigned() || node.value("role", "") != "AXImage")
            continue;
        // An index past the end is passed over and the search goes on with the next node.
        if (index->get<std::size_t>() < images.size()) return images[index->get<std::size_t>()];
    }
    std::optional<velmora::platform::Rect> best;
    for (const auto& rect : images) {
        // Compares areas: 60 x 60 (3600) beats 100 x 20 (2000). Of equal areas the first stays,
        // and with no images the result is empty.
        if (!best || rect.width() * rect.height() > best->width() * best->height()) best = rect;
    }
    return best;
}

// Captures the given rectangle of Music's window and writes the JPEG to the file. It returns an
// exit status, which musicNowPlaying passes on as its own.
int captureArtwork(velmora::platform::LinuxRuntime& runtime,
                   const std::shared_ptr<velmora::platform::DbusWorkspace>& workspace,
                   velmora::platform::Rect rect, const std::string& file) {
    auto service = std::make_shared<velmora::platform::LinuxCaptureService>(
        workspace, std::vector<std::string>{velmora::kMusicBundleIdentifier});
    auto cover = std::make_shared<velmora::presentation::MusicCoverCapture>(
        runtime, service, std::make_shared<velmora::platform::LinuxImaging>());
    // The outer optional says whether the capture has finished, the inner one whether it gave an
    // image. The wait below looks at the outer one, so a failed capture ends it at once.
    std::optional<std::optional<std::string>> result;
    // Captures nothing and takes what it needs as parameters: a coroutine copies its parameters
    // into its frame, whereas captures would stay in the lambda object.
    auto run = [](std::shared_ptr<velmora::presentation::MusicCoverCapture> cover,
                  velmora::platform::Rect rect,
                  std::optional<std::optional<std::string>>* out) -> velmora::platform::Task<> {
        *out = co_await cover->capture(rect);
    };
    velmora::platform::spawn(runtime.mainThread(), run(cover, rect, &result));
    runtime.glibMainThread().runUntil([&] { return result.has_value(); }, 30.0);
    // Tells a capture that ran out of time from one that finished without an image; in the second
    // case the reason comes from the cover.
    if (!result || !*result) {
        std::cerr << "velmora-music-control: " << (result ? cover->lastError() : "the capture did not finish")
                  << "\n";
        return kNotDone;
    }
    return writeFile(file, jpegOf(**result, velmora::presentation::MusicCoverCapture::kDataPrefix)) ? 0
                                                                                                   : kNotDone;
}

// Returns an exit status: 0 once printed, kNotDone when the packet cannot be serialized. Nothing
// goes to stdout in that case.
int printPacket(const Packet& packet) {
    auto json = velmora::platform::serializePretty(packet);
    if (!json) {
        std::cerr << "velmora-music-control: the source's text is not valid UTF-8\n";
        return kNotDone;
    }
    std::cout << *json << "\n";
    return 0;
}

// Prints the packet before it tries the artwork, so the JSON is on stdout even when the capture
// then fails and the status is 1.
int musicNowPlaying(velmora::platform::LinuxRuntime& runtime, velmora::platform::Accessibility& accessibility,
                    const std::shared_ptr<velmora::platform::DbusWorkspace>& workspace,
                    const std::optional<std::string>& artwork) {
    velmora::presentation::MusicPresentation presentation(runtime, accessibility, *workspace);
    inspectMusic(runtime, presentation);
    if (printPacket(velmora::tools::inLinuxWords(presentation.value())) != 0) return kNotDone;
    if (!artwork) return 0;
    // Chosen from the same inspection that was just printed, not from a second look at the window.
    auto rect = bestCandidate(presentation);
    if (!rect) {
        std::cerr << "velmora-music-control: Music's window shows no artwork thumbnail\n";
        return kNotDone;
    }
    return captureArtwork(runtime, workspace, *rect, *artwork);
}

// A player's track and artwork address as the panel is given them, and its
// artwork read from that address as the panel reads it.
int playerNowPlaying(velmora::platform::LinuxRuntime& runtime, velmora::platform::MediaPlayers& players,
                     const velmora::music::Source& source, const std::optional<std::string>& artwork) {
    const PlayerReading reading = readPlayer(runtime, players, source);
    if (printPacket(velmora::tools::inLinuxWords(reading.presentation)) != 0) return kNotDone;
    if (!artwork) return 0;
    // A player that gave no answer has no artwork address to read, so this stops before the loader
    // and names the real reason.
    if (text(reading.presentation, "state") != "ready") {
        std::cerr << "velmora-music-control: " << source.identity << " does not answer, so it shows no artwork\n";
        return kNotDone;
    }
    velmora::presentation::ArtworkLoader loader(runtime, std::make_shared<velmora::platform::PixbufImageDecoder>(),
                                                std::make_shared<velmora::platform::LinuxImaging>());
    // Reads the address from the same reading that was printed, so the file belongs to the track
    // shown.
    const auto loaded = loader.read(reading.artUrl);
    if (!loaded.uri) {
        std::cerr << "velmora-music-control: " << loaded.error << "\n";
        return kNotDone;
    }
    return writeFile(*artwork, jpegOf(*loaded.uri, velmora::presentation::ArtworkLoader::kDataPrefix)) ? 0
                                                                                                      : kNotDone;
}

// The name a source goes by, as --source would name it.
std::string sourceName(const velmora::music::Source& source) {
    return source.music ? velmora::music::MusicSource::kMusic
                        : velmora::music::MusicSource::nameOf(source.busName);
}

// Lists the players and marks the one followed. Main calls it with an empty preference, or with
// the name Velmora gave, never with one from --source.
int listPlayers(const velmora::music::MusicSource& source, const Choice& choice, bool json) {
    const auto players = source.players();
    // What Velmora follows, or what automatic choice would follow here.
    const auto automatic = choice.fromVelmora() ? source.current() : source.automatic();
    // When Velmora named a source, main has made that name the preference, so it is repeated as
    // given; otherwise the name is derived from the choice made here.
    const std::string name = choice.fromVelmora() ? source.preference() : sourceName(automatic);
    if (json) {
        Packet list = Packet::array();
        for (const auto& player : players) {
            // The "automatic" flag is false for each player when the choice is Music or a player
            // that is not running.
            list.push_back({{"busName", player.busName},
                            {"identity", player.identity},
                            {"desktopEntry", player.desktopEntry},
                            {"playbackStatus", player.playbackStatus},
                            {"pid", player.pid},
                            {"automatic", automatic.isRunningPlayer() && automatic.busName == player.busName}});
        }
        // The top-level "automatic" is a name in the form --source takes, unlike the flag of the
        // same key in each player's entry.
        std::cout << Packet{{"players", list}, {"automatic", name}, {"automaticFrom", choice.from()}}.dump(2)
                  << "\n";
        return 0;
    }
    for (const auto& player : players) {
        std::cout << player.busName << "\t" << (player.identity.empty() ? "-" : player.identity) << "\t"
                  << (player.playbackStatus.empty() ? "unknown" : player.playbackStatus) << "\tpid "
                  << player.pid << "\n";
    }
    // Printed on the list's side of the output; the automatic choice still follows, as it may be
    // Music.
    if (players.empty()) std::cout << "no media players on the session bus\n";
    // Three forms: Music, a player without a bus name, which is not running, and a running player
    // with its bus name.
    std::cout << "automatic choice: "
              << (automatic.music               ? std::string("Music")
                  : automatic.busName.empty() ? automatic.identity + " (not running)"
                                              : automatic.identity + " (" + automatic.busName + ")")
              << " (" << choice.note() << ")\n";
    return 0;
}

// Ignores case, so "Music" and "MUSIC" match. The length is tested first because a string_view
// need not end in a zero and the comparison reads five characters.
bool isMusicName(std::string_view name) {
    return name.size() == 5 && g_ascii_strncasecmp(name.data(), velmora::music::MusicSource::kMusic, 5) == 0;
}

int usageError(const std::string& message) { return velmora::tools::usageError(kProgram, message); }

}  // namespace

// Works in stages: parse and check the arguments, settle which source to follow, then build the
// runtime and the clients and run the command. Bad arguments therefore end with status 2 before
// any bus is touched.
int main(int argc, char** argv) {
    bool json = false;
    std::optional<std::string> command;
    std::optional<std::string> artwork;
    std::optional<std::string> source;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::cout << kUsage;
            return 0;
        }
        if (arg == "--version") {
            velmora::tools::printVersion(kProgram);
            return 0;
        }
        if (arg == "--json") {
            json = true;
        } else if (arg == "--source" || arg.starts_with("--source=")) {
            if (arg == "--source" && i + 1 >= argc) {
                return usageError("--source needs a name");
            }
            // The 9 is the length of "--source="; the separate form takes the next argument and
            // moves the index past it.
            source = arg == "--source" ? std::string(argv[++i]) : std::string(arg.substr(9));
            if (!velmora::AppPreferences::isMusicSourceName(*source)) {
                return usageError("'" + *source + "' names no media player");
            }
        } else if (arg == "--artwork" || arg.starts_with("--artwork=")) {
            if (arg == "--artwork" && i + 1 >= argc) return usageError("--artwork needs a file");
            // The 10 is the length of "--artwork=".
            artwork = arg == "--artwork" ? std::string(argv[++i]) : std::string(arg.substr(10));
            // Catches "--artwork=" as well as an empty separate argument.
            if (artwork->empty()) return usageError("--artwork needs a file");
        } else if (!command && (arg == "status" || arg == "playpause" || arg == "next" || arg == "previous" ||
                                arg == "nowplaying" || arg == "players")) {
            // Reached for the first command word only: in "status next" the second word falls to
            // the last branch and is reported as unexpected.
            command = std::string(arg);
        } else {
            // A lone "-" is reported as an argument, not as an option.
            const bool option = arg.size() > 1 && arg[0] == '-';
            return usageError((option ? "unknown option '" : "unexpected argument '") + std::string(arg) + "'");
        }
    }
    if (!command) return usageError("no command given");

    if (artwork && *command != "nowplaying") return usageError("--artwork goes with nowplaying only");
    // The listing covers the players on the bus and the automatic choice, so there is no single
    // source to name.
    if (source && *command == "players") return usageError("--source does not go with players");

    // Only the running Velmora has watched the players play and pause; its
    // choice is the one a user sees.
    Choice choice{.automatic = source.value_or("").empty(), .velmora = std::nullopt};
    // Stays empty, which makes MusicSource choose by itself, unless --source or Velmora's answer
    // fills it.
    std::string preference = source.value_or("");
    if (choice.automatic) {
        // Asked just for an automatic choice, so an explicit --source does not wait for the
        // answer.
        choice.velmora = velmora::tools::askVelmora(kVelmoraTimeout);
        if (choice.fromVelmora()) {
            const std::string& followed = choice.velmora->followed;
            if (isMusicName(followed)) {
                // Uses the constant's spelling, whatever the case of the name in the answer.
                preference = velmora::music::MusicSource::kMusic;
            } else if (velmora::AppPreferences::isMusicSourceName(followed)) {
                preference = followed;
            } else {
                // The answer holds a name that cannot serve as a preference. Dropping it makes
                // fromVelmora false, so the output does not claim Velmora's choice for a source
                // picked here.
                choice.velmora.reset();
            }
        }
    }

    // Declared before the objects that use its main thread and clock, and so destroyed after them.
    velmora::platform::LinuxRuntime runtime;
    auto workspace = std::make_shared<velmora::platform::DbusWorkspace>();
    velmora::platform::AtspiAccessibility accessibility;
    auto players = std::make_shared<velmora::platform::GdbusMediaPlayers>(runtime.mainThread());
    velmora::music::MusicSource chosen(players, workspace, preference);
    // Returns before the music client is built, since the listing needs the players and the choice
    // alone.
    if (*command == "players") return listPlayers(chosen, choice, json);
    if (*command == "nowplaying") {
        // Resolves the preference to a concrete source, which decides between inspecting Music's
        // window and reading a player.
        const auto followed = chosen.current();
        if (followed.music) return musicNowPlaying(runtime, accessibility, workspace, artwork);
        return playerNowPlaying(runtime, *players, followed, artwork);
    }
    // One client for both kinds of source: it is given the reader for Music's window, the players
    // and the shared choice, so MusicAccessibility below is used the same way for either.
    auto client = std::make_shared<velmora::music::SourceMusicAXClient>(
        std::make_shared<velmora::music::SystemMusicAXClient>(accessibility, *workspace, runtime.clock()),
        players, chosen.shared());
    velmora::music::MusicAccessibility music(runtime, client);

    // Commands are offered only once a reading has been published.
    bool done = false;
    // Set before read, so that a result published during the call still ends the wait.
    music.onChange = [&] { done = true; };
    music.read();
    runtime.glibMainThread().runUntil([&] { return done; }, 30.0);
    // A copy of the first reading. The status is built from it, and a refused command is explained
    // with its state and description.
    Packet first = music.value();
    if (choice.automatic) first["automaticFrom"] = choice.from();
    if (*command == "status") {
        const auto followed = chosen.current();
        Packet status;
        // The track comes from a second reading that depends on the source: a running player is
        // read over the bus, Music's window is inspected if access is authorized, and otherwise an
        // empty presentation leaves the status without a track.
        if (followed.isRunningPlayer()) {
            const PlayerReading reading = readPlayer(runtime, *players, followed);
            status = statusOf(first, reading.presentation);
            // From microseconds to seconds: 187000000 becomes 187.0, which printStatus shows as
            // 3:07.
            if (reading.lengthMicros) status["lengthSeconds"] = *reading.lengthMicros / 1e6;
            if (reading.positionMicros) status["positionSeconds"] = *reading.positionMicros / 1e6;
        } else if (followed.music && first.value("authorized", false)) {
            velmora::presentation::MusicPresentation presentation(runtime, accessibility, *workspace);
            status = statusOf(first, inspectMusic(runtime, presentation));
        } else {
            status = statusOf(first, Packet::object());
        }
        if (json) return printPacket(status);
        printStatus(status, followed, choice);
        return 0;
    }

    // Still true from the first reading; without the reset the wait below would end before the
    // command had any effect.
    done = false;
    // Changes published while the command is under way do not end the wait; done turns true at the
    // first one that finds isConnecting false.
    music.onChange = [&] { done = !music.isConnecting(); };
    music.perform(*command);
    // A command that was taken up leaves isConnecting true right after perform, so false here
    // means it was refused and there is no effect to wait for.
    if (!music.isConnecting()) {
        const auto followed = chosen.current();
        std::cerr << "velmora-music-control: " << (followed.music ? std::string("Music") : followed.identity)
                  << " does not offer " << *command << " now (" << text(first, "state")
                  << "): " << text(first, "description") << "\n";
        // The explanation goes to stderr and the packet to stdout, so a script still gets valid
        // JSON along with status 1.
        if (json) std::cout << first.dump(2) << "\n";
        return kNotDone;
    }
    runtime.glibMainThread().runUntil([&] { return done; }, 30.0);
    // This process sends one command, so an empty history after the wait means that it left no
    // record in time.
    if (music.commandHistory().empty()) {
        std::cerr << "velmora-music-control: the command did not finish\n";
        return kNotDone;
    }
    Packet record = music.commandHistory().back();
    if (choice.automatic) record["automaticFrom"] = choice.from();
    // A record without the field counts as not confirmed.
    bool verified = record.value("verified", false);
    // The record is printed as JSON whether or not the command was confirmed; the exit status
    // below tells the two apart.
    if (json) {
        std::cout << record.dump(2) << "\n";
    } else if (verified) {
        std::cout << *command << ": confirmed (" << text(record, "confirmation") << ") after "
                  << static_cast<long>(record.value("elapsedMs", 0.0)) << " ms\n";
    }
    // Reached in JSON mode too, so the reason appears on stderr beside the record, with "not
    // confirmed" when the record has no error text.
    if (!verified) {
        std::cerr << "velmora-music-control: " << *command << ": " << text(record, "error", "not confirmed")
                  << "\n";
        return kNotDone;
    }
    return 0;
}

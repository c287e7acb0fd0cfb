// The stand-in for the music application that Velmora serves: a small GTK
// player with the application id "com.apple.Music", playing through
// PulseAudio and readable over AT-SPI like the real one.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "Velmora/platform/music_application.h"
#include "library.h"
#include "music_app.h"
#include "tools/usage/usage.h"

using velmora::standin::MusicApp;
using velmora::standin::Options;
using velmora::standin::Track;

namespace {

// The identifier Velmora looks for: the stand-in is found as Music is.
constexpr const char* kApplicationId = velmora::kMusicBundleIdentifier;
// What its help and its errors call it: the command one types.
constexpr const char* kProgram = "velmora-music";

// What the command line yields. It lives in main() for the whole run, because the activate handler
// reads `options` from it only once the application is running.
struct Parsed {
    Options options;
    std::vector<std::string> files;
    bool listTracks = false;
};

// Returns the exit status when the program is done after parsing: 0 after
// --version, kUsageError (after saying why) when the command line cannot be
// used.
std::optional<int> parse(int& argc, char**& argv, Parsed& out) {
    // GLib writes through pointers to these, so the flags must be gboolean, which is an int, and
    // not bool. An option that is not given leaves its initial value standing.
    gboolean version = FALSE;
    gboolean playing = FALSE, paused = FALSE, noAudio = FALSE, inert = FALSE, playDisabled = FALSE;
    gboolean noPrevious = FALSE, minimized = FALSE, secondWindow = FALSE, list = FALSE;
    gint track = 1;
    gdouble position = 0;
    // Both are allocated by the parser when given and stay null otherwise; they are freed at the
    // end of this function, after their contents have been copied.
    gchar* controls = nullptr;
    gchar** files = nullptr;
    const GOptionEntry entries[] = {
        {"playing", 0, 0, G_OPTION_ARG_NONE, &playing, "Start playing", nullptr},
        {"paused", 0, 0, G_OPTION_ARG_NONE, &paused, "Start paused (the default)", nullptr},
        {"track", 0, 0, G_OPTION_ARG_INT, &track, "Start at track N of the library (from 1)", "N"},
        {"position", 0, 0, G_OPTION_ARG_DOUBLE, &position, "Start SECONDS into that track", "SECONDS"},
        {"no-audio", 0, 0, G_OPTION_ARG_NONE, &noAudio, "Do not connect to the sound server", nullptr},
        {"inert-commands", 0, 0, G_OPTION_ARG_NONE, &inert,
         "Playback commands (menu, buttons, list, slider) do nothing, so none is ever confirmed", nullptr},
        {"play-disabled", 0, 0, G_OPTION_ARG_NONE, &playDisabled, "Disable the Play/Pause item and button",
         nullptr},
        {"no-previous-item", 0, 0, G_OPTION_ARG_NONE, &noPrevious, "Leave the \"Previous Track\" item out",
         nullptr},
        {"controls-title", 0, 0, G_OPTION_ARG_STRING, &controls,
         "Title of the playback menu instead of \"Controls\" (as in a localised Music)", "TITLE"},
        {"minimized", 0, 0, G_OPTION_ARG_NONE, &minimized,
         "Start with the window minimised (needs a window manager)", nullptr},
        {"second-window", 0, 0, G_OPTION_ARG_NONE, &secondWindow, "Also open the Mini Player window",
         nullptr},
        {"list-tracks", 0, 0, G_OPTION_ARG_NONE, &list,
         "Print the library (number, title, artist, album, seconds; tab-separated) and exit", nullptr},
        {"version", 0, 0, G_OPTION_ARG_NONE, &version, "Print the version and exit", nullptr},
        {G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &files, nullptr, "[FILE…]"},
        {},
    };
    GOptionContext* context = g_option_context_new(nullptr);
    g_option_context_set_summary(
        context,
        "A stand-in for the Music application, for Velmora's development and tests.\n"
        "Without FILEs it plays its built-in library of six synthesised tracks; with\n"
        "FILEs (any format libsndfile reads) the library is those files.\n"
        "A second start presents the running instance's window.");
    g_option_context_add_main_entries(context, entries, nullptr);
    // FALSE keeps GTK from opening the display while parsing, so --help, --version and
    // --list-tracks also work where there is none.
    g_option_context_add_group(context, gtk_get_option_group(FALSE));
    GError* error = nullptr;
    const bool ok = g_option_context_parse(context, &argc, &argv, &error);
    g_option_context_free(context);
    if (!ok) {
        // Copied out first, as the message belongs to the error freed on the next line.
        const std::string message = error->message;
        g_error_free(error);
        return velmora::tools::usageError(kProgram, message);
    }
    if (version) {
        velmora::tools::printVersion(kProgram);
        return 0;
    }
    // Giving neither option leaves `playing` false, which is the paused default.
    if (playing && paused) return velmora::tools::usageError(kProgram, "--playing and --paused exclude each other");
    if (position < 0) return velmora::tools::usageError(kProgram, "--position must not be negative");
    Options& o = out.options;
    o.playing = playing;
    // Only copied here: the upper bound depends on how many files can be read, so main() checks
    // the range after loading the library.
    o.track = track;
    o.position = position;
    o.audio = !noAudio;
    o.inertCommands = inert;
    o.playDisabled = playDisabled;
    o.previousItem = !noPrevious;
    // Without the option, the default title in Options stays in force.
    if (controls) o.controlsTitle = controls;
    o.minimized = minimized;
    o.secondWindow = secondWindow;
    out.listTracks = list;
    // The array ends with a null pointer and is itself null when no file was named, so both are
    // tested.
    for (gchar** f = files; f && *f; ++f) out.files.emplace_back(*f);
    g_free(controls);
    g_strfreev(files);
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    // The help names the command; from then on, the program name is the
    // AT-SPI application name, by which Velmora finds Music.
    g_set_prgname(kProgram);
    Parsed parsed;
    // Tests whether a status is present, not its value: the 0 returned after --version ends the
    // program as well, and only an empty optional lets it go on.
    if (const auto status = parse(argc, argv, parsed)) return *status;
    g_set_prgname(kApplicationId);
    g_set_application_name("Music");

    std::vector<Track> library;
    if (parsed.files.empty()) {
        library = velmora::standin::builtinLibrary();
    } else {
        // An unreadable file is reported and skipped, so track numbers count only what was loaded:
        // given a good, a broken and a good file, --track 2 means the third one. The program gives
        // up only when nothing could be read.
        for (const auto& file : parsed.files) {
            std::string error;
            if (auto track = velmora::standin::loadAudioFile(file, error)) {
                library.push_back(std::move(*track));
            } else {
                std::fprintf(stderr, "%s: cannot read %s\n", kProgram, error.c_str());
            }
        }
        if (library.empty()) {
            std::fprintf(stderr, "%s: none of the files could be read\n", kProgram);
            return 1;
        }
    }
    // The library has at least one track here, so the range is never empty. With the six built-in
    // tracks, 0 and 7 are both refused. This comes before the listing, so a bad --track fails even
    // together with --list-tracks.
    if (parsed.options.track < 1 || parsed.options.track > static_cast<int>(library.size())) {
        return velmora::tools::usageError(kProgram, "--track must be between 1 and " + std::to_string(library.size()));
    }
    if (parsed.listTracks) {
        // Numbers start at 1 to match what --track accepts.
        for (std::size_t i = 0; i < library.size(); ++i) {
            const Track& t = library[i];
            std::printf("%zu\t%s\t%s\t%s\t%.3f\n", i + 1, t.title.c_str(), t.artist.c_str(), t.album.c_str(),
                        t.duration);
        }
        return 0;
    }

    GtkApplication* application = gtk_application_new(kApplicationId, G_APPLICATION_DEFAULT_FLAGS);
    // Stays null until the first activation. The handler gets a single data pointer, so `start`
    // bundles pointers to locals of main(), which remain valid because g_application_run() returns
    // before they go out of scope.
    std::unique_ptr<MusicApp> music;
    struct Start {
        GtkApplication* application;
        Parsed* parsed;
        std::vector<Track>* library;
        std::unique_ptr<MusicApp>* music;
    } start{application, &parsed, &library, &music};
    g_signal_connect(application, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                         auto* s = static_cast<Start*>(data);
                         // Activation comes once at startup and again each time a second start is
                         // forwarded to this instance. Only the first builds the player, moving
                         // the library into the call, so `library` must not be read after that;
                         // later ones just call activate() on the existing player. In the second
                         // process the handler does not run, and `music` stays null there.
                         if (!*s->music) {
                             *s->music = std::make_unique<MusicApp>(s->application, s->parsed->options,
                                                                    std::move(*s->library));
                         }
                         (*s->music)->activate();
                     }),
                     &start);
    // Our options are parsed already; GApplication sees only the program name.
    char* bare[] = {argv[0], nullptr};
    const int status = g_application_run(G_APPLICATION(application), 1, bare);
    // The player was given the application pointer, so it is destroyed while main() still holds
    // its reference to the application.
    music.reset();
    g_object_unref(application);
    return status;
}

#include "Velmora/platform/linux/storage/xdg_autostart.h"

#include <glib.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>

#include "Velmora/platform/linux/runtime/glib_ownership.h"

namespace velmora::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kGroup = "Desktop Entry";

// One argument of an Exec line, quoted as the desktop-entry rules ask: inside
// double quotes '"', '`', '$' and '\' take a backslash, and every backslash
// is then escaped once more for the file's string syntax.
std::optional<std::string> quotedArgument(const std::string& argument) {
    if (!g_utf8_validate(argument.data(), static_cast<gssize>(argument.size()), nullptr)) return std::nullopt;
    std::string quoted = "\"";
    for (char c : argument) {
        auto byte = static_cast<unsigned char>(c);
        // A newline would end the Exec line and let the rest of the path
        // become lines of its own.
        if (byte < 0x20 || byte == 0x7f) return std::nullopt;
        if (c == '\\') {
            quoted += "\\\\\\\\";
        } else if (c == '"' || c == '`' || c == '$') {
            quoted += "\\\\";
            quoted += c;
        } else if (c == '%') {
            // "%%" would be right, but GLib looks the program up before it
            // expands field codes, finds no such file and skips the entry.
            return std::nullopt;
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

struct KeyFileDeleter {
    void operator()(GKeyFile* file) const { g_key_file_free(file); }
};

bool readFile(const fs::path& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    text = buffer.str();
    return true;
}

}  // namespace

XdgAutostart::XdgAutostart(fs::path configHome, fs::path executable, bool installed)
    : configHome_(std::move(configHome)), executable_(std::move(executable)), installed_(installed) {}

std::optional<std::string> XdgAutostart::entryFor(const fs::path& executable) {
    if (!executable.is_absolute()) return std::nullopt;
    auto exec = quotedArgument(executable.string());
    if (!exec) return std::nullopt;
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Velmora\n"
           "Comment=Audio-reactive companion for the music you play\n"
           "Exec=" +
           *exec +
           "\n"
           "Icon=velmora\n"
           "StartupNotify=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

std::optional<fs::path> XdgAutostart::programOf(const std::string& entry) {
    std::unique_ptr<GKeyFile, KeyFileDeleter> file(g_key_file_new());
    if (!g_key_file_load_from_data(file.get(), entry.data(), entry.size(), G_KEY_FILE_NONE, nullptr)) {
        return std::nullopt;
    }
    // Both mean the session skips the entry: it starts nothing.
    if (g_key_file_get_boolean(file.get(), kGroup, "Hidden", nullptr)) return std::nullopt;
    // An entry without the key (or with a value that is no boolean) is started.
    glib::ErrorHolder unreadable;
    gboolean autostart =
        g_key_file_get_boolean(file.get(), kGroup, "X-GNOME-Autostart-enabled", unreadable.out());
    if (!unreadable && !autostart) return std::nullopt;
    gchar* exec = g_key_file_get_string(file.get(), kGroup, "Exec", nullptr);
    if (!exec) return std::nullopt;
    gint argc = 0;
    gchar** argv = nullptr;
    gboolean parsed = g_shell_parse_argv(exec, &argc, &argv, nullptr);
    g_free(exec);
    if (!parsed) return std::nullopt;
    std::string program = argv[0];
    g_strfreev(argv);
    // "%%" is the field code of a literal '%'.
    std::string literal;
    for (std::size_t i = 0; i < program.size(); ++i) {
        literal += program[i];
        if (program[i] == '%' && i + 1 < program.size() && program[i + 1] == '%') ++i;
    }
    return fs::path(literal);
}

bool XdgAutostart::enabled() const {
    std::string text;
    if (!readFile(file(), text)) return false;
    auto program = programOf(text);
    if (!program || !program->is_absolute()) return false;
    if (*program == executable_) return true;
    std::error_code error;
    return fs::equivalent(*program, executable_, error);
}

bool XdgAutostart::setEnabled(bool enabled, std::string& failure) {
    std::error_code error;
    const fs::path path = file();
    if (!enabled) {
        fs::remove(path, error);
        if (error) failure = "Could not remove " + path.string() + ": " + error.message() + ".";
        return !error;
    }
    if (!installed_) {
        failure = "This Velmora runs from a build tree (" + executable_.parent_path().string() +
                  "), which is never started at login. Install Velmora and turn this on there.";
        return false;
    }
    auto entry = entryFor(executable_);
    if (!entry) {
        failure =
            "The path of Velmora (" + executable_.string() + ") cannot be written into a desktop entry.";
        return false;
    }
    fs::create_directories(path.parent_path(), error);
    if (error) {
        failure = "Could not create " + path.parent_path().string() + ": " + error.message() + ".";
        return false;
    }
    glib::ErrorHolder writeError;
    if (!g_file_set_contents_full(
            path.c_str(), entry->data(), static_cast<gssize>(entry->size()),
            static_cast<GFileSetContentsFlags>(G_FILE_SET_CONTENTS_CONSISTENT | G_FILE_SET_CONTENTS_DURABLE),
            0644, writeError.out())) {
        failure = "Could not write " + path.string() + ": " + writeError.message() + ".";
        return false;
    }
    return true;
}

}  // namespace velmora::platform

// velmora-settings: the application's settings window on its own, against
// the real settings store, so that it can be tried without the application.

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "Velmora/settings/settings_controller.h"
#include "Velmora/platform/linux/bus/gdbus_workspace.h"
#include "Velmora/platform/linux/desktop/gdk_screens.h"
#include "Velmora/platform/linux/settings/gtk_settings_toolkit.h"
#include "Velmora/platform/linux/runtime/glib_runtime.h"
#include "Velmora/platform/linux/storage/xdg_defaults.h"
#include "Velmora/platform/linux/storage/xdg_dirs.h"
#include "Velmora/platform/packet.h"
#include "tools/usage/usage.h"

namespace {

constexpr const char* kProgram = "velmora-settings";

constexpr const char* kUsage =
    "Usage: velmora-settings [--suite NAME]\n"
    "Opens Velmora's settings window on the settings in $XDG_CONFIG_HOME/Velmora\n"
    "(normally ~/.config/Velmora). After every change it prints the preferences\n"
    "the page would receive as one JSON line; closing the window saves and exits.\n"
    "\n"
    "  --suite NAME  use the named settings suite instead of the standard one\n"
    "                (com.tallowmere.velmora.validation is the self-test's)\n"
    "  -h, --help    show this help\n"
    "  --version     print the version and exit\n";

int usageError(const std::string& message) { return velmora::tools::usageError(kProgram, message); }

// A packet that cannot be serialized prints nothing; the flush after each line lets a reader on a
// pipe follow changes as they happen.
void printLine(const nlohmann::json& packet) {
    if (auto line = velmora::platform::serializeSorted(packet)) {
        std::cout << *line << std::endl;
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::string> suite;
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        if (argument == "-h" || argument == "--help") {
            std::cout << kUsage;
            return 0;
        }
        if (argument == "--version") {
            velmora::tools::printVersion(kProgram);
            return 0;
        }
        if (argument == "--suite") {
            if (i + 1 >= argc) return usageError("--suite needs a name");
            suite = argv[++i];
        } else if (argument.rfind("--suite=", 0) == 0) {
            // 8 is the length of "--suite=", so "--suite=demo" leaves "demo".
            suite = std::string(argument.substr(8));
        } else {
            const bool option = argument.size() > 1 && argument[0] == '-';
            return usageError((option ? "unknown option '" : "unexpected argument '") + std::string(argument) + "'");
        }
    }
    // Comes after the argument loop, so help and version work without a display, and GTK's own
    // options are refused as unknown. The check variant returns false where gtk_init would end the
    // process.
    if (!gtk_init_check(&argc, &argv)) {
        std::cerr << "velmora-settings: cannot open the display (is DISPLAY set?)\n";
        return 1;
    }

    velmora::platform::LinuxRuntime runtime;
    auto writer = runtime.makeQueue("velmora.defaults", velmora::platform::QualityOfService::utility);
    auto folder = velmora::platform::defaultsFolder();
    // Without --suite the standard store is opened. Both kinds get the same folder and the same
    // writer queue.
    std::shared_ptr<velmora::platform::XdgDefaults> store =
        suite ? velmora::platform::XdgDefaults::suite(*suite, folder, writer)
              : velmora::platform::XdgDefaults::standard(folder, writer);
    // A name the store rejects counts as a wrong command line, so it exits with the usage status
    // rather than 1.
    if (!store) return usageError("\"" + *suite + "\" cannot name a settings suite");

    auto preferences = std::make_shared<velmora::AppPreferences>(store);
    velmora::platform::GtkSettingsToolkit toolkit;
    auto screens = std::make_shared<velmora::platform::GdkScreens>();
    auto workspace = std::make_shared<velmora::platform::DbusWorkspace>();
    // Declared after the objects it is given, so it is destroyed before them.
    velmora::SettingsController controller(preferences, toolkit, screens, workspace);
    // Reads the preferences at the moment of the call, so each line shows the whole current state,
    // not just the setting that changed.
    controller.changed = [&] { printLine(preferences->value()); };
    // No player is connected here; the request is only printed as a line of its own.
    controller.connectMusic = [] { printLine({{"action", "connectMusic"}}); };

    // Hiding the window ends the main loop, which lets main go on to the save below. The unary
    // plus turns the captureless lambda into the plain function pointer G_CALLBACK casts, so the
    // runtime travels as user data.
    g_signal_connect(velmora::platform::gtkWidget(controller.window()), "hide",
                     G_CALLBACK(+[](GtkWidget*, gpointer loop) {
                         static_cast<velmora::platform::LinuxRuntime*>(loop)->quit();
                     }),
                     &runtime);
    // GLib runs these callbacks from the main loop, not inside a signal handler, so quitting there
    // is allowed and Ctrl-C saves just as closing the window does. Keeping the source leaves the
    // handler installed for a repeated signal.
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        g_unix_signal_add(
            signal,
            +[](gpointer loop) -> gboolean {
                static_cast<velmora::platform::LinuxRuntime*>(loop)->quit();
                return G_SOURCE_CONTINUE;
            },
            &runtime);
    }

    // A save fails on the store's queue, after the change that caused it.
    g_timeout_add_seconds(
        1,
        +[](gpointer shown) -> gboolean {
            // Asking once a second brings such a failure to the window on the main loop's thread,
            // where GTK calls belong.
            static_cast<velmora::SettingsController*>(shown)->showProblem();
            return G_SOURCE_CONTINUE;
        },
        &controller);

    // Opened only after the callbacks are connected, so that no change or hide goes unnoticed.
    controller.open();
    runtime.run();

    // The final save comes before the status is read, so the exit code reflects it: 1 when the
    // settings did not reach the disk, with the reasons on standard error.
    for (const auto& line : preferences->saveForQuit()) std::cerr << "velmora-settings: " << line << "\n";
    return store->status().persisted ? 0 : 1;
}

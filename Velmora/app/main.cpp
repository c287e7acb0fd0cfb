// velmora: the application. Reads its options itself; GTK only ever sees the
// program name.

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "Velmora/app/app_delegate.h"
#include "Velmora/app/preferences_domain.h"
#include "Velmora/music/followed_source_bus.h"
#include "Velmora/music/music_source.h"
#include "Velmora/music/source_music_ax_client.h"
#include "Velmora/music/system_music_ax_client.h"
#include "Velmora/platform/linux/status/gtk_alert_dialogs.h"
#include "Velmora/platform/linux/status/appindicator_status_bar.h"
#include "Velmora/platform/linux/accessibility/atspi_accessibility.h"
#include "Velmora/platform/linux/bus/gdbus_workspace.h"
#include "Velmora/platform/linux/desktop/gdk_display_backend.h"
#include "Velmora/platform/linux/media/gdbus_followed_source.h"
#include "Velmora/platform/linux/media/gdbus_media_players.h"
#include "Velmora/platform/linux/desktop/gdk_pointer.h"
#include "Velmora/platform/linux/desktop/gdk_screens.h"
#include "Velmora/platform/linux/desktop/gtk_capsule_window.h"
#include "Velmora/platform/linux/desktop/gtk_application.h"
#include "Velmora/platform/linux/settings/gtk_settings_toolkit.h"
#include "Velmora/platform/linux/capture/capture_service.h"
#include "Velmora/platform/linux/imaging/turbojpeg_imaging.h"
#include "Velmora/platform/linux/runtime/glib_runtime.h"
#include "Velmora/platform/linux/imaging/gdk_pixbuf_image_decoder.h"
#include "Velmora/platform/linux/web/gtk_web_clipping_container.h"
#include "Velmora/platform/linux/web/webkit_view.h"
#include "Velmora/platform/music_application.h"
#include "Velmora/platform/linux/storage/xdg_autostart.h"
#include "Velmora/platform/linux/storage/xdg_defaults.h"
#include "Velmora/platform/linux/storage/xdg_dirs.h"
#include "Velmora/server/descriptor_limit.h"

namespace {

using namespace velmora;

// Differs from the 1 returned when the display or the settings cannot be opened, so a script can
// tell a mistyped option from a run that could not start.
constexpr int kUsageError = 2;
constexpr const char* kApplicationId = "com.tallowmere.velmora";

std::filesystem::path supportFolder() {
    const char* data = std::getenv("XDG_DATA_HOME");
    // Only an absolute path counts. With XDG_DATA_HOME=data the folder comes from HOME instead, so
    // it does not depend on the directory velmora was started in.
    if (data && *data == '/') return std::filesystem::path(data) / "Velmora";
    const char* home = std::getenv("HOME");
    // An unset or empty HOME gives /.local/share/Velmora rather than a relative path.
    return std::filesystem::path(home && *home ? home : "/") / ".local" / "share" / "Velmora";
}

// How long an unattended run waits for the page. VELMORA_READY_DEADLINE (in
// seconds) shortens it for the tests of a page that never comes; anything
// but a positive number keeps the standard wait.
double readyDeadline() {
    constexpr double standard = 60.0;
    const char* text = std::getenv("VELMORA_READY_DEADLINE");
    if (!text || !*text) return standard;
    char* end = nullptr;
    const double seconds = std::strtod(text, &end);
    // The whole text must parse as a number: "5" gives 5 s, while "5s" stops at the letter and
    // gives 60. "0", "-1", "nan" and "90" give 60 too, so the variable can shorten the wait but
    // never lengthen it.
    return *end == '\0' && seconds > 0 && seconds <= standard ? seconds : standard;
}

}  // namespace

int main(int argc, char** argv) {
    raiseDescriptorLimit();
    auto commandLine = CommandLine::fromMain(argc, argv);
    // Help and version are answered before the arguments are judged and before a display is
    // opened. Both therefore work without a desktop session, and "--help" still prints the help
    // next to an unknown option.
    if (commandLine.help()) {
        std::cout << CommandLine::kUsage;
        return 0;
    }
    if (commandLine.version()) {
        // The version is read from the layout around the running executable, the same way as the
        // one handed to the parts further down.
        const auto self = platform::ResourceLayout::forExecutable(platform::ResourceLayout::currentExecutable());
        std::cout << "velmora " << self.releaseVersion() << "\n";
        return 0;
    }
    if (auto problem = commandLine.usageProblem()) {
        std::cerr << "velmora: " << *problem << "\nTry 'velmora --help' for more information.\n";
        return kUsageError;
    }
    if (auto notice = commandLine.webRootNotice()) std::cerr << "velmora: " << *notice << "\n";
    // Done before the display and the web view exist, because a child process gets its environment
    // when it starts and later changes do not reach it.
    platform::prepareWebProcessEnvironment();
    int gtkArgc = 1;
    // An array of its own with a closing null, as an argv needs; main's argv is left as it was.
    char* gtkArgvStorage[] = {argv[0], nullptr};
    char** gtkArgv = gtkArgvStorage;
    if (auto refused = platform::openDisplay(gtkArgc, gtkArgv)) {
        std::cerr << "velmora: " << *refused << "\n";
        return 1;
    }

    const auto executable = platform::ResourceLayout::currentExecutable();
    const auto layout = platform::ResourceLayout::forExecutable(executable);
    // The locals from here on must stay in place until run() has returned: the factories among the
    // parts capture several of them by reference, and are called later than the lines that define
    // them.
    platform::GtkDesktopApplication application(kApplicationId, layout, commandLine.runsAlone());
    platform::LinuxRuntime runtime;
    platform::AlertDialogs alerts;
    auto workspace = std::make_shared<platform::DbusWorkspace>();
    auto writer = runtime.makeQueue("velmora.defaults", platform::QualityOfService::utility);
    auto preferences = PreferencesDomain::open(
        commandLine,
        [&writer](const std::optional<std::string>& suite) -> std::shared_ptr<platform::UserDefaults> {
            // PreferencesDomain decides which store is opened: a suite name leads to that suite,
            // no name to the standard settings. Both use the same folder and the same writer
            // queue.
            if (suite) return platform::XdgDefaults::suite(*suite, platform::defaultsFolder(), writer);
            return platform::XdgDefaults::standard(platform::defaultsFolder(), writer);
        });
    if (!preferences) {
        std::cerr << "velmora: the settings cannot be opened\n";
        return 1;
    }
    // One service stands behind the audio capture, the cover capture and the access check, so all
    // three deal with the same object.
    auto captureService = std::make_shared<platform::LinuxCaptureService>(
        workspace, std::vector<std::string>{kMusicBundleIdentifier});
    auto capture = std::make_shared<MusicAudioCapture>(runtime, captureService, workspace);
    platform::AtspiAccessibility accessibility;
    auto mediaPlayers = std::make_shared<platform::GdbusMediaPlayers>(runtime.mainThread());
    // The order of these objects follows from what each one takes: the source needs the players
    // and the stored choice, the client needs the source's shared(), and the metadata needs the
    // client.
    auto source = std::make_shared<music::MusicSource>(mediaPlayers, workspace, preferences->musicSource());
    auto client = std::make_shared<music::SourceMusicAXClient>(
        std::make_shared<music::SystemMusicAXClient>(accessibility, *workspace, runtime.clock()),
        mediaPlayers, source->shared());
    auto metadata = std::make_shared<music::MusicAccessibility>(runtime, client);
    auto presentation = std::make_shared<presentation::MusicPresentation>(runtime, accessibility, *workspace);
    auto cover = std::make_shared<presentation::MusicCoverCapture>(
        runtime, captureService, std::make_shared<platform::LinuxImaging>());
    platform::GdkPointer pointer(runtime.clock());
    platform::GdkScreens screens;
    // The settings controller takes its screens through a shared pointer, so it gets an instance
    // of its own; the panel is handed the local one above.
    auto settingsScreens = std::make_shared<platform::GdkScreens>();
    platform::GtkSettingsToolkit toolkit;

    // These values go in by position, so they must keep the order of AppParts's members. The
    // remaining parts are set by name after the braces.
    AppParts parts{
        runtime,
        application,
        alerts,
        workspace,
        preferences,
        capture,
        metadata,
        presentation,
        cover,
        [captureService] { return captureService->preflightScreenCaptureAccess(); },
        [&application]() -> std::shared_ptr<platform::WebView> {
            std::string failure;
            std::shared_ptr<platform::WebView> web =
                platform::WebKitView::create(application.webExtensionsFolder(), failure);
            if (!web) {
                std::cerr << "velmora: " << failure << "\n";
                // Without a web view the process ends right here. std::exit does not unwind the
                // stack, so main's locals are not destroyed and run() never returns.
                std::exit(1);
            }
            return web;
        },
        [&](std::shared_ptr<CompanionWebView> web, platform::UserDefaults& defaults) {
            return std::make_unique<FloatingPanelController>(
                PanelDesktop{runtime, application, screens, pointer, *workspace},
                std::make_unique<platform::GtkCapsuleWindow>(pointer),
                std::make_shared<platform::WebClippingContainer>(), std::move(web), defaults);
        },
        [&](std::shared_ptr<AppPreferences> shared) {
            // A self-test never registers anything with the session.
            std::shared_ptr<platform::LoginItem> loginItem;
            if (!commandLine.selfTest()) {
                loginItem = std::make_shared<platform::XdgAutostart>(platform::xdgConfigHome(), executable,
                                                                     layout.installed);
            }
            // In a self-test loginItem is still null at this point, so the controller has to
            // accept a null one.
            auto settings = std::make_unique<SettingsController>(std::move(shared), toolkit, settingsScreens,
                                                                 workspace, std::move(loginItem));
            settings->loginItemRefused = [&alerts](const std::string& reason) {
                alerts.runModal({"Velmora cannot start at login.", reason, {"OK"}});
            };
            return settings;
        },
        supportFolder(),
        application.resourceFolder() / "Web",
        executable.parent_path().string(),
        layout.releaseVersion(),
        static_cast<int>(::getpid()),
        std::make_shared<platform::LinuxImaging>(),
    };
    parts.statusBar =
        std::make_shared<platform::AppIndicatorStatusBar>(application.resourceFolder() / "icons");
    parts.readyDeadline = readyDeadline();
    parts.source = source;
    // Only the instance that owns the application's name answers for it.
    if (!commandLine.runsAlone()) {
        // When this part stays empty, MusicSession::announceSource returns early and publishes
        // nothing.
        parts.followedSource = std::make_shared<platform::GdbusFollowedSource>(
            music::followed_source_bus::kObjectPath, music::followed_source_bus::kInterface);
    }
    // The session presents a player other than Music only when this part is set. The artwork
    // loader next to it lets a player's cover come from its artwork address instead of from the
    // screen.
    parts.playerPresentation = std::make_shared<presentation::PlayerPresentation>(runtime, *mediaPlayers);
    parts.artworkLoader = std::make_shared<presentation::ArtworkLoader>(
        runtime, std::make_shared<platform::PixbufImageDecoder>(), std::make_shared<platform::LinuxImaging>());
    // The parts are moved, but the shared pointers copied into them keep their own share in main,
    // so source and mediaPlayers remain valid here.
    auto delegate = std::make_shared<AppDelegate>(std::move(parts), commandLine);
    application.setDelegate(delegate);
    const int status = application.run();
    // A failure reported by the application itself wins. Only when run() gives 0 does the
    // delegate's own result count, so 0 from run() and 1 from the delegate end the process with 1.
    return status != 0 ? status : delegate->exitStatus();
}

#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "Velmora/audio/music_audio_capture.h"
#include "Velmora/music/music_accessibility.h"
#include "Velmora/music/music_source.h"
#include "Velmora/panel/floating_panel_controller.h"
#include "Velmora/platform/alert.h"
#include "Velmora/platform/application.h"
#include "Velmora/platform/followed_source.h"
#include "Velmora/platform/imaging.h"
#include "Velmora/platform/status_item.h"
#include "Velmora/platform/workspace.h"
#include "Velmora/preferences/app_preferences.h"
#include "Velmora/presentation/artwork_loader.h"
#include "Velmora/presentation/music_cover_capture.h"
#include "Velmora/presentation/music_presentation.h"
#include "Velmora/presentation/player_presentation.h"
#include "Velmora/settings/settings_controller.h"

namespace velmora {

// The desktop services and long-lived objects the shell is built from. The
// window-system objects are made at launch by the factories.
struct AppParts {
    platform::Runtime& runtime;
    platform::Application& application;
    platform::Alerts& alerts;
    std::shared_ptr<platform::Workspace> workspace;
    std::shared_ptr<AppPreferences> preferences;
    std::shared_ptr<MusicAudioCapture> capture;
    std::shared_ptr<music::MusicAccessibility> metadata;
    std::shared_ptr<presentation::MusicPresentation> presentation;
    std::shared_ptr<presentation::MusicCoverCapture> coverCapture;
    std::function<bool()> screenCaptureAccess;
    std::function<std::shared_ptr<platform::WebView>()> makeWebView;
    std::function<std::unique_ptr<FloatingPanelController>(std::shared_ptr<CompanionWebView>,
                                                           platform::UserDefaults&)>
        makeController;
    std::function<std::unique_ptr<SettingsController>(std::shared_ptr<AppPreferences>)> makeSettings;
    std::filesystem::path support;  // where the reports go
    std::filesystem::path bundledWebRoot;
    std::string bundlePath;
    std::string version = "development";
    int pid = 0;
    // Encodes the UI snapshot; without it no picture is written.
    std::shared_ptr<platform::Imaging> imaging;
    // Where the status item goes; none: the application runs without one.
    std::shared_ptr<platform::StatusBar> statusBar = {};
    // How long a self-test or live check waits for the page to say "ready"
    // before it ends the run as failed.
    double readyDeadline = 60.0;
    // Whose music is followed; none: Music's, always. `metadata` reads
    // through a client that follows it.
    std::shared_ptr<music::MusicSource> source = {};
    // Now playing while a media player is the source, and the reader of its
    // artwork address for the page's artwork request; without them the
    // presentation and the artwork are Music's whatever the source.
    std::shared_ptr<presentation::PlayerPresentation> playerPresentation = {};
    std::shared_ptr<presentation::ArtworkLoader> artworkLoader = {};
    // Where the tools learn the source followed; none: they choose alone.
    std::shared_ptr<platform::FollowedSource> followedSource = {};
};

// The application's one way through its life, never back: running; then
// quitting once a quit began (nothing new starts, a capture still stopping
// may finish); then shut down (every part stopped, nothing happens any more).
enum class Phase { running, quitting, shutDown };

}  // namespace velmora

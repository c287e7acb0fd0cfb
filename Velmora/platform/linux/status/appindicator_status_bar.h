#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "Velmora/platform/status_item.h"

typedef struct _GtkAccelGroup GtkAccelGroup;

namespace velmora::platform {

// The status area through Ayatana AppIndicator: a StatusNotifierItem on the
// session bus with its menu exported over com.canonical.dbusmenu (or GTK's
// tray icon where no StatusNotifierWatcher runs). Our symbols are SVG files
// named "velmora-" + symbol in `iconFolder` (the resource folder's
// "icons"). GTK must be initialised; main thread only.
class AppIndicatorStatusBar final : public StatusBar {
public:
    explicit AppIndicatorStatusBar(std::filesystem::path iconFolder, std::string identifier = "velmora");

    std::unique_ptr<StatusItem> makeStatusItem() override;
    std::shared_ptr<Menu> makeMenu() override;
    void setMainMenu(std::shared_ptr<Menu> menu) override;

    // The accelerators of the main menu, which every top-level window of ours
    // carries once a main menu is set, so that Ctrl takes Command's place there.
    static GtkAccelGroup* mainMenuAccelerators();

private:
    std::filesystem::path iconFolder_;
    std::string identifier_;
    int made_ = 0;
    std::shared_ptr<Menu> mainMenu_;
};

}  // namespace velmora::platform

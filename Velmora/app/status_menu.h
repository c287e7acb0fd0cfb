#pragma once

#include <memory>
#include <string>

#include "Velmora/platform/packet.h"
#include "Velmora/platform/status_item.h"

namespace velmora {

// What the status menu shows of the shell and what its items ask of it:
// the panel, the settings window, the visual's pause and the quit. Main
// thread only.
class StatusShellTarget {
public:
    virtual ~StatusShellTarget() = default;

    virtual bool panelVisible() const = 0;
    virtual bool panelExpanded() const = 0;
    // The visual stands still: paused by the user, or by the system's reduced
    // motion unless the user overrode it.
    virtual bool effectivePause() const = 0;

    virtual void showPanel() = 0;
    virtual void hidePanel() = 0;
    virtual void setExpanded(bool expanded) = 0;
    virtual void resetCapsulePosition() = 0;
    virtual void openSettings() = 0;
    virtual void toggleVisualPause() = 0;
    virtual void quit() = 0;
};

// What the status menu shows of the music session and what its items ask of
// it: the capture, Music's connection and its playback. Main thread only.
class StatusMusicTarget {
public:
    virtual ~StatusMusicTarget() = default;

    virtual bool captureActive() const = 0;
    // A capture start or stop is under way.
    virtual bool commandBusy() const = 0;
    virtual bool musicConnecting() const = 0;
    // Music control's last packet, with its "capabilities".
    virtual const platform::Packet& musicControlValue() const = 0;

    virtual void connectMusic() = 0;
    virtual void startCapture() = 0;
    virtual void stopCapture() = 0;
    virtual void performMusic(const std::string& command) = 0;
};

// Both sides in one object, as a test's recording target answers them.
class StatusMenuTarget : public StatusShellTarget, public StatusMusicTarget {};

// The status item with its menu, and the same menu as the main menu whose
// key equivalents (Ctrl+H, Ctrl+comma, Ctrl+Q) work in our windows. Titles,
// enabled states and the check mark change only in updateMenu(); the menus
// never enable an item by themselves. Main thread only.
class StatusMenu {
public:
    enum Tag : int {
        kNoState = 0,
        kPanelVisibility = 1,
        kExpandCollapse = 2,
        kStartCapture = 3,
        kStopCapture = 4,
        kVisualPause = 5,
        kPlayback = 6,
    };
    static constexpr const char* kDescription = "Velmora — Music controls";
    static constexpr const char* kSymbol = "waveform";

    StatusMenu(platform::StatusBar& bar, StatusShellTarget& shell, StatusMusicTarget& music);
    StatusMenu(platform::StatusBar& bar, StatusMenuTarget& target) : StatusMenu(bar, target, target) {}
    ~StatusMenu();
    StatusMenu(const StatusMenu&) = delete;
    StatusMenu& operator=(const StatusMenu&) = delete;

    // Makes the status item and both menus once, then updates them.
    void buildMenu();
    void updateMenu();
    // Takes the item out of the status area (idempotent).
    void remove();

    platform::StatusItem* statusItem() const { return statusItem_.get(); }
    platform::Menu* menu() const { return menu_.get(); }
    platform::Menu* mainMenu() const { return mainMenu_.get(); }

private:
    void fill(platform::Menu& menu);
    void update(platform::Menu& menu);
    void togglePanel();
    void expandPanel();
    void openSettings();
    void menuMusic(platform::MenuItem& chosen);

    platform::StatusBar& bar_;
    StatusShellTarget& shell_;
    StatusMusicTarget& music_;
    std::unique_ptr<platform::StatusItem> statusItem_;
    std::shared_ptr<platform::Menu> menu_;
    std::shared_ptr<platform::Menu> mainMenu_;
    // The status bar may keep the main menu longer than this object lives:
    // the items' actions hold this weakly and do nothing once it is gone.
    std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace velmora

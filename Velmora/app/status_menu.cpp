/*
 * Fills two menus with the same entries, one hung on the status item and one set as the main menu,
 * and keeps both in step with the shell and the music session. Choices flow out through the item
 * actions to the two targets; state flows back only when updateMenu() is called, which reads the
 * targets afresh and finds the items to change by tag. buildMenu() has to come first, since
 * updates do nothing until the status item has its menu.
 */
#include "Velmora/app/status_menu.h"

#include <utility>

namespace velmora {

using platform::ControlState;
using platform::Menu;
using platform::MenuItem;
using platform::Packet;

StatusMenu::StatusMenu(platform::StatusBar& bar, StatusShellTarget& shell, StatusMusicTarget& music)
    : bar_(bar), shell_(shell), music_(music) {}

// The members go after this body, life_ among them, so actions left in a main menu that the bar
// still holds find the weak pointer expired.
StatusMenu::~StatusMenu() {
    remove();
}

void StatusMenu::buildMenu() {
    // The status item doubles as the built flag: a second call returns here without even an
    // update.
    if (statusItem_) return;
    statusItem_ = bar_.makeStatusItem();
    statusItem_->setImage(kSymbol, kDescription);
    statusItem_->setToolTip(kDescription);
    menu_ = bar_.makeMenu();
    fill(*menu_);
    statusItem_->setMenu(menu_);
    mainMenu_ = bar_.makeMenu();
    fill(*mainMenu_);
    bar_.setMainMenu(mainMenu_);
    // Has to follow setMenu(), because updateMenu() reaches the first menu through the status
    // item.
    updateMenu();
}

void StatusMenu::fill(Menu& menu) {
    // Each action runs on the item's menu, which the status bar may outlive us in.
    auto action = [life = std::weak_ptr<int>(life_), this](void (StatusMenu::*operation)()) {
        // The raw `this` is touched only after the lock succeeds.
        return [life, this, operation](MenuItem&) {
            if (life.lock()) (this->*operation)();
        };
    };
    auto call = [life = std::weak_ptr<int>(life_)](auto operation) {
        return [life, operation](MenuItem& chosen) {
            if (life.lock()) operation(chosen);
        };
    };
    // The lambdas below bind to the targets themselves, so both targets must live as long as this
    // object does.
    StatusShellTarget& t = shell_;
    StatusMusicTarget& m = music_;
    menu.addItem({"Hide Capsule", action(&StatusMenu::togglePanel), "h", kPanelVisibility, nullptr});
    menu.addItem({"Expand / Collapse", action(&StatusMenu::expandPanel), "", kExpandCollapse, nullptr});
    menu.addItem({"Reset Capsule Position", call([&t](MenuItem&) { t.resetCapsulePosition(); }), "", kNoState,
                  nullptr});
    menu.addItem({"Settings…", action(&StatusMenu::openSettings), ",", kNoState, nullptr});
    menu.addSeparator();
    menu.addItem({"Check Music Access…", call([&m](MenuItem&) { m.connectMusic(); }), "", kNoState, nullptr});
    menu.addItem(
        {"Start Music Capture", call([&m](MenuItem&) { m.startCapture(); }), "", kStartCapture, nullptr});
    menu.addItem({"Stop Capture", call([&m](MenuItem&) { m.stopCapture(); }), "", kStopCapture, nullptr});
    menu.addItem(
        {"Pause visual", call([&t](MenuItem&) { t.toggleVisualPause(); }), "", kVisualPause, nullptr, true});
    menu.addSeparator();
    auto music = call([this](MenuItem& chosen) { menuMusic(chosen); });
    // The last string serves twice: update() looks it up among the capabilities, and menuMusic()
    // sends it as the command.
    menu.addItem({"Previous Track", music, "", kPlayback, "previous"});
    menu.addItem({"Play / Pause Music", music, "", kPlayback, "playpause"});
    menu.addItem({"Next Track", music, "", kPlayback, "next"});
    menu.addSeparator();
    menu.addItem({"Quit Velmora", call([&t](MenuItem&) { t.quit(); }), "q", kNoState, nullptr});
}

void StatusMenu::updateMenu() {
    if (!statusItem_ || !statusItem_->menu()) return;
    update(*statusItem_->menu());
    if (mainMenu_) update(*mainMenu_);
}

void StatusMenu::update(Menu& menu) {
    const bool busy = music_.commandBusy();
    const bool active = music_.captureActive();
    const bool connecting = music_.musicConnecting();
    const Packet& music = music_.musicControlValue();
    // Points into the session's own packet and is used only within this call; it stays null when
    // the packet or its capabilities are not objects, which disables playback.
    const Packet* capabilities = nullptr;
    if (music.is_object()) {
        auto found = music.find("capabilities");
        if (found != music.end() && found->is_object()) capabilities = &*found;
    }
    for (std::size_t i = 0; i < menu.numberOfItems(); ++i) {
        MenuItem& item = menu.itemAt(i);
        if (item.isSeparator()) continue;
        switch (item.tag()) {
            case kPanelVisibility:
                item.setTitle(shell_.panelVisible() ? "Hide Capsule" : "Show Capsule");
                break;
            case kStartCapture:
                // With no capture and no command running, Start is enabled and Stop is not; while
                // busy, both are disabled.
                item.setEnabled(!active && !busy);
                break;
            case kStopCapture:
                item.setEnabled(active && !busy);
                break;
            case kVisualPause:
                item.setState(shell_.effectivePause() ? ControlState::on : ControlState::off);
                break;
            case kPlayback: {
                bool offered = false;
                const Packet& command = item.representedObject();
                if (!connecting && capabilities && command.is_string()) {
                    auto entry = capabilities->find(command.get<std::string>());
                    // Only a boolean true offers the command: a missing entry, or a number such as
                    // 1, leaves the item disabled.
                    offered = entry != capabilities->end() && entry->is_boolean() && entry->get<bool>();
                }
                item.setEnabled(offered);
                break;
            }
            default:
                break;
        }
    }
}

void StatusMenu::remove() {
    // The pointer is kept, so a later buildMenu() still returns at once.
    if (statusItem_) statusItem_->removeFromStatusBar();
}

void StatusMenu::togglePanel() {
    // Asks the shell rather than the item's title, which may date from an earlier update.
    if (shell_.panelVisible())
        shell_.hidePanel();
    else
        shell_.showPanel();
}

void StatusMenu::expandPanel() {
    shell_.setExpanded(!shell_.panelExpanded());
}

// The settings window comes up in front of a collapsed capsule.
void StatusMenu::openSettings() {
    shell_.setExpanded(false);
    shell_.openSettings();
}

void StatusMenu::menuMusic(MenuItem& chosen) {
    const Packet& command = chosen.representedObject();
    if (command.is_string()) music_.performMusic(command.get<std::string>());
}

}  // namespace velmora

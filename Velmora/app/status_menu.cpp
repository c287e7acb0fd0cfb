/*
 * Fills two menus with the same items, one behind the status item and one as the main menu, and
 * turns a chosen item into a call on the target. buildMenu() has to run first; until then
 * updateMenu() does nothing. No state is cached here: an update reads it afresh from the target
 * and finds the items to change by their tags. Choosing an item does not refresh the menus in this
 * code, so updateMenu() must be called once the target's state has changed.
 */
#include "Velmora/app/status_menu.h"

#include <utility>

namespace velmora {

using platform::ControlState;
using platform::Menu;
using platform::MenuItem;
using platform::Packet;

// Both are kept as references, so the bar and the target must outlive this object.
StatusMenu::StatusMenu(platform::StatusBar& bar, StatusMenuTarget& target) : bar_(bar), target_(target) {}

// After this body life_, declared last, is the first member destroyed, so actions still held by a
// menu turn into no-ops.
StatusMenu::~StatusMenu() {
    remove();
}

void StatusMenu::buildMenu() {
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
    // Must follow setMenu(): updateMenu() reaches the first menu through the status item and
    // returns early, skipping the main menu too, when none is attached.
    updateMenu();
}

void StatusMenu::fill(Menu& menu) {
    // Each action runs on the item's menu, which the status bar may outlive us in.
    auto action = [life = std::weak_ptr<int>(life_), this](void (StatusMenu::*operation)()) {
        // The lock only tests that this object still exists; it does not keep it alive during the
        // operation.
        return [life, this, operation](MenuItem&) {
            if (life.lock()) (this->*operation)();
        };
    };
    auto call = [life = std::weak_ptr<int>(life_)](auto operation) {
        return [life, operation](MenuItem& chosen) {
            if (life.lock()) operation(chosen);
        };
    };
    StatusMenuTarget& t = target_;
    menu.addItem({"Hide Capsule", action(&StatusMenu::togglePanel), "h", kPanelVisibility, nullptr});
    menu.addItem({"Expand / Collapse", action(&StatusMenu::expandPanel), "", kExpandCollapse, nullptr});
    menu.addItem({"Reset Capsule Position", call([&t](MenuItem&) { t.resetCapsulePosition(); }), "", kNoState,
                  nullptr});
    menu.addItem({"Settings…", action(&StatusMenu::openSettings), ",", kNoState, nullptr});
    menu.addSeparator();
    menu.addItem({"Check Music Access…", call([&t](MenuItem&) { t.connectMusic(); }), "", kNoState, nullptr});
    menu.addItem(
        {"Start Music Capture", call([&t](MenuItem&) { t.startCapture(); }), "", kStartCapture, nullptr});
    menu.addItem({"Stop Capture", call([&t](MenuItem&) { t.stopCapture(); }), "", kStopCapture, nullptr});
    menu.addItem(
        {"Pause Visual", call([&t](MenuItem&) { t.toggleVisualPause(); }), "", kVisualPause, nullptr, true});
    menu.addSeparator();
    // One handler serves all three playback items; the string stored in the item tells them apart
    // and is also its key in "capabilities".
    auto music = call([this](MenuItem& chosen) { menuMusic(chosen); });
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
    const bool busy = target_.commandBusy();
    const bool active = target_.captureActive();
    const bool connecting = target_.musicConnecting();
    const Packet& music = target_.musicControlValue();
    // Stays null when the packet or its "capabilities" is not an object, which disables the
    // playback items.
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
                item.setTitle(target_.panelVisible() ? "Hide Capsule" : "Show Capsule");
                break;
            case kStartCapture:
                // Start and Stop are never enabled together, and both are off while a command is
                // busy.
                item.setEnabled(!active && !busy);
                break;
            case kStopCapture:
                item.setEnabled(active && !busy);
                break;
            case kVisualPause:
                item.setState(target_.effectivePause() ? ControlState::on : ControlState::off);
                break;
            case kPlayback: {
                bool offered = false;
                const Packet& command = item.representedObject();
                if (!connecting && capabilities && command.is_string()) {
                    auto entry = capabilities->find(command.get<std::string>());
                    // Only a literal true enables the item: with {"next": true, "previous": 1},
                    // Next Track is enabled and Previous Track is not.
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
    // The pointer is kept, so a later buildMenu() returns at once and does not bring the item
    // back.
    if (statusItem_) statusItem_->removeFromStatusBar();
}

void StatusMenu::togglePanel() {
    if (target_.panelVisible())
        target_.hidePanel();
    else
        target_.showPanel();
}

void StatusMenu::expandPanel() {
    target_.setExpanded(!target_.panelExpanded());
}

// The settings window comes up in front of a collapsed capsule.
void StatusMenu::openSettings() {
    target_.setExpanded(false);
    target_.openSettings();
}

void StatusMenu::menuMusic(MenuItem& chosen) {
    const Packet& command = chosen.representedObject();
    // An item without a string command is ignored.
    if (command.is_string()) target_.performMusic(command.get<std::string>());
}

}  // namespace velmora

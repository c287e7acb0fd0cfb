/*
 * Holds menus, status items and alerts as plain objects that record what the application sets and
 * let a test act on them. FakeStatusBar hands out items and menus and keeps a handle to each, so
 * the test can find a menu, pick an entry by title or key and run its action. Actions run
 * synchronously on the caller's stack, and alerts return a preset answer without waiting for
 * input.
 */
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Velmora/platform/alert.h"
#include "Velmora/platform/status_item.h"

namespace velmora::platform {

// Menus, a status item and alerts in memory: the test reads what the status
// menu shows and chooses items as the user would.
class FakeMenuItem : public MenuItem {
public:
    // A new item starts enabled and off. Title, tag and represented object have no fields of their
    // own: their setters overwrite the stored spec.
    FakeMenuItem(MenuItemSpec spec, bool separator) : spec_(std::move(spec)), separator_(separator) {}

    bool isSeparator() const override { return separator_; }
    std::string title() const override { return spec_.title; }
    void setTitle(const std::string& title) override { spec_.title = title; }
    bool isEnabled() const override { return enabled_; }
    void setEnabled(bool enabled) override { enabled_ = enabled; }
    ControlState state() const override { return state_; }
    void setState(ControlState state) override { state_ = state; }
    int tag() const override { return spec_.tag; }
    void setTag(int tag) override { spec_.tag = tag; }
    const Packet& representedObject() const override { return spec_.representedObject; }
    void setRepresentedObject(Packet object) override { spec_.representedObject = std::move(object); }
    std::string keyEquivalent() const override { return spec_.keyEquivalent; }
    bool isCheckable() const { return spec_.checkable; }
    void performAction() override {
        if (separator_ || !enabled_ || !spec_.action) return;
        // Runs a copy, because the action may lead to this item being destroyed and the closure
        // has to outlive that. Nothing here touches the item after the call.
        auto action = spec_.action;
        action(*this);
    }

private:
    MenuItemSpec spec_;
    bool separator_;
    bool enabled_ = true;
    ControlState state_ = ControlState::off;
};

class FakeMenu : public Menu {
public:
    MenuItem& addItem(MenuItemSpec spec) override {
        // Each item has its own allocation, so the returned reference stays valid when later
        // additions make the vector grow.
        items_.push_back(std::make_unique<FakeMenuItem>(std::move(spec), false));
        return *items_.back();
    }
    MenuItem& addSeparator() override {
        items_.push_back(std::make_unique<FakeMenuItem>(MenuItemSpec{}, true));
        return *items_.back();
    }
    std::size_t numberOfItems() const override { return items_.size(); }
    // An index out of range throws std::out_of_range.
    MenuItem& itemAt(std::size_t index) override { return *items_.at(index); }

    // The first item with this title, or null.
    MenuItem* itemWithTitle(const std::string& title) {
        for (auto& item : items_) {
            if (!item->isSeparator() && item->title() == title) return item.get();
        }
        return nullptr;
    }
    // Presses the item's key equivalent: the first enabled item that has it.
    bool pressKeyEquivalent(const std::string& key) {
        for (auto& item : items_) {
            // A disabled match is passed over and the search goes on, so a later enabled item with
            // the same key gets the press. True means that such an item was found, even if it has
            // no action to run.
            if (!item->isSeparator() && item->keyEquivalent() == key && item->isEnabled()) {
                item->performAction();
                return true;
            }
        }
        return false;
    }

private:
    std::vector<std::unique_ptr<FakeMenuItem>> items_;
};

class FakeStatusItem : public StatusItem {
public:
    std::string symbolName, accessibilityDescription, toolTip;
    bool removed = false;
    int removals = 0;

    void setImage(const std::string& symbol, const std::string& description) override {
        symbolName = symbol;
        accessibilityDescription = description;
    }
    void setToolTip(const std::string& text) override { toolTip = text; }
    void setMenu(std::shared_ptr<Menu> menu) override { menu_ = std::move(menu); }
    Menu* menu() const override { return menu_.get(); }
    void removeFromStatusBar() override {
        ++removals;
        removed = true;
    }

private:
    // Null until setMenu is called. Removing the item from the status bar leaves the menu in
    // place.
    std::shared_ptr<Menu> menu_;
};

class FakeStatusBar : public StatusBar {
public:
    std::vector<FakeStatusItem*> items;  // owned by whoever asked for them
    std::vector<std::shared_ptr<FakeMenu>> menus;
    std::shared_ptr<Menu> mainMenu;

    std::unique_ptr<StatusItem> makeStatusItem() override {
        auto item = std::make_unique<FakeStatusItem>();
        // This plain pointer is valid only as long as the caller keeps the returned item.
        items.push_back(item.get());
        return item;
    }
    std::shared_ptr<Menu> makeMenu() override {
        // Shared ownership keeps the menu readable for the test after the application has let go
        // of it.
        menus.push_back(std::make_shared<FakeMenu>());
        return menus.back();
    }
    void setMainMenu(std::shared_ptr<Menu> menu) override { mainMenu = std::move(menu); }
};

// Alerts that the test answers: each runModal records the alert and returns
// `answer`, running `whileShown` first (as the main loop would go on).
class FakeAlerts : public Alerts {
public:
    std::vector<Alert> shown;
    int answer = 0;
    std::function<void()> whileShown;

    int runModal(const Alert& alert) override {
        // The alert is recorded before whileShown runs, so the callback can inspect it. `answer`
        // is read afterwards, so the callback can also choose the answer.
        shown.push_back(alert);
        if (whileShown) whileShown();
        return answer;
    }
};

}  // namespace velmora::platform

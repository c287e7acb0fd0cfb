#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "Velmora/platform/packet.h"

namespace velmora::platform {

enum class ControlState { off, on };

// One item of a menu. Its enabled state is exactly what was last set (menus
// never enable items by themselves); setting the state shows or clears the
// check mark and never runs the action.
class MenuItem {
public:
    using Action = std::function<void(MenuItem& chosen)>;
    virtual ~MenuItem() = default;

    virtual bool isSeparator() const = 0;
    virtual std::string title() const = 0;
    virtual void setTitle(const std::string& title) = 0;
    virtual bool isEnabled() const = 0;
    virtual void setEnabled(bool enabled) = 0;
    virtual ControlState state() const = 0;
    virtual void setState(ControlState state) = 0;
    virtual int tag() const = 0;
    virtual void setTag(int tag) = 0;
    virtual const Packet& representedObject() const = 0;
    virtual void setRepresentedObject(Packet object) = 0;
    // The key, used with the Command modifier (Ctrl here); "" for none. An
    // upper-case letter adds Shift.
    virtual std::string keyEquivalent() const = 0;

    // Runs the action as if the user had chosen the item (an enabled one).
    virtual void performAction() = 0;
};

struct MenuItemSpec {
    std::string title;
    MenuItem::Action action;
    std::string keyEquivalent;
    int tag = 0;
    Packet representedObject;
    // Whether the item can show a check mark at all (it then reserves room
    // for one).
    bool checkable = false;
};

class Menu {
public:
    virtual ~Menu() = default;
    virtual MenuItem& addItem(MenuItemSpec spec) = 0;
    virtual MenuItem& addSeparator() = 0;
    virtual std::size_t numberOfItems() const = 0;
    virtual MenuItem& itemAt(std::size_t index) = 0;
};

// The application's item in the desktop's status area (the notification
// area, the panel's indicators).
class StatusItem {
public:
    virtual ~StatusItem() = default;
    // One of our symbols ("waveform"), described for assistive technology;
    // the description is also the item's accessible name.
    virtual void setImage(const std::string& symbolName, const std::string& accessibilityDescription) = 0;
    virtual void setToolTip(const std::string& toolTip) = 0;
    virtual void setMenu(std::shared_ptr<Menu> menu) = 0;
    virtual Menu* menu() const = 0;
    // Takes the item out of the status area for good (idempotent).
    virtual void removeFromStatusBar() = 0;
};

// Makes the status item and menus, and installs the menu whose key
// equivalents work in every window of ours while the application is active.
class StatusBar {
public:
    virtual ~StatusBar() = default;
    virtual std::unique_ptr<StatusItem> makeStatusItem() = 0;
    virtual std::shared_ptr<Menu> makeMenu() = 0;
    virtual void setMainMenu(std::shared_ptr<Menu> menu) = 0;
};

}  // namespace velmora::platform

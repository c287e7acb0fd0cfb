#include "Velmora/platform/linux/status/gtk_status_menu.h"

#include <gtk/gtk.h>

#include <utility>
#include <vector>

namespace velmora::platform {

namespace {

// The Command key equivalent as a GTK accelerator: Ctrl, plus Shift for an
// upper-case letter.
bool acceleratorOf(const std::string& key, guint& keyval, GdkModifierType& modifiers) {
    if (key.empty()) return false;
    const gunichar c = g_utf8_get_char_validated(key.c_str(), static_cast<gssize>(key.size()));
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) return false;
    modifiers = GDK_CONTROL_MASK;
    gunichar lower = c;
    if (g_unichar_isupper(c)) {
        modifiers = static_cast<GdkModifierType>(modifiers | GDK_SHIFT_MASK);
        lower = g_unichar_tolower(c);
    }
    keyval = gdk_unicode_to_keyval(lower);
    return keyval != 0;
}

}  // namespace

class StatusGtkMenu::Item final : public MenuItem {
public:
    Item(GtkWidget* widget, MenuItemSpec spec, bool separator)
        : widget_(widget), spec_(std::move(spec)), separator_(separator) {
        if (!separator_) {
            activateHandler_ = g_signal_connect(widget_, "activate", G_CALLBACK(onActivate), this);
        }
    }

    bool isSeparator() const override { return separator_; }
    std::string title() const override { return spec_.title; }
    void setTitle(const std::string& title) override {
        if (separator_ || title == spec_.title) return;
        spec_.title = title;
        gtk_menu_item_set_label(GTK_MENU_ITEM(widget_), title.c_str());
    }
    bool isEnabled() const override { return enabled_; }
    void setEnabled(bool enabled) override {
        if (enabled == enabled_) return;
        enabled_ = enabled;
        gtk_widget_set_sensitive(widget_, enabled);
    }
    ControlState state() const override { return state_; }
    void setState(ControlState state) override {
        state_ = state;
        showState();
    }
    int tag() const override { return spec_.tag; }
    void setTag(int tag) override { spec_.tag = tag; }
    const Packet& representedObject() const override { return spec_.representedObject; }
    void setRepresentedObject(Packet object) override { spec_.representedObject = std::move(object); }
    std::string keyEquivalent() const override { return spec_.keyEquivalent; }

    void performAction() override {
        if (separator_ || !enabled_ || !spec_.action) return;
        auto action = spec_.action;  // a copy: the action may change the item
        action(*this);
    }

    void addAccelerator(GtkAccelGroup* group) {
        guint keyval = 0;
        GdkModifierType modifiers{};
        if (separator_ || !acceleratorOf(spec_.keyEquivalent, keyval, modifiers)) return;
        gtk_widget_add_accelerator(widget_, "activate", group, keyval, modifiers, GTK_ACCEL_VISIBLE);
        // The exported menu reads a label's "accel-closure" and keeps the
        // reference it gets; without one it reads the item's own closures.
        if (auto* label = gtk_bin_get_child(GTK_BIN(widget_)); GTK_IS_ACCEL_LABEL(label))
            gtk_accel_label_set_accel_closure(GTK_ACCEL_LABEL(label), nullptr);
        accelerators_.push_back({group, keyval, modifiers});
    }

    // Destroying the widget leaves the closure of an accelerator in a group
    // that outlives the menu unreleased; taking them out first frees them.
    void removeAccelerators() {
        for (const auto& a : accelerators_)
            gtk_widget_remove_accelerator(widget_, a.group, a.keyval, a.modifiers);
        accelerators_.clear();
    }

private:
    // GTK's check item toggles itself when activated, and setting it active
    // emits "activate": the check mark shown is always ours, and only a real
    // activation (a click, an accelerator) reaches the action.
    void showState() {
        if (!GTK_IS_CHECK_MENU_ITEM(widget_)) return;
        g_signal_handler_block(widget_, activateHandler_);
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget_), state_ == ControlState::on);
        g_signal_handler_unblock(widget_, activateHandler_);
    }

    static void onActivate(GtkMenuItem*, gpointer data) {
        auto* item = static_cast<Item*>(data);
        item->showState();
        item->performAction();
    }

    GtkWidget* widget_;
    MenuItemSpec spec_;
    bool separator_;
    bool enabled_ = true;
    ControlState state_ = ControlState::off;
    gulong activateHandler_ = 0;
    struct Accelerator {
        GtkAccelGroup* group;
        guint keyval;
        GdkModifierType modifiers;
    };
    std::vector<Accelerator> accelerators_;
};

StatusGtkMenu::StatusGtkMenu() : menu_(gtk_menu_new()), ownAccelerators_(gtk_accel_group_new()) {
    g_object_ref_sink(menu_);
    gtk_menu_set_accel_group(GTK_MENU(menu_), ownAccelerators_);
}

StatusGtkMenu::~StatusGtkMenu() {
    for (auto& item : items_) item->removeAccelerators();
    gtk_widget_destroy(menu_);  // the items' widgets go with it; their handlers die with them
    items_.clear();
    g_object_unref(menu_);
    g_object_unref(ownAccelerators_);
    for (GtkAccelGroup* group : windowAccelerators_) g_object_unref(group);
}

MenuItem& StatusGtkMenu::addItem(MenuItemSpec spec) {
    GtkWidget* widget = spec.checkable ? gtk_check_menu_item_new_with_label(spec.title.c_str())
                                       : gtk_menu_item_new_with_label(spec.title.c_str());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
    gtk_widget_show(widget);
    auto item = std::make_unique<Item>(widget, std::move(spec), false);
    item->addAccelerator(ownAccelerators_);
    for (GtkAccelGroup* group : windowAccelerators_) item->addAccelerator(group);
    items_.push_back(std::move(item));
    return *items_.back();
}

MenuItem& StatusGtkMenu::addSeparator() {
    GtkWidget* widget = gtk_separator_menu_item_new();
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
    gtk_widget_show(widget);
    items_.push_back(std::make_unique<Item>(widget, MenuItemSpec{}, true));
    return *items_.back();
}

MenuItem& StatusGtkMenu::itemAt(std::size_t index) {
    return *items_.at(index);
}

void StatusGtkMenu::addAcceleratorsTo(GtkAccelGroup* group) {
    g_object_ref(group);
    windowAccelerators_.push_back(group);
    for (auto& item : items_) item->addAccelerator(group);
}

}  // namespace velmora::platform

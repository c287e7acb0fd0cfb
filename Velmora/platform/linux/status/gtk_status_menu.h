#pragma once

#include <memory>
#include <vector>

#include "Velmora/platform/status_item.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkAccelGroup GtkAccelGroup;

namespace velmora::platform {

// A menu as a GtkMenu: what the status item exports over D-Bus, and whose
// key equivalents become Ctrl accelerators. Main thread only.
class StatusGtkMenu final : public Menu {
public:
    StatusGtkMenu();
    ~StatusGtkMenu() override;

    StatusGtkMenu(const StatusGtkMenu&) = delete;
    StatusGtkMenu& operator=(const StatusGtkMenu&) = delete;

    MenuItem& addItem(MenuItemSpec spec) override;
    MenuItem& addSeparator() override;
    std::size_t numberOfItems() const override { return items_.size(); }
    MenuItem& itemAt(std::size_t index) override;

    GtkWidget* widget() const { return menu_; }
    // Also registers every accelerator, present and future, in `group` (the
    // one our windows carry).
    void addAcceleratorsTo(GtkAccelGroup* group);

    class Item;

private:
    GtkWidget* menu_;
    GtkAccelGroup* ownAccelerators_;
    std::vector<GtkAccelGroup*> windowAccelerators_;
    std::vector<std::unique_ptr<Item>> items_;
};

}  // namespace velmora::platform

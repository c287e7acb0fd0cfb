/*
 * Builds the display menu's items in two passes: one counts how many screens share a base name,
 * the next adds the connector only to names counted more than once.
 */
#include "Velmora/SettingsController/display_choices.h"

#include <map>

namespace velmora {

namespace {

std::string baseName(const DisplayDescription& screen) {
    if (!screen.model.empty()) return screen.model;
    if (!screen.connector.empty()) return screen.connector;
    return "Display " + std::to_string(screen.number);
}

}  // namespace

std::vector<platform::PopUpItem> displayMenuItems(const std::vector<DisplayDescription>& screens) {
    std::map<std::string, int> uses;
    for (const auto& screen : screens) ++uses[baseName(screen)];

    std::vector<platform::PopUpItem> items{{"Main display", 0}};
    for (const auto& screen : screens) {
        std::string title = baseName(screen);
        // Two "X27" screens become "X27 (DP-1)" and "X27 (HDMI-2)"; a title that already is the
        // connector gets no suffix.
        if (uses[title] > 1 && !screen.connector.empty() && screen.connector != title) {
            title += " (" + screen.connector + ")";
        }
        items.push_back({std::move(title), screen.number});
    }
    return items;
}

}  // namespace velmora

/*
 * Builds the display menu in two passes: the first counts how often each base name occurs, and the
 * second appends the connector to the names that clash.
 */
#include "Velmora/settings/display_choices.h"

#include <map>
#include <string>

namespace velmora {

namespace {

std::string baseName(const platform::Screen& screen) {
    if (!screen.localizedName.empty()) return screen.localizedName;
    if (!screen.connector.empty()) return screen.connector;
    return "Display " + std::to_string(screen.displayNumber);
}

}  // namespace

std::vector<platform::PopUpItem> displayMenuItems(const std::vector<platform::Screen>& screens) {
    std::map<std::string, int> uses;
    for (const auto& screen : screens) ++uses[baseName(screen)];

    std::vector<platform::PopUpItem> items{{"Main display", 0}};
    for (const auto& screen : screens) {
        std::string title = baseName(screen);
        // Two screens both named "A" on connectors "X" and "Y" become "A (X)" and "A (Y)"; a title
        // that already is the connector stays bare.
        if (uses[title] > 1 && !screen.connector.empty() && screen.connector != title) {
            title += " (" + screen.connector + ")";
        }
        items.push_back({std::move(title), screen.displayNumber});
    }
    return items;
}

}  // namespace velmora

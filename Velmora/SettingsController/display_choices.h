#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Velmora/platform/settings_toolkit.h"

namespace velmora {

// One connected screen as the display menu needs it.
struct DisplayDescription {
    // The display number the panel preference stores; 0 when unknown.
    std::int64_t number = 0;
    // The monitor's model, empty when the monitor does not say.
    std::string model;
    // The output it is connected to ("DP-1", "HDMI-2").
    std::string connector;
};

// The screens in the system's order, primary first, asked afresh on every
// call so that screens connected in the meantime appear.
using DisplayList = std::function<std::vector<DisplayDescription>()>;

// The display menu: "Main display" (tag 0), then one item per screen tagged
// with its display number. A screen without a model is named after its
// connector; screens that would share a name carry their connector after it.
std::vector<platform::PopUpItem> displayMenuItems(const std::vector<DisplayDescription>& screens);

}  // namespace velmora

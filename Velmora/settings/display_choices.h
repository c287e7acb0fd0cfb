#pragma once

#include <vector>

#include "Velmora/platform/screens.h"
#include "Velmora/platform/settings_toolkit.h"

namespace velmora {

// The display menu: "Main display" (tag 0), then one item per screen in the
// order given (primary first), tagged with its display number. A screen
// without a model is named after its connector; screens that would share a
// name carry their connector after it.
std::vector<platform::PopUpItem> displayMenuItems(const std::vector<platform::Screen>& screens);

}  // namespace velmora

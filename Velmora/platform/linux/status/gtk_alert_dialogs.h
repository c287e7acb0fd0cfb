#pragma once

#include "Velmora/platform/alert.h"

namespace velmora::platform {

// Alerts as GTK message dialogs, run modally in a nested iteration of the
// main context (so timers and posted work go on). GTK must be initialised.
class AlertDialogs final : public Alerts {
public:
    int runModal(const Alert& alert) override;
};

}  // namespace velmora::platform

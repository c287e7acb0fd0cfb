#pragma once

#include <vector>

#include "Velmora/platform/alert.h"

namespace velmora::platform {

// Keeps every alert shown and answers each with its first button.
class RecordingAlerts final : public Alerts {
public:
    std::vector<Alert> shown;
    int runModal(const Alert& alert) override {
        shown.push_back(alert);
        return 0;
    }
};

}  // namespace velmora::platform

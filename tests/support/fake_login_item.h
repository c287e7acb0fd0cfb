#pragma once

#include <string>
#include <vector>

#include "Velmora/platform/login_item.h"

namespace velmora::platform {

// A login item that is registered or not as the test says, and refuses every
// change with `refusal` when that is set.
class FakeLoginItem : public LoginItem {
public:
    bool enabled() const override { return registered; }
    bool setEnabled(bool enabled, std::string& failure) override {
        requests.push_back(enabled);
        if (!refusal.empty()) {
            failure = refusal;
            return false;
        }
        registered = enabled;
        return true;
    }

    bool registered = false;
    std::string refusal;
    std::vector<bool> requests;
};

}  // namespace velmora::platform

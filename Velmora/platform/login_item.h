#pragma once

#include <string>

namespace velmora::platform {

// Whether the desktop session starts this application when the user logs in.
// Main thread.
class LoginItem {
public:
    virtual ~LoginItem() = default;
    // True only when the session would start this very executable.
    virtual bool enabled() const = 0;
    // Registers or unregisters this executable; false, with the reason in
    // `failure`, when that cannot be done, which leaves things as they were.
    virtual bool setEnabled(bool enabled, std::string& failure) = 0;
};

}  // namespace velmora::platform

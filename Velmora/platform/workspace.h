#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Velmora/platform/subscription.h"

namespace velmora::platform {

// One running application, as the workspace knows it.
struct RunningApplication {
    std::string bundleIdentifier;
    int processIdentifier = 0;
};

// How a launch ended: the application once it runs, or the reason it does
// not, as a sentence for people.
struct LaunchResult {
    std::optional<RunningApplication> application;
    std::string error;  // empty on success
};

// The system's accessibility display settings.
struct AccessibilityDisplayOptions {
    bool reduceMotion = false;
    bool reduceTransparency = false;
    bool increaseContrast = false;
    friend bool operator==(const AccessibilityDisplayOptions&, const AccessibilityDisplayOptions&) = default;
};

// The desktop's workspace: which applications run, launching them, opening
// addresses, and the accessibility display options.
class Workspace {
public:
    virtual ~Workspace() = default;

    // Any thread. The running applications with this bundle identifier, the one
    // to use first; empty when none runs. Answers from memory: the audio
    // capture asks up to sixty times a second on the main thread.
    virtual std::vector<RunningApplication> runningApplications(std::string_view bundleIdentifier) const = 0;

    // Main thread. Launches the application with this bundle identifier (or
    // finds it running) and calls `completion` once, on any thread, when it
    // runs or when it cannot be started. `activates`: bring it to the front.
    virtual void launchApplication(std::string_view bundleIdentifier, bool activates,
                                   std::function<void(LaunchResult)> completion) = 0;

    // Main thread. Opens the address in the application that handles it;
    // false when none does (nothing happens then).
    virtual bool openURL(std::string_view url) = 0;

    // Main thread. Read afresh on every call.
    virtual AccessibilityDisplayOptions accessibilityDisplayOptions() const = 0;
    // Main thread; `changed` runs on the main thread after any of the options
    // changed.
    virtual Subscription observeAccessibilityDisplayOptions(std::function<void()> changed) = 0;
};

}  // namespace velmora::platform

#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora::platform {

// One running application, as the workspace knows it.
struct RunningApplication {
    std::string bundleIdentifier;
    int processIdentifier = 0;
};

// The desktop's workspace: which applications run, and (in later additions)
// launching them, opening addresses and the accessibility display options.
class Workspace {
public:
    virtual ~Workspace() = default;

    // Any thread. The running applications with this bundle identifier, the one
    // to use first; empty when none runs. Answers from memory: the audio
    // capture asks up to sixty times a second on the main thread.
    virtual std::vector<RunningApplication> runningApplications(std::string_view bundleIdentifier) const = 0;
};

}  // namespace velmora::platform

#pragma once

#include <string>
#include <vector>

namespace velmora::platform {

struct Alert {
    std::string messageText;
    std::string informativeText;
    std::vector<std::string> buttons;  // the first is the default one
};

// Shows alerts. Main thread. While an alert runs, the main thread goes on
// serving timers and posted work.
class Alerts {
public:
    virtual ~Alerts() = default;
    // Returns once the user has dismissed the alert: the index of the button
    // chosen, or -1 when it was closed otherwise.
    virtual int runModal(const Alert& alert) = 0;
};

}  // namespace velmora::platform

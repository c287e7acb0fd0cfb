#pragma once

#include <string>

namespace velmora::platform {

// Where the running application tells its own tools which music source it
// follows: a one-shot tool has seen no playback history, so only the
// application's choice is the choice it makes.
class FollowedSource {
public:
    virtual ~FollowedSource() = default;
    // Main thread. `followed`: the source named as the tools' --source takes
    // it, "" when none is followed; `setting`: the "musicSource" preference
    // as stored ("automatic" or a name).
    virtual void publish(const std::string& followed, const std::string& setting) = 0;
};

}  // namespace velmora::platform

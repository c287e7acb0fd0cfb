#pragma once

#include <optional>
#include <string>

namespace velmora::tools {

// What a running Velmora says it follows.
struct VelmoraChoice {
    std::string followed;  // as --source names it; "" when it follows nothing
    std::string setting;   // "automatic" or the name it is set to; "" when not published
};

// Asks the running Velmora on the session bus, waiting `timeout` seconds at
// most; nothing when no Velmora answers (none runs, or it does not export
// its choice).
std::optional<VelmoraChoice> askVelmora(double timeout);

}  // namespace velmora::tools

#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace velmora::platform {

// A packet: a JSON object exchanged with the page or written to a report.
// nlohmann::json keeps object keys sorted, which is what every serialiser
// below wants.
using Packet = nlohmann::json;

// The three serialisers. Each returns nothing when the packet holds text that
// is not valid UTF-8 (the packet is then dropped by the caller), or a number
// that JSON cannot carry.
std::optional<std::string> serializeCompact(const Packet& packet);
std::optional<std::string> serializeSorted(const Packet& packet);
std::optional<std::string> serializePretty(const Packet& packet);

}  // namespace velmora::platform

#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace velmora::platform {

// A packet: a JSON object exchanged with the page or written to a report.
// nlohmann::json keeps object keys sorted, which is what every serialiser
// below wants.
using Packet = nlohmann::json;

// The serialisers. Each returns nothing when the packet holds text that is
// not valid UTF-8 (the packet is then dropped by the caller), or a number that
// JSON cannot carry.
std::optional<std::string> serializeCompact(const Packet& packet);
std::optional<std::string> serializeSorted(const Packet& packet);
std::optional<std::string> serializePretty(const Packet& packet);
// Compact, with every character outside ASCII written as a \u escape: the
// form for a packet spliced into a script. The script reads the same values,
// and stays one byte a character all the way into the page (WebKit holds a
// script with any other character as UTF-16, twice the size to copy and send).
std::optional<std::string> serializeASCII(const Packet& packet);

}  // namespace velmora::platform

#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora::platform {

// A packet: a JSON object exchanged with the page or written to a report.
// nlohmann::json keeps object keys sorted, which is what every serialiser
// below wants.
using Packet = nlohmann::json;

// The deepest nesting of arrays and objects read from outside the process.
// Nothing Velmora writes nests more than a few levels. The parser itself
// keeps its nesting on the heap, but copying, comparing and writing a value
// recurse once per level, so a value nested a hundred thousand levels deep
// overflows the stack long after it was read.
constexpr std::size_t kPacketDepthLimit = 512;

// Reads JSON that comes from outside the process: a file, a page message,
// another process's answer. Text that is not JSON, or that nests arrays and
// objects deeper than `depthLimit` (a lone scalar is depth 0, "[]" depth 1),
// gives a discarded value (is_discarded()), as Packet::parse(text, nullptr,
// false) does for text that is not JSON; every caller treats both alike.
Packet parsePacket(std::string_view text, std::size_t depthLimit = kPacketDepthLimit);

// True when `text` opens more than `limit` arrays or objects inside one
// another, counting brackets outside strings only. Cheap: one pass over the
// bytes, stopping as soon as the limit is passed.
bool nestsDeeperThan(std::string_view text, std::size_t limit);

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

#include "Velmora/platform/packet.h"

#include <cmath>

namespace velmora::platform {
namespace {

// nlohmann writes NaN and infinity as null without complaint; a packet that
// carries one is as broken as one with bad UTF-8, so it is refused instead.
bool allNumbersFinite(const Packet& value) {
    switch (value.type()) {
        case Packet::value_t::number_float:
            return std::isfinite(value.get<double>());
        case Packet::value_t::object:
        case Packet::value_t::array:
            for (const auto& element : value) {
                if (!allNumbersFinite(element)) return false;
            }
            return true;
        default:
            return true;
    }
}

std::optional<std::string> dump(const Packet& packet, int indent, bool ascii = false) {
    if (!allNumbersFinite(packet)) return std::nullopt;
    try {
        // Strict error handling throws on text that is not valid UTF-8.
        return packet.dump(indent, ' ', ascii, Packet::error_handler_t::strict);
    } catch (const Packet::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<std::string> serializeCompact(const Packet& packet) {
    return dump(packet, -1);
}

std::optional<std::string> serializeSorted(const Packet& packet) {
    return dump(packet, -1);
}

std::optional<std::string> serializePretty(const Packet& packet) {
    return dump(packet, 2);
}

std::optional<std::string> serializeASCII(const Packet& packet) {
    return dump(packet, -1, /*ascii=*/true);
}

}  // namespace velmora::platform

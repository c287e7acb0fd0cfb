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

bool nestsDeeperThan(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;  // the escaped character, a quote among them
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                inString = true;
                break;
            case '[':
            case '{':
                if (++depth > limit) return true;
                break;
            case ']':
            case '}':
                // Unbalanced text is the parser's to refuse.
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
    return false;
}

Packet parsePacket(std::string_view text, std::size_t depthLimit) {
    if (nestsDeeperThan(text, depthLimit)) return Packet(Packet::value_t::discarded);
    return Packet::parse(text, nullptr, /*allow_exceptions=*/false);
}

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

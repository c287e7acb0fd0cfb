#include "Velmora/bridge/page_address.h"

#include <algorithm>
#include <cctype>

namespace velmora {

namespace {

// The lambda takes unsigned char because tolower is undefined for negative values, which a plain
// char can hold.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

}  // namespace

std::optional<ParsedAddress> parseAddress(std::string_view address) {
    auto colon = address.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    auto scheme = address.substr(0, colon);
    if (!std::isalpha(static_cast<unsigned char>(scheme.front()))) return std::nullopt;
    for (unsigned char c : scheme) {
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    auto rest = address.substr(colon + 1);
    if (rest.substr(0, 2) != "//") return std::nullopt;
    rest.remove_prefix(2);
    // The authority is cut off first, so an '@' or ':' in the path, query or fragment cannot move
    // the host.
    auto authority = rest.substr(0, rest.find_first_of("/?#"));
    // Everything up to the last '@' is user information, never the host.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

    ParsedAddress parsed;
    parsed.scheme = lower(scheme);
    std::string_view host = authority;
    std::string_view portText;
    bool hasPort = false;
    // An IPv6 host contains colons itself, so a port is looked for only after the bracket:
    // "[::1]:80" gives host "[::1]" and port 80.
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(0, close + 1);
        auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            hasPort = true;
            portText = after.substr(1);
        }
    } else if (auto portColon = authority.rfind(':'); portColon != std::string_view::npos) {
        host = authority.substr(0, portColon);
        hasPort = true;
        portText = authority.substr(portColon + 1);
    }
    if (host.empty()) return std::nullopt;
    parsed.host = lower(host);
    if (hasPort && !portText.empty()) {
        // Five digits keep the value at 99999 or less, so the sum cannot overflow before the range
        // check.
        if (portText.size() > 5) return std::nullopt;
        int value = 0;
        for (unsigned char c : portText) {
            if (!std::isdigit(c)) return std::nullopt;
            value = value * 10 + (c - '0');
        }
        if (value > 65535) return std::nullopt;
        parsed.port = value;
    }
    return parsed;
}

bool isPageAddress(std::string_view address, std::uint16_t port) {
    if (port == 0) return false;
    auto parsed = parseAddress(address);
    return parsed && parsed->scheme == "http" && parsed->host == "127.0.0.1" && parsed->port &&
           *parsed->port == port;
}

}  // namespace velmora

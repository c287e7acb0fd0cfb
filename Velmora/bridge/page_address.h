#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// The parts of an absolute address that decide where it leads.
struct ParsedAddress {
    std::string scheme;  // lower case
    std::string host;    // lower case, brackets kept for IPv6
    std::optional<int> port;
};

// Parses "scheme://[userinfo@]host[:port][/path][?query][#fragment]". Nothing
// for anything else, or for a port that is not a number up to 65535.
std::optional<ParsedAddress> parseAddress(std::string_view address);

// True only for an address of our own page server: scheme http, host
// 127.0.0.1 and an explicit port equal to `port`. Nothing matches while the
// port is still unknown (0).
bool isPageAddress(std::string_view address, std::uint16_t port);

}  // namespace velmora

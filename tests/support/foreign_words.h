#pragma once

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <string_view>

#include "Velmora/platform/packet.h"

namespace velmora::testing {

// Names of facilities another desktop has and this one does not; a text the
// user reads that carries one sends them looking for something that is not
// there.
inline constexpr std::array<std::string_view, 7> kForeignWords = {
    "ScreenCaptureKit", "Screen Recording", "System Settings", "System Preferences",
    "Privacy & Security", "Apple Music", "com.apple.",
};

// The first such name in `text`, ignoring case, or an empty view.
inline std::string_view foreignWordIn(std::string_view text) {
    auto lower = [](std::string_view s) {
        std::string out(s);
        std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
        return out;
    };
    const std::string haystack = lower(text);
    for (auto word : kForeignWords) {
        if (haystack.find(lower(word)) != std::string::npos) return word;
    }
    return {};
}

// The same over every string value in a packet (keys are the packets' own
// and stay).
inline std::string_view foreignWordInPacket(const platform::Packet& packet) {
    if (packet.is_string()) return foreignWordIn(packet.get_ref<const std::string&>());
    if (packet.is_structured()) {
        for (const auto& v : packet) {
            if (auto word = foreignWordInPacket(v); !word.empty()) return word;
        }
    }
    return {};
}

}  // namespace velmora::testing

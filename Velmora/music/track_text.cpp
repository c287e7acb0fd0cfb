/*
 * Joins a track's fields into its key and picks those fields out of the display's texts by their
 * height.
 */
#include "Velmora/music/track_text.h"

#include <algorithm>
#include <string_view>

namespace velmora::music {

std::string trackKey(const std::string& title, const std::string& artist, const std::string& album) {
    return title + " | " + artist + " | " + album;
}

std::optional<TrackText> trackFromDisplayTexts(std::vector<std::pair<double, std::string>> texts) {
    constexpr std::string_view separator = " \u2014 ";
    std::stable_sort(texts.begin(), texts.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    if (texts.empty()) return std::nullopt;
    // Starts at the second text: the topmost is the title even when it holds the separator itself.
    for (std::size_t i = 1; i < texts.size(); ++i) {
        const std::string& text = texts[i].second;
        auto at = text.find(separator);
        if (at == std::string::npos) continue;
        // "A — B — C" gives the artist "A" and the album "B — C".
        return TrackText{texts.front().second, text.substr(0, at), text.substr(at + separator.size())};
    }
    return std::nullopt;
}

}  // namespace velmora::music

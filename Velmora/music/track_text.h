#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::music {

// Title, artist and album as one identity: "title | artist | album".
std::string trackKey(const std::string& title, const std::string& artist, const std::string& album);

// The track as Music's track display shows it. The reader and the window
// inspector both take it from the display's texts, so their keys agree.
struct TrackText {
    std::string title;
    std::string artist;
    std::string album;
    std::string key() const { return trackKey(title, artist, album); }
};

// The display's texts with their top edges: ordered by the edge (stably), the
// first is the title and the first later one holding " — " is artist and
// album (the album is everything after the first separator). Nothing when no
// text holds the separator.
std::optional<TrackText> trackFromDisplayTexts(std::vector<std::pair<double, std::string>> texts);

}  // namespace velmora::music

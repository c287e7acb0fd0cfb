#include "Velmora/music/music_ax_snapshot.h"

namespace velmora::music {

bool MusicAXSnapshot::canPlayPause() const {
    return availability == Availability::ready && enabled && playback.has_value();
}

bool MusicAXSnapshot::canPerform(std::string_view command) const {
    if (command == "playpause") return canPlayPause();
    if (availability != Availability::ready) return false;
    if (command == "next" || command == "previous") {
        auto it = navigationEnabled.find(std::string(command));
        return it != navigationEnabled.end() && it->second;
    }
    return false;
}

std::string_view rawValue(MusicAXSnapshot::Playback playback) {
    return playback == MusicAXSnapshot::Playback::playing ? "playing" : "paused";
}

std::optional<MusicAXSnapshot::Playback> playbackFromRawValue(std::string_view raw) {
    if (raw == "playing") return MusicAXSnapshot::Playback::playing;
    if (raw == "paused") return MusicAXSnapshot::Playback::paused;
    return std::nullopt;
}

}  // namespace velmora::music

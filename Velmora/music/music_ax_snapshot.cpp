/*
 * Answers what a Music reading allows and words it for other players. The command checks work from
 * the snapshot's own fields and touch no interface, so their answer is as old as the reading. The
 * remaining functions turn snapshot values into the strings packets carry and back.
 */
#include "Velmora/music/music_ax_snapshot.h"

namespace velmora::music {

bool MusicAXSnapshot::canPlayPause() const {
    return availability == Availability::ready && enabled && playback.has_value();
}

bool MusicAXSnapshot::canPerform(std::string_view command) const {
    if (command == "playpause") return canPlayPause();
    if (availability != Availability::ready) return false;
    if (command == "next" || command == "previous") {
        // A command absent from the map counts as not offered, the same as one stored as false.
        auto it = navigationEnabled.find(std::string(command));
        return it != navigationEnabled.end() && it->second;
    }
    return false;
}

namespace {

bool isWordCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

std::string forPlayer(std::string_view sentence, std::string_view identity) {
    if (identity.empty()) return std::string(sentence);
    constexpr std::string_view kNames[] = {"Music"};
    std::string out;
    std::size_t i = 0;
    while (i < sentence.size()) {
        bool replaced = false;
        // Word bounds are judged on the original sentence, not on the output, so inserted text is
        // never scanned again. With identity "VLC", "Open Music to" becomes "Open VLC to", while
        // "Musical" stays because a word character follows the match.
        const bool wordStart = i == 0 || !isWordCharacter(sentence[i - 1]);
        for (auto name : kNames) {
            if (!wordStart || sentence.substr(i, name.size()) != name) continue;
            std::size_t end = i + name.size();
            if (end < sentence.size() && isWordCharacter(sentence[end])) continue;
            out += identity;
            i = end;
            replaced = true;
            break;
        }
        if (!replaced) out += sentence[i++];
    }
    return out;
}

std::string_view backendOf(const MusicAXSnapshot& snapshot) {
    return snapshot.viaMpris ? "mpris" : "accessibility";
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

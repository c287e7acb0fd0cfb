#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "Velmora/platform/accessibility.h"

namespace velmora::music {

// The sentences a snapshot's `detail` carries.
namespace detail {
inline constexpr const char* kReady = "Music controls via Accessibility.";
inline constexpr const char* kPlaybackDisabled = "Playback is disabled in Music. Select a track in Music.";
inline constexpr const char* kPermissionMissing =
    "Enable Velmora in System Settings \u2192 Privacy & Security \u2192 Accessibility to use Music controls.";
inline constexpr const char* kNotRunning = "Open Apple Music to use playback controls.";
inline constexpr const char* kUnavailable =
    "The Controls menu in Music is unavailable. This integration requires Music to use English menu labels.";
}  // namespace detail

// One accessibility reading of Music: whether it was possible, which process
// was read, playing or paused, which playback commands Music offers now, the
// menu items that carry them and, when asked for, the track and position.
// A plain value; copies share the element handles.
struct MusicAXSnapshot {
    enum class Availability { ready, permissionMissing, notRunning, unavailable };
    enum class Playback { playing, paused };

    Availability availability;
    bool trusted;
    std::int32_t pid = 0;
    std::optional<Playback> playback{};
    bool enabled = false;
    std::optional<platform::AXElement> target{};
    std::string detail{};
    std::map<std::string, bool> navigationEnabled{};
    std::map<std::string, platform::AXElement> navigationTargets{};
    std::optional<std::string> trackKey{};
    std::optional<double> progressFraction{};
    // The name of the player read when it is not Music (a media player's
    // Identity); the sentences of the packet then say it where they say
    // "Music". Empty for Music.
    std::string identity{};

    // Ready, enabled and playing or paused.
    bool canPlayPause() const;
    // Whether "playpause", "next" or "previous" may be sent now.
    bool canPerform(std::string_view command) const;
};

// `sentence` (one of Music's, verbatim) with `identity` in place of "Apple
// Music" and of the word "Music"; unchanged while `identity` is empty. Only
// the original words are replaced, so an identity that itself holds "Music"
// comes out once.
std::string forPlayer(std::string_view sentence, std::string_view identity);

std::string_view rawValue(MusicAXSnapshot::Playback playback);
// Exactly "playing" or "paused".
std::optional<MusicAXSnapshot::Playback> playbackFromRawValue(std::string_view raw);

}  // namespace velmora::music

#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "Velmora/platform/accessibility.h"

namespace velmora::music {

// The sentences a snapshot's `detail` carries: each names its own cause and
// what the user can do about it.
namespace detail {
inline constexpr const char* kReady = "Music controls via Accessibility.";
// A media player is driven over its MPRIS interface, not its user interface.
inline constexpr const char* kPlayerReady = "Music controls via MPRIS.";
// MPRIS "Stopped": published as paused, but a stopped player has no place in
// a track to resume from, so it is said.
inline constexpr const char* kStopped = "Music is stopped. Play starts it again.";
inline constexpr const char* kPlaybackDisabled = "Playback is disabled in Music. Select a track in Music.";
inline constexpr const char* kBusMissing =
    "The accessibility bus does not answer. Make sure at-spi2-core is installed and your desktop session "
    "runs its accessibility bus (GNOME and KDE Plasma start it) to use Music controls.";
inline constexpr const char* kSwitchedOff =
    "Accessibility is switched off in this desktop session. Switch it on (gsettings set "
    "org.gnome.desktop.interface toolkit-accessibility true) to use Music controls.";
inline constexpr const char* kNotRunning = "Open Music to use playback controls.";
inline constexpr const char* kRegistryMissing =
    "The accessibility registry does not answer. Velmora has asked for it again; Music controls return as "
    "soon as it runs.";
inline constexpr const char* kNotRegistered =
    "Music is not on the accessibility bus yet. If this lasts, quit and reopen Music.";
inline constexpr const char* kNotResponding =
    "Music is not responding. Its controls return as soon as it answers again.";
inline constexpr const char* kNoPlaybackState = "Music does not report whether it is playing or paused.";
// Only for a Music that answers but whose menus are not found by their
// English titles.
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
    // Read (or, for a chosen player that does not run, to be read) over
    // MPRIS rather than through Music's user interface.
    bool viaMpris = false;
    // The player says "Stopped" (`playback` then reads paused).
    bool stopped = false;

    // Ready, enabled and playing or paused.
    bool canPlayPause() const;
    // Whether "playpause", "next" or "previous" may be sent now.
    bool canPerform(std::string_view command) const;
};

// `sentence` (one of Music's, verbatim) with `identity` in place of the word
// "Music"; unchanged while `identity` is empty. Only the original words are
// replaced, so an identity that itself holds "Music" comes out once.
std::string forPlayer(std::string_view sentence, std::string_view identity);

// How the snapshot's source is read and driven, as packets name it:
// "accessibility" or "mpris".
std::string_view backendOf(const MusicAXSnapshot& snapshot);

std::string_view rawValue(MusicAXSnapshot::Playback playback);
// Exactly "playing" or "paused".
std::optional<MusicAXSnapshot::Playback> playbackFromRawValue(std::string_view raw);

}  // namespace velmora::music

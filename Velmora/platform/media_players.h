#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Velmora/platform/subscription.h"

namespace velmora::platform {

// The well-known names of media players on the session bus start with this.
inline constexpr std::string_view kMediaPlayerBusPrefix = "org.mpris.MediaPlayer2.";

// One media player on the bus, as the service knows it from memory.
struct MediaPlayerInfo {
    std::string busName;       // "org.mpris.MediaPlayer2.mpv", "…vlc.instance4711"
    std::string uniqueName;    // the connection that owns busName now (":1.42")
    std::int32_t pid = 0;      // the owner's process; 0 when the bus cannot tell
    std::string identity;      // "mpv Media Player"; empty when not published
    std::string desktopEntry;  // "mpv" (no ".desktop"); empty when not published
    // "Playing", "Paused", "Stopped", or empty while not known.
    std::string playbackStatus;
    // Where the player stands in the order of playback changes seen on the
    // bus (one counter for all players, 0 for never): the last change into
    // "Playing" and the last change out of it.
    std::uint64_t startedPlaying = 0;
    std::uint64_t stoppedPlaying = 0;

    friend bool operator==(const MediaPlayerInfo&, const MediaPlayerInfo&) = default;
};

// A player's current track; every field is absent when the player does not
// publish it (or publishes it with another type).
struct MediaPlayerMetadata {
    std::optional<std::string> title;          // xesam:title
    std::vector<std::string> artists;          // xesam:artist
    std::optional<std::string> album;          // xesam:album
    std::optional<std::int64_t> lengthMicros;  // mpris:length
    std::optional<std::string> artUrl;         // mpris:artUrl
    std::optional<std::string> trackId;        // mpris:trackid

    friend bool operator==(const MediaPlayerMetadata&, const MediaPlayerMetadata&) = default;
};

// Every property of a player that Velmora reads, taken in one request.
struct MediaPlayerState {
    std::string playbackStatus;  // empty when absent
    MediaPlayerMetadata metadata;
    std::optional<std::int64_t> positionMicros;
    bool canPlay = false;
    bool canPause = false;
    bool canGoNext = false;
    bool canGoPrevious = false;
    bool canControl = false;

    friend bool operator==(const MediaPlayerState&, const MediaPlayerState&) = default;
};

// How one request to a player ended. `notOwned`: the player's name has no
// owner, or another connection than the one asked for owns it now.
enum class MediaPlayerStatus { ok, timedOut, notOwned, error };

const char* toString(MediaPlayerStatus status);

struct MediaPlayerReading {
    MediaPlayerStatus status = MediaPlayerStatus::error;
    MediaPlayerState state;  // meaningful only when status is ok
};

enum class MediaPlayerCommand { playPause, next, previous };

// What changed on the bus: a player appeared (or its name changed owner), a
// player vanished, or one of a player's properties changed.
struct MediaPlayerChange {
    enum class Kind { appeared, vanished, properties };
    Kind kind;
    std::string busName;
};

// The media players of the session bus (MPRIS 2): every connection owning a
// name under kMediaPlayerBusPrefix. The list is kept from the bus's own
// notifications and answers from memory; reading and commanding a player
// block until it answers or the time-out passes, so they are called from a
// serial queue, never from the main thread. A player that never answers
// holds a call for `timeout` seconds and no longer.
class MediaPlayers {
public:
    virtual ~MediaPlayers() = default;

    // Any thread. The players now on the bus, ordered by bus name.
    virtual std::vector<MediaPlayerInfo> players() const = 0;

    // Not the main thread. Reads the player that owns `busName` now.
    virtual MediaPlayerReading read(std::string_view busName, double timeout) = 0;
    // Not the main thread. Reads the position alone (it is never signalled).
    virtual std::optional<std::int64_t> position(std::string_view busName, double timeout) = 0;

    // Not the main thread. Calls the command's method once on `player`, the
    // one listed before: `notOwned` with no call made when player.busName is
    // no longer owned by player.uniqueName. A player that answers with an
    // error gives its own words for it in `refusal` ("Not currently
    // playing"), when asked for them.
    virtual MediaPlayerStatus command(const MediaPlayerInfo& player, MediaPlayerCommand command,
                                      double timeout, std::string* refusal = nullptr) = 0;

    // Main thread; `changed` runs on the main thread, after players() has
    // taken the change in.
    virtual Subscription observe(std::function<void(const MediaPlayerChange&)> changed) = 0;
};

}  // namespace velmora::platform

#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Velmora/music/music_ax_client.h"
#include "Velmora/music/track_text.h"
#include "Velmora/platform/media_players.h"

namespace velmora::music {

// One media player on the bus (by its well-known name), read and commanded
// as MusicAccessibility reads and presses Music: the snapshot maps the
// player's properties, a press calls the command's method once. The
// playback state and track come from one request for all properties, the
// listing (owner, pid) from the service's memory. The service outlives it.
class MprisMusicClient final : public MusicAXClient {
public:
    // Each request's bound. Players answer within milliseconds; one that
    // does not is treated like Music's user interface not answering.
    static constexpr double kCallTimeout = 0.5;
    // The longest title, artist or album kept, in user-perceived characters.
    static constexpr std::size_t kTextLimit = 300;

    MprisMusicClient(platform::MediaPlayers& players, std::string busName, double timeout = kCallTimeout);

    const std::string& busName() const { return busName_; }

    MusicAXSnapshot snapshot(bool includeTrack = false) override;
    std::int32_t press(const MusicAXSnapshot& snapshot, std::string_view command) override;
    Pressed pressExplained(const MusicAXSnapshot& snapshot, std::string_view command) override;
    // Every change the service reports for this bus name.
    platform::Subscription watch(std::function<void()> changed) override;

    // The snapshot of a player listed as `player` whose properties are
    // `state`; the track key and fraction only with `includeTrack`.
    static MusicAXSnapshot snapshotOf(const platform::MediaPlayerInfo& player,
                                      const platform::MediaPlayerState& state, bool includeTrack);

private:
    platform::MediaPlayers& players_;
    std::string busName_;
    double timeout_;
};

// The title, artist and album of a player's metadata as they are shown,
// each cut to kTextLimit: absent when it names no title, artist or album at
// all. Artists are joined with ", ".
std::optional<TrackText> trackTextOf(const platform::MediaPlayerMetadata& metadata);
// The track key of those texts.
std::optional<std::string> trackKeyOf(const platform::MediaPlayerMetadata& metadata);

// How far into the track the player is, within [0, 1]: absent without a
// positive length or a position. A position past the length (players round
// the length, or report the end late) is the end.
std::optional<double> progressOf(std::optional<std::int64_t> positionMicros,
                                 std::optional<std::int64_t> lengthMicros);

}  // namespace velmora::music

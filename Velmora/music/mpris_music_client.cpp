/*
 * Reads one player on the bus into a MusicAXSnapshot and sends it playback commands, so that
 * callers of MusicAXClient can treat it like any other client. snapshot() finds the player in the
 * service's listing, requests its properties and has snapshotOf() translate them. pressExplained()
 * takes such a snapshot back, compares it with the listing and calls one method. Failures on the
 * bus come back as an availability or an Accessibility status, and what was seen travels in the
 * snapshot rather than in the client.
 */
#include "Velmora/music/mpris_music_client.h"

#include <optional>

#include "Velmora/music/track_text.h"
#include "Velmora/platform/text.h"

namespace velmora::music {

using platform::MediaPlayerInfo;
using platform::MediaPlayerState;
using platform::MediaPlayerStatus;
using Availability = MusicAXSnapshot::Availability;
using Playback = MusicAXSnapshot::Playback;

namespace {

// `trusted` is true throughout because this route needs no Accessibility permission; perform()
// would otherwise turn its commands away. snapshotOf() also starts from this and fills in the
// rest.
MusicAXSnapshot early(Availability availability, std::int32_t pid, const char* detail) {
    return MusicAXSnapshot{
        .availability = availability, .trusted = true, .pid = pid, .detail = detail, .viaMpris = true};
}

std::optional<MediaPlayerInfo> listed(const platform::MediaPlayers& players, const std::string& busName) {
    for (auto& player : players.players()) {
        if (player.busName == busName) return player;
    }
    return std::nullopt;
}

// Counts graphemes rather than bytes, so the cut does not split an accented letter or a joined
// emoji.
std::string cut(const std::string& text) {
    return platform::prefixOfGraphemes(text, MprisMusicClient::kTextLimit);
}

}  // namespace

std::optional<TrackText> trackTextOf(const platform::MediaPlayerMetadata& metadata) {
    std::string artist;
    for (const auto& name : metadata.artists) {
        if (name.empty()) continue;
        // The separator depends on the text so far, not on the index: "A", "" and "B" give "A, B",
        // and a leading empty name leaves no stray comma.
        if (!artist.empty()) artist += ", ";
        artist += name;
    }
    // The artists are cut after joining, so the limit holds for the whole line and not for each
    // name.
    TrackText text{cut(metadata.title.value_or("")), cut(artist), cut(metadata.album.value_or(""))};
    if (text.title.empty() && text.artist.empty() && text.album.empty()) return std::nullopt;
    return text;
}

// Built from the cut texts: two tracks whose texts agree after the cut have the same key, and a
// change between them is not seen as a track change.
std::optional<std::string> trackKeyOf(const platform::MediaPlayerMetadata& metadata) {
    auto text = trackTextOf(metadata);
    if (!text) return std::nullopt;
    return text->key();
}

std::optional<double> progressOf(std::optional<std::int64_t> positionMicros,
                                 std::optional<std::int64_t> lengthMicros) {
    // A length of zero is turned away before it can reach the division. 30 s into 120 s gives
    // 0.25, and 200.4 s into 200 s gives 1.0.
    if (!positionMicros || !lengthMicros || *lengthMicros <= 0 || *positionMicros < 0) return std::nullopt;
    if (*positionMicros >= *lengthMicros) return 1.0;
    return static_cast<double>(*positionMicros) / static_cast<double>(*lengthMicros);
}

MprisMusicClient::MprisMusicClient(platform::MediaPlayers& players, std::string busName, double timeout)
    : players_(players), busName_(std::move(busName)), timeout_(timeout) {}

MusicAXSnapshot MprisMusicClient::snapshotOf(const MediaPlayerInfo& player, const MediaPlayerState& state,
                                             bool includeTrack) {
    // Starts as unavailable and is raised to ready below; a status other than the three known ones
    // returns it as it stands, with the player's pid.
    MusicAXSnapshot result = early(Availability::unavailable, player.pid, detail::kNoPlaybackState);
    std::optional<Playback> playback;
    if (state.playbackStatus == "Playing") {
        playback = Playback::playing;
    } else if (state.playbackStatus == "Paused" || state.playbackStatus == "Stopped") {
        // Stopped counts as paused because the next play/pause should start playback in both
        // cases; `stopped` keeps the difference for the detail text.
        playback = Playback::paused;
    }
    result.stopped = state.playbackStatus == "Stopped";
    if (!playback) return result;
    result.availability = Availability::ready;
    result.playback = playback;
    // A player that cannot be controlled offers nothing, whatever else it says.
    result.enabled = state.canControl && (*playback == Playback::playing ? state.canPause : state.canPlay);
    if (!result.enabled) {
        result.detail = detail::kPlaybackDisabled;
    } else {
        result.detail = result.stopped ? detail::kStopped : detail::kPlayerReady;
    }
    // Independent of `enabled`: a player that cannot pause may still offer "next". Without
    // canControl both are off, even if canGoNext is true.
    result.navigationEnabled = {{"next", state.canControl && state.canGoNext},
                                {"previous", state.canControl && state.canGoPrevious}};
    // The key and the fraction are what confirm "next" and "previous"; other readings can do
    // without them.
    if (includeTrack) {
        result.trackKey = trackKeyOf(state.metadata);
        result.progressFraction = progressOf(state.positionMicros, state.metadata.lengthMicros);
    }
    return result;
}

MusicAXSnapshot MprisMusicClient::snapshot(bool includeTrack) {
    // The listing comes first: it supplies the pid, and a player already gone costs no request.
    auto player = listed(players_, busName_);
    if (!player) return early(Availability::notRunning, 0, detail::kNotRunning);
    auto reading = players_.read(busName_, timeout_);
    switch (reading.status) {
        case MediaPlayerStatus::ok:
            return snapshotOf(*player, reading.state, includeTrack);
        // The player left the bus between the listing and the read, which counts the same as never
        // having been listed.
        case MediaPlayerStatus::notOwned:
            return early(Availability::notRunning, 0, detail::kNotRunning);
        case MediaPlayerStatus::timedOut:
        case MediaPlayerStatus::error:
            break;
    }
    // A player that is listed but silent keeps its pid, so that callers can tell it from one that
    // is not running.
    return early(Availability::unavailable, player->pid, detail::kNotResponding);
}

std::int32_t MprisMusicClient::press(const MusicAXSnapshot& snapshot, std::string_view command) {
    return pressExplained(snapshot, command).status;
}

// Answers in Accessibility codes so that the caller judges each client by the same rules.
// kInvalidUIElement stands for an unknown or unoffered command and for a player that is gone or
// replaced.
MusicAXClient::Pressed MprisMusicClient::pressExplained(const MusicAXSnapshot& snapshot,
                                                        std::string_view command) {
    platform::MediaPlayerCommand method;
    if (command == "playpause") {
        method = platform::MediaPlayerCommand::playPause;
    } else if (command == "next") {
        method = platform::MediaPlayerCommand::next;
    } else if (command == "previous") {
        method = platform::MediaPlayerCommand::previous;
    } else {
        return {platform::ax::kInvalidUIElement, {}};
    }
    if (!snapshot.canPerform(command)) return {platform::ax::kInvalidUIElement, {}};
    // A snapshot of a player that has quit, or been restarted, since is
    // never acted on.
    auto player = listed(players_, busName_);
    // The bus name can pass to a new process: a snapshot taken at pid 410 is refused when the
    // listing now says 533.
    if (!player || player->pid != snapshot.pid) return {platform::ax::kInvalidUIElement, {}};
    std::string refusal;
    switch (players_.command(*player, method, timeout_, &refusal)) {
        case MediaPlayerStatus::ok:
            return {platform::ax::kSuccess, {}};
        case MediaPlayerStatus::timedOut:
            // Silence leaves the outcome open, as the player may have obeyed. The caller goes on
            // to look for the effect instead of reporting a refusal.
            return {platform::ax::kCannotComplete, {}};
        case MediaPlayerStatus::notOwned:
            return {platform::ax::kInvalidUIElement, {}};
        case MediaPlayerStatus::error:
            break;
    }
    // An error is the one outcome that carries the player's own words along.
    return {platform::ax::kFailure, std::move(refusal)};
}

platform::Subscription MprisMusicClient::watch(std::function<void()> changed) {
    // The bus name is copied into the closure, so the filter does not reach back into this client.
    return players_.observe([busName = busName_, changed = std::move(changed)](const auto& change) {
        if (change.busName == busName) changed();
    });
}

}  // namespace velmora::music

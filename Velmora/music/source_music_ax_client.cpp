/*
 * Routes each read, press and watch to Music's own client or to a player's MPRIS client, depending
 * on the source current at that moment. Each read or press takes one copy of the source and works
 * from it throughout, so a switch on another thread cannot mix two sources within a call.
 */
#include "Velmora/music/source_music_ax_client.h"

#include "Velmora/music/mpris_music_client.h"

namespace velmora::music {

SourceMusicAXClient::SourceMusicAXClient(std::shared_ptr<MusicAXClient> music,
                                         std::shared_ptr<platform::MediaPlayers> players,
                                         std::shared_ptr<const CurrentSource> source)
    : music_(std::move(music)), players_(std::move(players)), source_(std::move(source)) {}

MusicAXSnapshot SourceMusicAXClient::snapshot(bool includeTrack) {
    const Source source = source_->get();
    if (source.music) return music_->snapshot(includeTrack);
    // This answer stands when the chosen player does not run; a running one replaces it below.
    MusicAXSnapshot snapshot{.availability = MusicAXSnapshot::Availability::notRunning,
                             .trusted = true,
                             .detail = detail::kNotRunning,
                             .viaMpris = true};
    if (source.isRunningPlayer())
        snapshot = MprisMusicClient(*players_, source.busName).snapshot(includeTrack);
    // Set last because the player's snapshot overwrites the whole value; pressExplained() relies
    // on it to tell player snapshots from Music's.
    snapshot.identity = source.identity;
    return snapshot;
}

std::int32_t SourceMusicAXClient::press(const MusicAXSnapshot& snapshot, std::string_view command) {
    return pressExplained(snapshot, command).status;
}

MusicAXClient::Pressed SourceMusicAXClient::pressExplained(const MusicAXSnapshot& snapshot,
                                                           std::string_view command) {
    const Source source = source_->get();
    if (source.music) {
        // An identity means the snapshot was read from a player, so its targets do not belong to
        // Music.
        if (!snapshot.identity.empty()) return {platform::ax::kInvalidUIElement, {}};
        return music_->pressExplained(snapshot, command);
    }
    // The player's own client refuses a snapshot of another process.
    if (!source.isRunningPlayer() || snapshot.identity.empty() || snapshot.pid != source.pid) {
        return {platform::ax::kInvalidUIElement, {}};
    }
    return MprisMusicClient(*players_, source.busName).pressExplained(snapshot, command);
}

platform::Subscription SourceMusicAXClient::watch(std::function<void()> changed) {
    // The source is asked at each change, so that a move to another player
    // during a command is seen by the next check as the change it is.
    return players_->observe([source = source_, changed = std::move(changed)](const auto& change) {
        const Source now = source->get();
        if (!now.music && change.busName == now.busName) changed();
    });
}

}  // namespace velmora::music

#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "Velmora/music/music_ax_client.h"
#include "Velmora/music/music_source.h"
#include "Velmora/platform/media_players.h"

namespace velmora::music {

// Reads and presses whatever the source is at the moment of the call: Music
// through its own client, a media player through an MprisMusicClient for its
// bus name. A player's snapshots carry its identity, so that the packet's
// sentences name it. A snapshot is only ever pressed on the source that
// still is the one it was read from; else the press is refused (-25202) and
// nothing is sent. Called from the executor's queue, as any client is
// (`watch` from the main thread).
class SourceMusicAXClient final : public MusicAXClient {
public:
    SourceMusicAXClient(std::shared_ptr<MusicAXClient> music, std::shared_ptr<platform::MediaPlayers> players,
                        std::shared_ptr<const CurrentSource> source);

    MusicAXSnapshot snapshot(bool includeTrack = false) override;
    std::int32_t press(const MusicAXSnapshot& snapshot, std::string_view command) override;
    Pressed pressExplained(const MusicAXSnapshot& snapshot, std::string_view command) override;
    // The changes of whichever player is the source when each is reported;
    // none while Music is.
    platform::Subscription watch(std::function<void()> changed) override;

private:
    std::shared_ptr<MusicAXClient> music_;
    std::shared_ptr<platform::MediaPlayers> players_;
    std::shared_ptr<const CurrentSource> source_;
};

}  // namespace velmora::music

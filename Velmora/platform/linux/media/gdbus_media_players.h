#pragma once

#include <memory>

#include "Velmora/platform/executor.h"
#include "Velmora/platform/media_players.h"

namespace velmora::platform {

// The media players of the session bus over GDBus. A private thread with its
// own GLib main context watches NameOwnerChanged for names under
// "org.mpris.MediaPlayer2", and PropertiesChanged and Seeked on every
// player's object; on each new owner it asks the bus for the owner's pid and
// the player for its Identity, DesktopEntry and PlaybackStatus (each request
// bounded by `listingTimeout` seconds, so a player that never answers is
// listed without them). Changes are posted to `main`.
//
// `players` waits, once, up to a second for the first listing. `read`,
// `position` and `command` go to the name's owner directly with the caller's
// time-out and never auto-start a player.
class GdbusMediaPlayers final : public MediaPlayers {
public:
    explicit GdbusMediaPlayers(MainThread& main, double listingTimeout = 1.0);
    ~GdbusMediaPlayers() override;

    GdbusMediaPlayers(const GdbusMediaPlayers&) = delete;
    GdbusMediaPlayers& operator=(const GdbusMediaPlayers&) = delete;

    std::vector<MediaPlayerInfo> players() const override;
    MediaPlayerReading read(std::string_view busName, double timeout) override;
    std::optional<std::int64_t> position(std::string_view busName, double timeout) override;
    MediaPlayerStatus command(const MediaPlayerInfo& player, MediaPlayerCommand command, double timeout,
                              std::string* refusal = nullptr) override;
    Subscription observe(std::function<void(const MediaPlayerChange&)> changed) override;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::platform

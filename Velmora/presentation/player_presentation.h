#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Velmora/platform/executor.h"
#include "Velmora/platform/geometry.h"
#include "Velmora/platform/media_players.h"
#include "Velmora/platform/packet.h"

namespace velmora::presentation {

// What the companion page needs to present a media player's track, in the
// shape the window inspector gives it for Music: "ready" with the track's
// title, artist, album and track key while the player owns its name, and one
// artwork candidate standing for the player's own artwork ("mpris:artUrl"),
// which the artwork request then reads instead of a window. The revision
// moves with every change of the packet, never without one.
//
// Reads run on the "velmora.presentation" queue; everything else lives on
// the main thread. A refresh asked for while one runs is made once that one
// has ended: a player signals a change once, and a read that began before
// the change (or for the player followed before) must not be the last word.
class PlayerPresentation {
public:
    static constexpr const char* kQueueLabel = "velmora.presentation";
    static constexpr double kReadTimeout = 0.5;
    // The candidate's rectangle: it stands for the artwork, it is not a place
    // on the screen.
    static constexpr double kArtworkSide = 256;

    // The service outlives the presentation.
    PlayerPresentation(platform::Runtime& runtime, platform::MediaPlayers& players);
    ~PlayerPresentation();

    PlayerPresentation(const PlayerPresentation&) = delete;
    PlayerPresentation& operator=(const PlayerPresentation&) = delete;

    // Main thread. Presents the player of `busName` from the next refresh on
    // (empty: none, "unavailable"); until then another name is "waiting".
    void follow(std::string busName);
    const std::string& busName() const { return busName_; }

    // Main thread. Starts one read, or another one after the one running.
    void refresh();

    // Main thread, all of them.
    const platform::Packet& value() const { return value_; }
    const std::vector<platform::Rect>& images() const { return images_; }
    // The artwork address of the track presented; empty without one.
    const std::string& artUrl() const { return artUrl_; }
    long long revision() const { return revision_; }
    // Whether the player's track is presented, and its key (none without
    // one): what the artwork request checks.
    bool ready() const { return ready_; }
    const std::optional<std::string>& trackKey() const { return trackKey_; }
    bool isBusy() const { return busy_; }
    // Invoked on the main thread after a changed packet was published.
    std::function<void()> onChange;

    // The packet (without "revision") of a player listed as `player` whose
    // properties are `reading`; the player's artwork address goes to `artUrl`.
    static platform::Packet packetOf(const std::optional<platform::MediaPlayerInfo>& player,
                                     const platform::MediaPlayerReading& reading, std::string* artUrl);

private:
    void publish(platform::Packet packet, std::string artUrl);

    platform::MainThread& main_;
    platform::MediaPlayers& players_;
    std::shared_ptr<platform::SerialQueue> queue_;

    std::string busName_;
    bool busy_ = false;
    bool again_ = false;
    long long revision_ = 0;
    platform::Packet value_;
    std::vector<platform::Rect> images_;
    std::string artUrl_;
    bool ready_ = false;
    std::optional<std::string> trackKey_;
    // Posted closures find the presentation through this; it expires with it.
    std::shared_ptr<PlayerPresentation*> self_;
};

}  // namespace velmora::presentation

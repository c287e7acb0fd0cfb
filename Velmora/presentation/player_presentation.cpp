/*
 * Reads one media player on a background queue and publishes the outcome on the main thread as a
 * packet with a revision. follow() picks the player and goes back to "waiting"; refresh() queues a
 * read, packetOf() turns its result into a packet, and publish() stores that with the values
 * derived from it and tells the listener. The queue touches no member: it works on copies and on
 * references to the services, and hands its result back in a posted closure. That closure drops
 * the result when the presentation is gone or follows another player by then.
 */
#include "Velmora/presentation/player_presentation.h"

#include <algorithm>
#include <cassert>
#include <utility>

#include "Velmora/music/mpris_music_client.h"

namespace velmora::presentation {

using platform::Packet;

namespace {

// The empty arrays keep "nodes" and "images" present, so a reader finds these keys without a
// player too.
Packet withoutPlayer(const char* state) {
    return Packet{{"state", state}, {"nodes", Packet::array()}, {"images", Packet::array()}};
}

}  // namespace

PlayerPresentation::PlayerPresentation(platform::Runtime& runtime, platform::MediaPlayers& players)
    : main_(runtime.mainThread()),
      players_(players),
      queue_(runtime.makeQueue(kQueueLabel, platform::QualityOfService::utility)),
      value_(withoutPlayer("waiting")),
      self_(std::make_shared<PlayerPresentation*>(this)) {}

PlayerPresentation::~PlayerPresentation() = default;

void PlayerPresentation::follow(std::string busName) {
    assert(main_.isCurrent());
    if (busName == busName_) return;
    busName_ = std::move(busName);
    // What was shown belongs to the player followed before.
    publish(withoutPlayer("waiting"), "");
}

Packet PlayerPresentation::packetOf(const std::optional<platform::MediaPlayerInfo>& player,
                                    const platform::MediaPlayerReading& reading, std::string* artUrl) {
    // A player that is gone, or that does not answer in time, has nothing to show.
    if (!player || reading.status != platform::MediaPlayerStatus::ok) return withoutPlayer("unavailable");
    const auto& metadata = reading.state.metadata;
    Packet track = Packet::object();
    // Without track text the metadata stays an empty object: the state is still "ready", but
    // publish() then finds no track key.
    if (auto text = music::trackTextOf(metadata)) {
        track = Packet{{"title", text->title},
                       {"artist", text->artist},
                       {"album", text->album},
                       {"trackKey", text->key()}};
    }
    Packet images = Packet::array();
    Packet nodes = Packet::array();
    const std::string art = metadata.artUrl.value_or("");
    if (!art.empty()) {
        // The node's imageIndex 0 points at this entry. publish() fills images_ by the same test
        // on the address, so the two must change together.
        images.push_back(Packet::array({0, 0, kArtworkSide, kArtworkSide}));
        nodes.push_back(Packet{{"role", "AXImage"},
                               {"title", ""},
                               {"description", "artwork"},
                               {"depth", 0},
                               {"frame", Packet::array({0, 0, kArtworkSide, kArtworkSide})},
                               {"imageIndex", 0}});
    }
    // Not reached for an unavailable player: the caller's string then keeps its value, which
    // refresh() starts out empty.
    if (artUrl) *artUrl = art;
    return Packet{{"state", "ready"},          {"pid", player->pid},
                  {"player", player->busName}, {"metadata", std::move(track)},
                  {"nodes", std::move(nodes)}, {"images", std::move(images)}};
}

void PlayerPresentation::refresh() {
    assert(main_.isCurrent());
    // One flag stands for however many calls come during a read: three of them lead to one further
    // read.
    if (busy_) {
        again_ = true;
        return;
    }
    busy_ = true;
    // The name is copied because follow() may change the member during the read, and `this` is not
    // captured because the presentation may be destroyed meanwhile.
    queue_->async([&players = players_, &main = main_, busName = busName_,
                   self = std::weak_ptr<PlayerPresentation*>(self_)] {
        auto art = std::make_shared<std::string>();
        std::optional<platform::MediaPlayerInfo> player;
        platform::MediaPlayerReading reading{platform::MediaPlayerStatus::notOwned, {}};
        if (!busName.empty()) {
            const auto listed = players.players();
            const auto found = std::find_if(listed.begin(), listed.end(),
                                            [&](const auto& p) { return p.busName == busName; });
            if (found != listed.end()) {
                player = *found;
                reading = players.read(busName, kReadTimeout);
            }
        }
        auto packet = std::make_shared<Packet>(packetOf(player, reading, art.get()));
        main.post([self, packet, art, busName] {
            auto alive = self.lock();
            if (!alive) return;
            PlayerPresentation& presentation = **alive;
            // Cleared before publishing, so that a refresh() made from onChange can start a read
            // at once.
            presentation.busy_ = false;
            const bool again = std::exchange(presentation.again_, false);
            // A read for a player no longer followed says nothing of the one that is.
            if (busName == presentation.busName_) presentation.publish(std::move(*packet), std::move(*art));
            if (again) presentation.refresh();
        });
    });
}

void PlayerPresentation::publish(Packet packet, std::string artUrl) {
    // The stored packet may carry a revision and the new one does not yet, so it is left out of
    // the comparison. A first follow() thus publishes nothing: "waiting" is already the value.
    Packet previous = value_;
    previous.erase("revision");
    if (previous == packet && artUrl == artUrl_) return;
    ++revision_;
    images_.clear();
    if (!artUrl.empty()) images_.push_back(platform::Rect(0, 0, kArtworkSide, kArtworkSide));
    artUrl_ = std::move(artUrl);
    packet["revision"] = revision_;
    ready_ = packet.value("state", "") == "ready";
    trackKey_.reset();
    if (auto track = packet.find("metadata"); track != packet.end() && track->is_object()) {
        if (auto key = track->find("trackKey"); key != track->end() && key->is_string()) {
            trackKey_ = key->get<std::string>();
        }
    }
    value_ = std::move(packet);
    // Comes last, so that the listener sees packet, images and track key of the same revision.
    if (onChange) onChange();
}

}  // namespace velmora::presentation

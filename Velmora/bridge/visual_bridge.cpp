#include "Velmora/bridge/visual_bridge.h"

#include <utility>

namespace velmora {

namespace {

// The music packet's artwork, when it has one as text.
platform::Packet* artworkOf(platform::Packet& packet) {
    auto music = packet.find("music");
    if (music == packet.end() || !music->is_object()) return nullptr;
    auto artwork = music->find("artwork");
    return artwork != music->end() && artwork->is_string() ? &*artwork : nullptr;
}

}  // namespace

void VisualBridge::send(platform::Packet packet) {
    if (inFlight_) {
        pending_ = std::move(packet);
        return;
    }
    auto view = webView.lock();
    if (!view) return;
    std::optional<std::string> carried;
    bool reuseArtwork = false;
    if (const platform::Packet* artwork = artworkOf(packet)) {
        const auto& text = artwork->get_ref<const std::string&>();
        if (pageArtwork_ && *pageArtwork_ == text) {
            reuseArtwork = true;
            packet["music"].erase("artwork");
        } else {
            carried = text;  // a copy only when the artwork is new to the page
        }
    }
    auto json = platform::serializeASCII(packet);
    if (!json) return;
    inFlight_ = true;
    std::weak_ptr<VisualBridge> weak = weak_from_this();
    view->postPacket(*json, reuseArtwork,
                     [weak, sent = std::move(packet), carried = std::move(carried)](
                         platform::PacketDelivery delivery) mutable {
                         if (auto self = weak.lock()) self->delivered(delivery, std::move(sent), std::move(carried));
                     });
}

void VisualBridge::delivered(platform::PacketDelivery delivery, platform::Packet sent,
                             std::optional<std::string> carried) {
    inFlight_ = false;
    switch (delivery) {
    case platform::PacketDelivery::delivered:
        if (carried) pageArtwork_ = std::move(carried);
        break;
    case platform::PacketDelivery::needsArtwork:
        // A new page: this packet again, whole, unless a newer one waits.
        if (!pending_ && pageArtwork_) {
            sent["music"]["artwork"] = std::move(*pageArtwork_);
            pending_ = std::move(sent);
        }
        pageArtwork_.reset();
        break;
    case platform::PacketDelivery::failed:
        // The page may be gone with what it held.
        pageArtwork_.reset();
        break;
    }
    if (!pending_) return;
    auto next = std::move(*pending_);
    pending_.reset();
    send(std::move(next));
}

}  // namespace velmora

#include "Velmora/bridge/visual_bridge.h"

#include <utility>

namespace velmora {

using platform::kPageKeptEntries;
using platform::Packet;

namespace {

Packet* musicOf(Packet& packet) {
    auto music = packet.find("music");
    return music != packet.end() && music->is_object() ? &*music : nullptr;
}

}  // namespace

void VisualBridge::send(Packet packet) {
    if (inFlight_) {
        pending_ = std::move(packet);
        return;
    }
    auto view = webView.lock();
    if (!view) return;
    KeptValues carried;  // entries new to the page, held once it takes them
    KeptValues leftOut;  // entries the page puts back, for a page that turns out to hold none
    bool reuse = false;
    if (Packet* music = musicOf(packet)) {
        // The page's side puts back every entry it holds that a packet for
        // reuse leaves out: such a packet must name, or leave out, each.
        bool namesAllHeld = true;
        for (std::size_t i = 0; i < kPageKeptEntries.size(); ++i) {
            if (pageKept_[i] && !music->contains(kPageKeptEntries[i])) namesAllHeld = false;
        }
        for (std::size_t i = 0; i < kPageKeptEntries.size(); ++i) {
            auto entry = music->find(kPageKeptEntries[i]);
            if (entry == music->end()) continue;
            if (namesAllHeld && pageKept_[i] && *pageKept_[i] == *entry) {
                leftOut[i] = std::move(*entry);
                music->erase(entry);
                reuse = true;
            } else {
                carried[i] = *entry;  // a copy only when the entry is new to the page
            }
        }
    }
    auto json = platform::serializeASCII(packet);
    if (!json) return;
    inFlight_ = true;
    lastSentBytes_ = json->size();
    std::weak_ptr<VisualBridge> weak = weak_from_this();
    view->postPacket(*json, reuse,
                     [weak, sent = std::move(packet), carried = std::move(carried),
                      leftOut = std::move(leftOut)](platform::PacketDelivery delivery) mutable {
                         if (auto self = weak.lock()) {
                             self->delivered(delivery, std::move(sent), std::move(carried), std::move(leftOut));
                         }
                     });
}

void VisualBridge::delivered(platform::PacketDelivery delivery, Packet sent, KeptValues carried,
                             KeptValues leftOut) {
    inFlight_ = false;
    switch (delivery) {
    case platform::PacketDelivery::delivered:
        for (std::size_t i = 0; i < kPageKeptEntries.size(); ++i) {
            if (carried[i]) pageKept_[i] = std::move(carried[i]);
        }
        break;
    case platform::PacketDelivery::needsArtwork:
        // A new page: this packet again, whole, unless a newer one waits.
        if (!pending_) {
            for (std::size_t i = 0; i < kPageKeptEntries.size(); ++i) {
                if (leftOut[i]) sent["music"][std::string(kPageKeptEntries[i])] = std::move(*leftOut[i]);
            }
            pending_ = std::move(sent);
        }
        pageKept_ = {};
        break;
    case platform::PacketDelivery::failed:
        // The page may be gone with what it held.
        pageKept_ = {};
        break;
    }
    if (!pending_) return;
    auto next = std::move(*pending_);
    pending_.reset();
    send(std::move(next));
}

}  // namespace velmora

#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "Velmora/platform/packet.h"
#include "Velmora/platform/page_kept_entries.h"
#include "Velmora/platform/web_view.h"

namespace velmora {

// Pushes state packets into the page. At most one packet is outstanding;
// packets that arrive meanwhile collapse to the newest, so a slow page sees
// fresh state rather than a backlog. The music packet's kept entries
// (platform::kPageKeptEntries: the artwork, a data address of many
// kilobytes, the same for a whole track) cross only when the page does not
// hold them yet: once a page has taken one, packets with the same value leave
// it out and the page's side puts it back. A page that holds none (reloaded,
// its process restarted) says so, and the packet goes again with them. Main
// thread only.
class VisualBridge : public std::enable_shared_from_this<VisualBridge> {
public:
    VisualBridge() = default;
    VisualBridge(const VisualBridge&) = delete;
    VisualBridge& operator=(const VisualBridge&) = delete;

    std::weak_ptr<platform::WebView> webView;

    void send(platform::Packet packet);

    bool inFlight() const { return inFlight_; }
    const std::optional<platform::Packet>& pending() const { return pending_; }

    // The bytes of the last packet handed to the page, as it crossed.
    std::size_t lastSentBytes() const { return lastSentBytes_; }

private:
    // A value per kept entry, in the order of platform::kPageKeptEntries.
    using KeptValues = std::array<std::optional<platform::Packet>, platform::kPageKeptEntries.size()>;

    void delivered(platform::PacketDelivery delivery, platform::Packet sent, KeptValues carried,
                   KeptValues leftOut);

    bool inFlight_ = false;
    std::optional<platform::Packet> pending_;
    // What the page has confirmed it holds; nothing when unknown.
    KeptValues pageKept_;
    std::size_t lastSentBytes_ = 0;
};

}  // namespace velmora

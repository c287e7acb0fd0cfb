#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Velmora/platform/packet.h"
#include "Velmora/platform/web_view.h"

namespace velmora {

// Pushes state packets into the page. At most one packet is outstanding;
// packets that arrive meanwhile collapse to the newest, so a slow page sees
// fresh state rather than a backlog. The music packet's artwork (a data
// address of many kilobytes, the same for a whole track) crosses only when
// the page does not hold it yet: once a page has taken one, packets with the
// same artwork leave it out and the page's side puts it back. A page that
// holds none (reloaded, its process restarted) says so, and the packet goes
// again with the artwork. Main thread only.
class VisualBridge : public std::enable_shared_from_this<VisualBridge> {
public:
    VisualBridge() = default;
    VisualBridge(const VisualBridge&) = delete;
    VisualBridge& operator=(const VisualBridge&) = delete;

    std::weak_ptr<platform::WebView> webView;

    void send(platform::Packet packet);

    bool inFlight() const { return inFlight_; }
    const std::optional<platform::Packet>& pending() const { return pending_; }

private:
    void delivered(platform::PacketDelivery delivery, platform::Packet sent, std::optional<std::string> carried);

    bool inFlight_ = false;
    std::optional<platform::Packet> pending_;
    // The artwork the page has confirmed it holds; nothing when unknown.
    std::optional<std::string> pageArtwork_;
};

}  // namespace velmora

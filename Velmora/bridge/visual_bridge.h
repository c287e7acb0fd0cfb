#pragma once

#include <memory>
#include <optional>

#include "Velmora/platform/packet.h"
#include "Velmora/platform/web_view.h"

namespace velmora {

// Pushes state packets into the page. At most one evaluation is outstanding;
// packets that arrive meanwhile collapse to the newest, so a slow page sees
// fresh state rather than a backlog. Main thread only.
class VisualBridge : public std::enable_shared_from_this<VisualBridge> {
public:
    VisualBridge() = default;
    VisualBridge(const VisualBridge&) = delete;
    VisualBridge& operator=(const VisualBridge&) = delete;

    std::weak_ptr<platform::WebView> webView;

    void send(const platform::Packet& packet);

    bool inFlight() const { return inFlight_; }
    const std::optional<platform::Packet>& pending() const { return pending_; }

private:
    bool inFlight_ = false;
    std::optional<platform::Packet> pending_;
};

}  // namespace velmora

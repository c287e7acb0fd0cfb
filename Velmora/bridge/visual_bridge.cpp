/*
 * Wraps each packet in a script call, and lets the completion callback clear the in-flight flag
 * and send the packet that waited.
 */
#include "Velmora/bridge/visual_bridge.h"

namespace velmora {

void VisualBridge::send(const platform::Packet& packet) {
    if (inFlight_) {
        pending_ = packet;
        return;
    }
    auto json = platform::serializeASCII(packet);
    if (!json) return;
    auto view = webView.lock();
    if (!view) return;
    // Set before the call, so that a completion which runs at once is not overwritten afterwards.
    inFlight_ = true;
    std::weak_ptr<VisualBridge> weak = weak_from_this();
    // The optional call does nothing on a page that has not defined receiveNative yet.
    view->evaluateJavaScript("window.receiveNative?.(" + *json + ")", [weak](platform::ScriptResult) {
        auto self = weak.lock();
        if (!self) return;
        self->inFlight_ = false;
        if (!self->pending_) return;
        auto next = std::move(*self->pending_);
        self->pending_.reset();
        self->send(next);
    });
}

}  // namespace velmora

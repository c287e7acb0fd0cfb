/*
 * Binds a capsule window's callbacks to the panel's own hooks and keeps a bounded log of left
 * button activity. Window events arrive in sendEvent, which records a press or release first, then
 * announces a press, and finally decides whether the page receives it. The handlers capture this,
 * so they are installed at construction and cleared before the panel goes away.
 */
#include "Velmora/panel/companion_panel.h"

namespace velmora {

using platform::EventType;
using platform::MouseEvent;

CompanionPanel::CompanionPanel(std::unique_ptr<platform::CapsuleWindow> window, platform::Clock& clock)
    : window_(std::move(window)), clock_(clock) {
    window_->setCanBecomeKey(false);
    window_->setEventHandler([this](const MouseEvent& event) { return sendEvent(event); });
    window_->setCancelOperation([this] {
        // Runs a copy, so a hook that replaces or clears itself while running does not destroy the
        // function being executed.
        if (auto escape = onEscape) escape();
    });
    window_->setResignKeyHandler([this] {
        if (auto lost = onFocusLost) lost();
    });
}

CompanionPanel::~CompanionPanel() {
    window_->setEventHandler(nullptr);
    window_->setCancelOperation(nullptr);
    window_->setResignKeyHandler(nullptr);
}

void CompanionPanel::setExpanded(bool expanded) {
    expanded_ = expanded;
    window_->setCanBecomeKey(expanded);
}

void CompanionPanel::record(const MouseEvent& event) {
    platform::Packet record{
        {"at", clock_.wallClock()},
        {"phase", event.type == EventType::leftMouseDown ? "down" : "up"},
        {"x", event.locationInWindow.x},
        {"y", event.locationInWindow.y},
        // Before anything below can make the window key.
        {"keyBefore", window_->isKeyWindow()},
    };
    lastMouseInput = record;
    // The copy into lastMouseInput comes first, because this move empties the record.
    recentPointerEvents.push_back(std::move(record));
    while (recentPointerEvents.size() > keptPointerEvents) recentPointerEvents.pop_front();
}

bool CompanionPanel::sendEvent(const MouseEvent& event) {
    const bool down = event.type == EventType::leftMouseDown;
    if (down || event.type == EventType::leftMouseUp) {
        record(event);
        if (down) {
            ++mouseDownCount;
            if (auto pointerDown = onPointerDown) pointerDown();
        }
    }
    if (!expanded_ && down && onCompactPress) {
        // Swallowed: the page never sees a press on the collapsed capsule.
        auto press = onCompactPress;
        // May expand the panel or start a drag before returning; no member is read afterwards.
        press(event);
        return false;
    }
    return true;
}

}  // namespace velmora

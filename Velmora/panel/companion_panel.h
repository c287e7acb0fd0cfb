#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "Velmora/platform/capsule_window.h"
#include "Velmora/platform/clock.h"
#include "Velmora/platform/packet.h"

namespace velmora {

// The capsule's window: the desktop's capsule window with the pointer
// bookkeeping of the panel. Every event of the window passes through
// `sendEvent`, which records left presses and releases, and hands a left
// press on the collapsed capsule to `onCompactPress` instead of the page.
// Main thread only.
class CompanionPanel {
public:
    static constexpr std::size_t keptPointerEvents = 24;

    CompanionPanel(std::unique_ptr<platform::CapsuleWindow> window, platform::Clock& clock);
    ~CompanionPanel();

    CompanionPanel(const CompanionPanel&) = delete;
    CompanionPanel& operator=(const CompanionPanel&) = delete;

    platform::CapsuleWindow& window() const { return *window_; }

    // Mirrors the controller's state; the window may become key only while
    // expanded.
    bool expanded() const { return expanded_; }
    void setExpanded(bool expanded);
    bool canBecomeKey() const { return expanded_; }

    // The window's dispatch: true hands the event on to the content.
    bool sendEvent(const platform::MouseEvent& event);

    std::function<void()> onEscape;
    // The desktop took the keyboard focus from the expanded panel.
    std::function<void()> onFocusLost;
    std::int64_t mouseDownCount = 0;
    platform::Packet lastMouseInput = platform::Packet::object();
    std::deque<platform::Packet> recentPointerEvents;
    std::function<void()> onPointerDown;
    std::function<void(const platform::MouseEvent&)> onCompactPress;

private:
    void record(const platform::MouseEvent& event);

    std::unique_ptr<platform::CapsuleWindow> window_;
    platform::Clock& clock_;
    bool expanded_ = false;
};

}  // namespace velmora

#pragma once

#include <cstdint>

#include "Velmora/platform/geometry.h"

namespace velmora::platform {

// The kinds of pointer events, numbered as the masks below count them.
enum class EventType : int {
    leftMouseDown = 1,
    leftMouseUp = 2,
    rightMouseDown = 3,
    rightMouseUp = 4,
    mouseMoved = 5,
    leftMouseDragged = 6,
    rightMouseDragged = 7,
    scrollWheel = 22,
    otherMouseDown = 25,
    otherMouseUp = 26,
    otherMouseDragged = 27,
};

// A set of event types: bit n stands for the type numbered n.
using EventMask = std::uint64_t;

constexpr EventMask eventMask(EventType type) {
    return EventMask{1} << static_cast<int>(type);
}
constexpr bool matches(EventMask mask, EventType type) {
    return (mask & eventMask(type)) != 0;
}
constexpr bool isMouseDown(EventType type) {
    return type == EventType::leftMouseDown || type == EventType::rightMouseDown ||
           type == EventType::otherMouseDown;
}

// One pointer event.
struct MouseEvent {
    EventType type = EventType::mouseMoved;
    // In the window's coordinates (points, origin at its bottom left). For an
    // event outside our windows (a global monitor's), in global coordinates.
    Point locationInWindow;
    // The window it belongs to; 0 for an event outside our windows.
    std::int64_t windowNumber = 0;
    // Seconds of system uptime.
    double timestamp = 0;
    int clickCount = 0;
    double pressure = 0;
    // Told apart by whoever makes synthetic events; 0 for real ones.
    std::int64_t eventNumber = 0;
    // For scrollWheel: how far, in lines (positive is up and left).
    double scrollingDeltaX = 0;
    double scrollingDeltaY = 0;
};

}  // namespace velmora::platform

#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Velmora/platform/geometry.h"
#include "Velmora/platform/subscription.h"

namespace velmora::platform {

// One screen, in global coordinates (origin at the bottom left of the primary
// screen, y up).
struct Screen {
    Rect frame;
    // The frame less what the desktop reserves (panels, docks: the work area).
    Rect visibleFrame;
    // The top inset of the area that is safe to draw in (a camera housing).
    double safeAreaTopInset = 0;
    // Stable for as long as the screen stays connected; never 0.
    std::int64_t displayNumber = 0;
    // The monitor's model, for people; empty when the monitor does not say.
    std::string localizedName;
    // Where the monitor is plugged in ("DP-1"); empty when unknown.
    std::string connector;

    friend bool operator==(const Screen&, const Screen&) = default;
};

// The connected screens. Main thread only.
class Screens {
public:
    virtual ~Screens() = default;

    // Every screen, in the system's order (the primary one first).
    virtual std::vector<Screen> screens() const = 0;
    // The primary screen; absent only when there are no screens at all.
    virtual std::optional<Screen> mainScreen() const = 0;
    // Called after the screens change: one added or removed, a frame or a
    // work area changed. Several changes in a row may arrive as one call.
    virtual Subscription observeChanges(std::function<void()> changed) = 0;
};

}  // namespace velmora::platform

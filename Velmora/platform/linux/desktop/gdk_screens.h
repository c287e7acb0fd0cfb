#pragma once

#include <memory>

#include "Velmora/platform/linux/desktop/x11_coordinates.h"
#include "Velmora/platform/screens.h"

namespace velmora::platform {

// The screens of the default GDK display (X11): the monitors, primary first,
// with their work areas, in global coordinates. Changes come from the
// monitors' own signals and from the root window's _NET_WORKAREA (or
// _GTK_WORKAREAS_D<desktop>), which a window manager rewrites when a panel
// reserves a strut. Between changes an answer is kept for at most half a
// second (see kKeepMicroseconds).
class GdkScreens final : public Screens {
public:
    GdkScreens();
    ~GdkScreens() override;

    GdkScreens(const GdkScreens&) = delete;
    GdkScreens& operator=(const GdkScreens&) = delete;

    std::vector<Screen> screens() const override;
    std::optional<Screen> mainScreen() const override;
    Subscription observeChanges(std::function<void()> changed) override;

    // The translation for the primary monitor of the default display as it is
    // now; the identity when there is no monitor.
    static Coordinates currentCoordinates();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::platform

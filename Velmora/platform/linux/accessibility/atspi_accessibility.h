#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Velmora/platform/accessibility.h"

namespace velmora::platform {

namespace atspi {
class Bus;
}

// Accessibility over AT-SPI 2, spoken directly on the accessibility bus with
// GDBus: every request carries its own time-out, nothing is cached (a frozen
// application looks frozen), and every error comes back as an absent value
// or an error code. Safe from any thread; the bus connection is shared.
// The desktop's own services are asked by name with activation allowed, so a
// bus launcher or registry that has died is started again by the next
// request that needs it (applications are never started).
//
// How the accessibility names map to AT-SPI:
//   "AXRole"                   the role, as the AX role names ("AXMenuItem", "AXStaticText", ...)
//   "AXTitle", "AXDescription" name, description
//   "AXValue"                  the Value interface's current value, else the Text interface's text,
//                              else the name
//   "AXMinValue", "AXMaxValue" the Value interface's limits
//   "AXEnabled", "AXMinimized" the states ENABLED and ICONIFIED
//   "AXPosition", "AXSize"     Component extents in screen coordinates (y down)
//   "AXChildren"               the children, in one request
//   "AXWindows"                the application's children with a window role
//   "AXMenuBar"                the first menu bar below the application's first window
//   "AXPress"                  the action "click", "press" or "activate"
class AtspiAccessibility final : public Accessibility {
public:
    AtspiAccessibility();
    ~AtspiAccessibility() override;

    AXTrust trust() override;
    AXApplication findApplication(int pid, double timeout = AXElement::kDefaultTimeout) override;
    // The application's AT-SPI events, registered with the registry and
    // matched on the bus by its bus name, signal and detail, so that no
    // other event wakes this process:
    //   "AXTitleChanged"     PropertyChange "accessible-name" (the new name is the title)
    //   "AXValueChanged"     PropertyChange "accessible-value"
    //   "AXEnabledChanged"   StateChanged "enabled" or "sensitive"
    //   "AXMinimizedChanged" StateChanged "iconified", Window Minimize and Restore
    //   "AXChildrenChanged"  ChildrenChanged, Window Create and Destroy
    // Empty for an element of another service or of a bus that has since
    // been replaced or is not connected now.
    Subscription observe(const AXElement& element, const std::vector<std::string>& names,
                         std::function<void(const AXNotification&)> notify) override;

    // D-Bus requests made so far by this service and its elements, for
    // measurements.
    std::uint64_t requestCount() const;

private:
    std::shared_ptr<atspi::Bus> bus_;
};

}  // namespace velmora::platform

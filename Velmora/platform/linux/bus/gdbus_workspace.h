#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "Velmora/platform/workspace.h"

namespace velmora::platform {

// The desktop's workspace on the session bus. An application runs when some
// connection owns the bus name equal to its bundle identifier; its process is
// that owner's (GetConnectionUnixProcessID).
//
// Each identifier asked for is watched from then on (NameOwnerChanged through
// g_bus_watch_name) on a private thread with its own GLib main context, so the
// answers come from memory and need no main loop of the caller's. Only the
// first question about an identifier waits, briefly, for the bus to tell who
// owns the name now.
//
// An application is launched through its desktop entry, named after its
// bundle identifier ("com.apple.Music.desktop"), and has started once it owns
// its bus name, which it must do within `launchTimeout` seconds.
//
// The accessibility display options come from GSettings (reduce motion is
// org.gnome.desktop.interface enable-animations switched off, increase
// contrast org.gnome.desktop.a11y.interface high-contrast), each schema looked
// up before use so that a desktop without it reads false. The desktop has no
// setting for reduced transparency: that one is Velmora's own, set with
// `setReduceTransparency`. The settings are opened on the first question, on
// the main thread, and report their changes there.
//
// An address opens in the application that handles its scheme. The system-
// settings addresses ("x-apple.systempreferences:...") open the desktop's own
// panel for the same thing instead, the first one installed of
// settingsPanelsFor(); where none is, or the pane has no equivalent here,
// nothing opens.
// The desktop entries that stand for a system-settings address, best first;
// absent for an address of another scheme, empty for a settings pane that has
// no equivalent on this desktop.
std::optional<std::vector<const char*>> settingsPanelsFor(std::string_view address);

class DbusWorkspace final : public Workspace {
public:
    explicit DbusWorkspace(double launchTimeout = 10.0);
    ~DbusWorkspace() override;

    DbusWorkspace(const DbusWorkspace&) = delete;
    DbusWorkspace& operator=(const DbusWorkspace&) = delete;

    std::vector<RunningApplication> runningApplications(std::string_view bundleIdentifier) const override;
    void launchApplication(std::string_view bundleIdentifier, bool activates,
                           std::function<void(LaunchResult)> completion) override;
    bool openURL(std::string_view url) override;
    AccessibilityDisplayOptions accessibilityDisplayOptions() const override;
    Subscription observeAccessibilityDisplayOptions(std::function<void()> changed) override;

    // Main thread. Velmora's own reduced-transparency setting (false until
    // set); a change is reported like the desktop's own options.
    void setReduceTransparency(bool reduce);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::platform

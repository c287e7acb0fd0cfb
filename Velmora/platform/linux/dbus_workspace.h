#pragma once

#include <memory>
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
class DbusWorkspace final : public Workspace {
public:
    DbusWorkspace();
    ~DbusWorkspace() override;

    DbusWorkspace(const DbusWorkspace&) = delete;
    DbusWorkspace& operator=(const DbusWorkspace&) = delete;

    std::vector<RunningApplication> runningApplications(std::string_view bundleIdentifier) const override;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::platform

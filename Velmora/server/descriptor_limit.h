#pragma once

namespace velmora {

// Raises the process's soft limit of open descriptors to its hard limit, as
// desktop programs do: the usual soft limit of 1024 is shared by GLib, GTK,
// WebKit's pipes and the local web server. Leaves the limit as it is when
// raising fails. Returns the soft limit in force afterwards (0 when it
// cannot be read).
unsigned long raiseDescriptorLimit();

}  // namespace velmora

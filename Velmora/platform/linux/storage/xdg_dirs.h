#pragma once

#include <string>

namespace velmora::platform {

// $XDG_CONFIG_HOME when it is set to an absolute path, otherwise ~/.config
// (the XDG base-directory rules: a relative value is ignored).
std::string xdgConfigHome();

// The folder that holds the user-defaults domains: xdgConfigHome() + "/Velmora".
std::string defaultsFolder();

}  // namespace velmora::platform

/*
 * Builds the path of the defaults folder by string work alone; the folder itself is neither
 * checked nor created here.
 */
#include "Velmora/platform/linux/storage/xdg_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace velmora::platform {

namespace {

std::string homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // The password database is asked only when HOME is unset or not absolute.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
        return found->pw_dir;
    }
    return "/";
}

}  // namespace

std::string xdgConfigHome() {
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/') return config;
    std::string home = homeDirectory();
    // A home of "/" gives "/.config", and "/home/a" gives "/home/a/.config".
    if (home.empty() || home.back() != '/') home += '/';
    return home + ".config";
}

std::string defaultsFolder() {
    return xdgConfigHome() + "/Velmora";
}

}  // namespace velmora::platform

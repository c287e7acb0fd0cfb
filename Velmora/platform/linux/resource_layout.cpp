/*
 * Finds the folders holding the web page and the web view's extension by probing the disk around
 * the executable.
 */
#include "Velmora/platform/linux/resource_layout.h"

#include <system_error>

namespace velmora::platform {

namespace fs = std::filesystem;

ResourceLayout ResourceLayout::forExecutable(const fs::path& executable) {
    std::error_code error;
    fs::path folder = executable.parent_path();
    // With the error code passed in, a folder that cannot be examined counts as absent instead of
    // throwing.
    if (fs::is_directory(folder / "Web", error)) return {folder, folder / "web-extension"};
    if (folder.filename() == "bin") {
        // For /usr/bin/app the prefix is /usr.
        fs::path prefix = folder.parent_path();
        fs::path shared = prefix / "share" / "velmora";
        if (fs::is_directory(shared / "Web", error)) return {shared, prefix / "lib" / "velmora"};
    }
    return {folder, folder / "web-extension"};
}

fs::path ResourceLayout::currentExecutable() {
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : self;
}

}  // namespace velmora::platform

/*
 * Chooses the resource and extension folders from where the executable lies, and reads the release
 * version from the chosen resource folder.
 */
#include "Velmora/platform/linux/runtime/resource_layout.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "Velmora/platform/packet.h"

namespace velmora::platform {

namespace fs = std::filesystem;

ResourceLayout ResourceLayout::forExecutable(const fs::path& executable) {
    std::error_code error;
    fs::path folder = executable.parent_path();
    // A probe that fails counts as no folder and does not throw.
    if (fs::is_directory(folder / "Web", error)) return {folder, folder / "web-extension"};
    if (folder.filename() == "bin") {
        fs::path prefix = folder.parent_path();
        fs::path shared = prefix / "share" / "velmora";
        // The one result marked as installed: /usr/bin/app gives /usr/share/velmora and
        // /usr/lib/velmora.
        if (fs::is_directory(shared / "Web", error)) return {shared, prefix / "lib" / "velmora", true};
    }
    return {folder, folder / "web-extension"};
}

std::string ResourceLayout::releaseVersion() const {
    std::ifstream in(resources / "Info.json", std::ios::binary);
    if (!in) return "development";
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const Packet info = parsePacket(text);
    // Only an object has keys, so the lookup below is reached with nothing else.
    if (!info.is_object()) return "development";
    auto found = info.find("VelmoraReleaseVersion");
    return found != info.end() && found->is_string() ? found->get<std::string>() : "development";
}

fs::path ResourceLayout::currentExecutable() {
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    // An empty path tells the caller that the link could not be read.
    return error ? fs::path() : self;
}

}  // namespace velmora::platform

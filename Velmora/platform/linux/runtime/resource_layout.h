#pragma once

#include <filesystem>
#include <string>

namespace velmora::platform {

// Where the application's resources lie, found from the executable's own
// location, so that a build tree, an installed copy and an unpacked package
// all run where they are:
//   - beside the executable when a "Web" folder is there (a build tree, or a
//     copy unpacked into one folder), with the web view's extension in
//     "web-extension" beside it as well;
//   - in an installed tree (the executable in <prefix>/bin), the page in
//     <prefix>/share/velmora and the extension in <prefix>/lib/velmora, since
//     nothing but executables may live in bin/.
// With neither, the folder beside the executable: the page then fails to load
// and says so.
struct ResourceLayout {
    std::filesystem::path resources;      // holds "Web"
    std::filesystem::path webExtensions;  // holds the web view's process extension
    // The executable lies in an installed tree (<prefix>/bin), not in a build
    // tree or a folder of its own.
    bool installed = false;

    static ResourceLayout forExecutable(const std::filesystem::path& executable);
    // The running executable (/proc/self/exe).
    static std::filesystem::path currentExecutable();

    // The release version from "Info.json" in the resource folder (written at
    // install time): its "VelmoraReleaseVersion" when that is a string, else
    // "development", as in a build tree.
    std::string releaseVersion() const;
};

}  // namespace velmora::platform

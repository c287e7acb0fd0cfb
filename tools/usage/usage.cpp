/*
 * Prints the shared command-line replies: refusals go to standard error and return the status,
 * versions are looked up from the running executable's location.
 */
#include "tools/usage/usage.h"

#include <cstdio>
#include <string>

#include "Velmora/platform/linux/runtime/resource_layout.h"

namespace velmora::tools {

int usageError(std::string_view program, std::string_view message) {
    const std::string name(program);
    // A string_view need not end in a null, hence the explicit length.
    std::fprintf(stderr, "%s: %.*s\nTry '%s --help' for more information.\n", name.c_str(),
                 static_cast<int>(message.size()), message.data(), name.c_str());
    return kUsageError;
}

void printVersion(std::string_view program) {
    using platform::ResourceLayout;
    const std::string version = ResourceLayout::forExecutable(ResourceLayout::currentExecutable()).releaseVersion();
    std::printf("%.*s %s\n", static_cast<int>(program.size()), program.data(), version.c_str());
}

}  // namespace velmora::tools

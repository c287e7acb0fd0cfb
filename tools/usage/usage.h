#pragma once

#include <string_view>

namespace velmora::tools {

// The exit status of a command line that cannot be used.
inline constexpr int kUsageError = 2;

// The GNU way of refusing a command line: one line saying what is wrong and
// one pointing at --help, both on standard error, instead of the whole usage
// text burying the reason. Returns kUsageError for `return usageError(...)`.
int usageError(std::string_view program, std::string_view message);

// "PROGRAM VERSION" on standard output: the release version of the
// installation the executable lies in, "development" in a build tree.
void printVersion(std::string_view program);

}  // namespace velmora::tools

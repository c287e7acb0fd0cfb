#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Velmora/app/command_line.h"
#include "Velmora/platform/defaults.h"
#include "Velmora/preferences/app_preferences.h"

namespace velmora {

// Which user-defaults domain a run keeps its preferences and the capsule's
// position in. A self-test works on a suite of its own, so that it never
// changes what the user has set, even beside a running instance.
class PreferencesDomain {
public:
    static constexpr const char* kValidationSuite = "com.tallowmere.velmora.validation";

    // Opens the named suite, or the standard domain for none; nothing when the
    // domain cannot be opened.
    using Opener =
        std::function<std::shared_ptr<platform::UserDefaults>(const std::optional<std::string>& suite)>;

    // The suite the command line asks for; none: the standard domain.
    static std::optional<std::string> suiteFor(const CommandLine& commandLine);

    // The preferences of this run over its one domain. Nothing when that
    // domain cannot be opened: never another domain in its place.
    static std::shared_ptr<AppPreferences> open(const CommandLine& commandLine, const Opener& opener);
};

}  // namespace velmora

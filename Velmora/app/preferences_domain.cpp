/*
 * Picks the settings store of a run from its command line and wraps it in `AppPreferences`; when
 * the opener fails, the result is null without a second attempt.
 */
#include "Velmora/app/preferences_domain.h"

namespace velmora {

std::optional<std::string> PreferencesDomain::suiteFor(const CommandLine& commandLine) {
    if (commandLine.selfTest()) return kValidationSuite;
    return std::nullopt;
}

std::shared_ptr<AppPreferences> PreferencesDomain::open(const CommandLine& commandLine,
                                                        const Opener& opener) {
    auto store = opener(suiteFor(commandLine));
    if (!store) return nullptr;
    return std::make_shared<AppPreferences>(std::move(store));
}

}  // namespace velmora

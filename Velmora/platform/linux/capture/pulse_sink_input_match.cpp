/*
 * Picks the sink input of an application in two passes over one list: process ids are compared as
 * decimal text first, and names are tried after that finds nothing. The name pass gives up as soon
 * as two inputs with different process ids fit.
 */
#include "Velmora/platform/linux/capture/pulse_sink_input_match.h"

#include <algorithm>
#include <cctype>

namespace velmora::platform {
namespace {

// An empty name matches nothing, not even another empty one, so an input that reports no binary
// cannot match an empty entry. Sizes are compared first because std::equal reads b for the whole
// length of a.
bool sameName(const std::string& a, const std::string& b) {
    return !a.empty() && a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

std::optional<std::size_t> matchSinkInput(const std::vector<SinkInputProperties>& inputs,
                                          const ShareableApplication& application, int ownProcessID) {
    if (application.processID > 0) {
        const std::string pid = std::to_string(application.processID);
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            if (inputs[i].processID == pid) return i;
        }
    }
    const std::string own = std::to_string(ownProcessID);
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const auto& input = inputs[i];
        if (input.processID == own) continue;
        const bool named =
            std::any_of(application.names.begin(), application.names.end(), [&](const auto& name) {
                return sameName(name, input.processBinary) || sameName(name, input.applicationName);
            });
        if (!named) continue;
        // One process may play through several inputs; several processes
        // under the same name are ambiguous.
        if (found && inputs[*found].processID != input.processID) return std::nullopt;
        // Keeps the first fit, so further inputs of the same process do not move the result.
        if (!found) found = i;
    }
    return found;
}

}  // namespace velmora::platform

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Velmora/platform/capture.h"

namespace velmora::platform {

// What the sound server says of one sink input, as far as telling whose it is.
struct SinkInputProperties {
    std::uint32_t index = 0;
    std::uint32_t sink = 0;
    std::string processID;        // "application.process.id"
    std::string processBinary;    // "application.process.binary"
    std::string applicationName;  // "application.name"
};

// The input that plays `application`'s sound: the first whose process id is
// its pid; where none is, the one whose process binary or application name
// equals one of its names (letter case aside). Names that fit more than one
// process are no answer: two instances of one player cannot be told apart,
// and the other one's sound is not this one's. Inputs of `ownProcessID` are
// never taken by name. Absent when no input is the application's.
std::optional<std::size_t> matchSinkInput(const std::vector<SinkInputProperties>& inputs,
                                          const ShareableApplication& application, int ownProcessID);

}  // namespace velmora::platform

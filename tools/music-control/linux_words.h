#pragma once

#include <string>
#include <string_view>

#include "Velmora/platform/packet.h"

namespace velmora::tools {

// Music's window reading in the words of the desktop it was read on: each
// element's role as the accessibility bus names it ("push button", "menu
// item"), and a frame the bus could not give (an element off screen answers
// with the smallest 32-bit coordinate) left out rather than printed as a
// place on the screen.
platform::Packet inLinuxWords(platform::Packet reading);

// The accessibility bus's name for a role Velmora reads in its own terms.
std::string atspiRoleName(std::string_view role);

}  // namespace velmora::tools

#pragma once

#include <array>
#include <string_view>

namespace velmora::platform {

// The entries of a state packet's "music" object that the page's side keeps
// from one packet to the next: large, and the same for a whole track (the
// artwork's data address, the window inspector's packet of some forty nodes).
// A packet posted for reuse leaves out those the page already holds and the
// page's side puts them back. Plain constants: the web process's module
// reads them too.
inline constexpr std::array<std::string_view, 2> kPageKeptEntries = {"artwork", "presentation"};

}  // namespace velmora::platform

#pragma once

#include <array>
#include <string_view>

namespace velmora::platform {

// The entries of a state packet's "music" object that the page's side keeps
// from one packet to the next: large, and the same for a whole track (the
// artwork's data address). A packet posted for reuse leaves out those the
// page already holds and the page's side puts them back. Plain constants:
// the web process's module reads them too.
//
// The window inspector's presentation (some 4 KB of the 6.6 KB packet) is
// not kept: measured expanded, listening, with the artwork changing, packets
// without it (about 2.7 KB, below the 4 KB above which WebKit's channel
// carries a message in shared memory) made the web process grow by 40 to 70
// MB a minute, while the same packets padded back above 4 KB levelled off.
inline constexpr std::array<std::string_view, 1> kPageKeptEntries = {"artwork"};

}  // namespace velmora::platform

#pragma once

#include <cstdint>
#include <string_view>

#include "Velmora/music/music_ax_snapshot.h"

namespace velmora::music {

// Reads and presses Music's user interface. Called from the executor's queue
// only; every call blocks while the platform answers.
class MusicAXClient {
public:
    virtual ~MusicAXClient() = default;
    // Reads Music now; never fails (problems are the snapshot's availability).
    virtual MusicAXSnapshot snapshot(bool includeTrack = false) = 0;
    // Presses the item the snapshot holds for the command, after checking it
    // is still safe to; the platform's code, or -25202 when it refused.
    virtual std::int32_t press(const MusicAXSnapshot& snapshot, std::string_view command) = 0;
};

}  // namespace velmora::music

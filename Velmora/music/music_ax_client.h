#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "Velmora/music/music_ax_snapshot.h"
#include "Velmora/platform/subscription.h"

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
    // A press with the source's own words for a refusal, where it gives any
    // (a media player's error message); Music's interface gives a code alone.
    struct Pressed {
        std::int32_t status;
        std::string refusal;
    };
    virtual Pressed pressExplained(const MusicAXSnapshot& snapshot, std::string_view command) {
        return {press(snapshot, command), {}};
    }
    // Main thread. Runs `changed` on the main thread whenever what is read
    // says by itself that its state may have changed (a media player's
    // PropertiesChanged or Seeked), until the subscription is dropped, so
    // that a command is confirmed as soon as the change shows. Music's
    // interface says nothing of the kind: its state is seen at polls alone.
    virtual platform::Subscription watch(std::function<void()> changed) {
        (void)changed;
        return {};
    }
};

}  // namespace velmora::music

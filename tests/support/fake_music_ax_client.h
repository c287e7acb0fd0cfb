#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Velmora/music/music_ax_client.h"

namespace velmora::music {

// A reader whose snapshots the test lines up: each call takes the next one
// queued, and the last one again once the queue has run dry. Presses answer
// `pressResult`, with `pressRefusal` as the source's own words for it. It
// costs no time unless the test makes it (onSnapshot).
class FakeMusicAXClient final : public MusicAXClient {
public:
    std::deque<MusicAXSnapshot> queued;
    std::int32_t pressResult = 0;
    std::string pressRefusal;
    std::function<void(bool includeTrack)> onSnapshot;
    std::function<void(std::string_view command)> onPress;

    std::vector<bool> snapshotCalls;  // includeTrack of each call
    std::vector<std::string> pressed;

    void then(MusicAXSnapshot snapshot) { queued.push_back(std::move(snapshot)); }

    MusicAXSnapshot snapshot(bool includeTrack = false) override {
        snapshotCalls.push_back(includeTrack);
        if (onSnapshot) onSnapshot(includeTrack);
        if (queued.empty()) return MusicAXSnapshot{MusicAXSnapshot::Availability::notRunning, true};
        MusicAXSnapshot next = queued.front();
        if (queued.size() > 1) queued.pop_front();
        return next;
    }

    std::int32_t press(const MusicAXSnapshot&, std::string_view command) override {
        pressed.emplace_back(command);
        if (onPress) onPress(command);
        return pressResult;
    }

    Pressed pressExplained(const MusicAXSnapshot& snapshot, std::string_view command) override {
        return {press(snapshot, command), pressRefusal};
    }
};

}  // namespace velmora::music

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Velmora/music/music_ax_client.h"
#include "Velmora/platform/executor.h"
#include "Velmora/platform/packet.h"

namespace velmora::music {

// Everything the application knows about controlling Music: the music
// control packet, refreshed by reading Music through a MusicAXClient, and the
// playback commands "playpause", "next" and "previous". A command is pressed
// exactly once and then confirmed by watching Music's state change, at each
// poll and at each change the client reports by itself; it is never
// repeated. Every command leaves a record in a short history.
//
// All state lives on the main thread; the client is only called on the
// "companion.music.accessibility" queue, whose results come back in one
// posted closure. `busy` keeps one read or command in flight.
class MusicAccessibility {
public:
    static constexpr const char* kQueueLabel = "companion.music.accessibility";
    static constexpr std::size_t kHistoryLimit = 20;

    MusicAccessibility(platform::Runtime& runtime, std::shared_ptr<MusicAXClient> client,
                       double confirmationTimeout = 3.0, double pollInterval = 0.25);
    ~MusicAccessibility();

    MusicAccessibility(const MusicAccessibility&) = delete;
    MusicAccessibility& operator=(const MusicAccessibility&) = delete;

    // Main thread, all of them.
    const platform::Packet& value() const { return value_; }
    const std::vector<platform::Packet>& commandHistory() const { return commandHistory_; }
    int consentRequestCount() const { return consentRequestCount_; }
    bool isConnecting() const { return busy_; }
    const std::optional<std::string>& commandError() const { return commandError_; }
    platform::Packet consentDiagnostics() const;
    std::function<void()> onChange;

    // Refreshes `value` from a fresh reading without the track; `ask` counts
    // a connect request and clears the last command error.
    void read(bool ask = false);
    // Carries out a playback command; ignored (no record) unless the last
    // published packet offers it and nothing else is in flight.
    void perform(std::string_view command);

    // The nine-key music control packet of a snapshot.
    platform::Packet packet(const MusicAXSnapshot& snapshot) const;

private:
    struct Confirmation;
    struct Pending;
    struct Shared;

    // On the queue: reads the source and finishes the command once its
    // effect shows; a poll (`by` "poll") also schedules the next poll or
    // gives up.
    static void check(const std::shared_ptr<const Shared>& shared, const std::shared_ptr<Pending>& pending,
                      const char* by);
    void finish(MusicAXSnapshot snapshot, platform::Packet record, std::optional<std::string> error);

    platform::MainThread& main_;
    std::shared_ptr<platform::SerialQueue> queue_;
    // What the queue's work may read: fixed at construction, shared by copy,
    // so that no closure on the queue touches this object.
    std::shared_ptr<const Shared> shared_;

    bool busy_ = false;
    std::optional<std::string> commandError_;
    platform::Packet value_;
    std::vector<platform::Packet> commandHistory_;
    int consentRequestCount_ = 0;
    // Results posted to the main thread find the executor through this; it
    // expires with it.
    std::shared_ptr<MusicAccessibility*> self_;
    // The client's own change reports while a command is confirmed.
    platform::Subscription watch_;
};

}  // namespace velmora::music

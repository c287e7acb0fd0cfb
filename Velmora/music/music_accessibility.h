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

    // What the last reading showed: what a command is checked against, and
    // what the music control packet says of it.
    struct Control {
        // False until the first reading: the packet then says only the
        // state, the permission, the backend and the description.
        bool read = false;
        std::string state = "notRequested";
        std::string playbackState = "unknown";
        bool authorized = false;
        std::string backend = "accessibility";
        bool commandPending = false;
        bool canPlayPause = false;
        bool canGoPrevious = false;
        bool canGoNext = false;
        std::string description = "Connect Music to use playback controls.";
        std::int32_t musicPID = 0;

        bool offers(std::string_view command) const;
    };

    // One command as it goes: what was pressed, what was seen before and
    // after, and how it ended; parts not reached are absent from its record.
    struct CommandRecord {
        std::string command;
        int actionsSent = 0;
        std::optional<std::string> before;
        std::optional<std::int32_t> axStatus;
        std::optional<std::int32_t> musicPID;
        std::optional<double> at;
        std::optional<std::string> trackBefore;
        std::optional<double> progressBefore;
        std::optional<double> elapsedMs;
        std::optional<std::string> after;
        std::optional<std::string> trackAfter;
        std::optional<double> progressAfter;
        bool verified = false;
        std::optional<std::string> confirmation;
        std::optional<std::string> confirmedBy;
        std::optional<std::string> error;
    };

    MusicAccessibility(platform::Runtime& runtime, std::shared_ptr<MusicAXClient> client,
                       double confirmationTimeout = 3.0, double pollInterval = 0.25);
    ~MusicAccessibility();

    MusicAccessibility(const MusicAccessibility&) = delete;
    MusicAccessibility& operator=(const MusicAccessibility&) = delete;

    // Main thread, all of them.
    // The music control packet, as the page reads it.
    const platform::Packet& value() const { return value_; }
    // What the last reading showed, as the shell decides on it.
    const Control& control() const { return control_; }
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
    // reading offers it and nothing else is in flight.
    void perform(std::string_view command);

    // The nine-key music control packet and the history's record.
    static platform::Packet packetOf(const Control& control);
    static platform::Packet packetOf(const CommandRecord& record);

private:
    struct Confirmation;
    struct Pending;
    struct Shared;

    // On the queue: reads the source and finishes the command once its
    // effect shows; a poll (`by` "poll") also schedules the next poll or
    // gives up.
    static void check(const std::shared_ptr<const Shared>& shared, const std::shared_ptr<Pending>& pending,
                      const char* by);
    void finish(MusicAXSnapshot snapshot, CommandRecord record, std::optional<std::string> error);
    // What a reading of `snapshot` shows, with the last command's error.
    Control controlOf(const MusicAXSnapshot& snapshot) const;
    // Keeps `control` and the packet made of it.
    void publish(Control control);

    platform::MainThread& main_;
    std::shared_ptr<platform::SerialQueue> queue_;
    // What the queue's work may read: fixed at construction, shared by copy,
    // so that no closure on the queue touches this object.
    std::shared_ptr<const Shared> shared_;

    bool busy_ = false;
    std::optional<std::string> commandError_;
    Control control_;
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

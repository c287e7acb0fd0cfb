/*
 * Publishes a packet describing the music player and carries out playback commands with a single
 * press each. read() takes a snapshot on the queue and rebuilds the packet on the main thread.
 * perform() checks the published packet, then on the queue takes a fresh snapshot, presses, and
 * schedules poll(), which reschedules itself until the effect is seen, the player changes or time
 * runs out. Each accepted command ends in finish() on the main thread, which stores the record,
 * clears busy_ and publishes again. Queue work reaches the object only through Shared, whose weak
 * owner expires when the object is destroyed.
 */
#include "Velmora/music/music_accessibility.h"

#include <cassert>

namespace velmora::music {

using platform::Packet;
using Availability = MusicAXSnapshot::Availability;
using Playback = MusicAXSnapshot::Playback;

namespace {

constexpr const char* kNoLongerAvailable = "This command is no longer available in Music.";
constexpr const char* kChangedDuringCommand =
    "Music or its permission changed during the command. Check Music directly.";
// A position below this after the press is the beginning of the track...
constexpr double kResetBelow = 0.02;
// ...provided it dropped by more than this (it was not there already).
constexpr double kResetDrop = 0.002;

// "unknown" stands for a snapshot without a playback state, so records and packets hold a string
// in every case.
std::string playbackString(const MusicAXSnapshot& snapshot) {
    return snapshot.playback ? std::string(rawValue(*snapshot.playback)) : "unknown";
}

bool isCommand(std::string_view command) {
    return command == "playpause" || command == "next" || command == "previous";
}

std::string notConfirmed(const std::string& command) {
    const char* what =
        command == "playpause" ? "the playback change" : "the track change or return to the beginning";
    return std::string("The command was sent, but ") + what +
           " could not be confirmed. It will not be repeated automatically. Check Music directly.";
}

// What the poll sees as the command's effect, if any.
std::optional<std::string> confirmation(const std::string& command, const MusicAXSnapshot& before,
                                        const MusicAXSnapshot& after) {
    if (command == "playpause") {
        // Without an earlier state there is nothing to compare with, so the command stays
        // unconfirmed even if music is now playing.
        if (!before.playback) return std::nullopt;
        auto expected = *before.playback == Playback::playing ? Playback::paused : Playback::playing;
        if (after.playback == expected) return "playbackChanged";
        return std::nullopt;
    }
    // A key missing on either side proves nothing; only two known, different keys count as a track
    // change.
    if (before.trackKey && after.trackKey && *before.trackKey != *after.trackKey) return "trackChanged";
    // Covers a return to the start of the same track. From 0.5 to 0.01 counts: 0.01 is below 0.02
    // and the drop is 0.49. From 0.0015 to 0.0005 does not, because the drop of 0.001 is under the
    // threshold.
    if (before.progressFraction && after.progressFraction &&
        *after.progressFraction<kResetBelow&& * before.progressFraction - *after.progressFraction>
             kResetDrop) {
        return "positionReset";
    }
    return std::nullopt;
}

}  // namespace

// What every poll of one command shares; fixed once the press is made.
struct MusicAccessibility::Confirmation {
    std::string command;
    MusicAXSnapshot before;
    // Clock uptime read just after the press returned, so time spent inside the press does not use
    // up the confirmation timeout.
    double start;
    // The fields known at press time. Each poll copies this and adds its own readings to the copy.
    Packet record;
};

struct MusicAccessibility::Shared {
    // The main thread and clock are held by reference and must outlive every queued closure that
    // shares this struct.
    platform::MainThread& main;
    platform::Clock& clock;
    std::shared_ptr<MusicAXClient> client;
    // Weak: work on the queue never keeps the queue alive, and finds it gone
    // while the owner is being destroyed.
    std::weak_ptr<platform::SerialQueue> queue;
    double confirmationTimeout;
    double pollInterval;
    // Points at the object's self_ holder rather than owning the object. It expires when the
    // destructor resets self_.
    std::weak_ptr<MusicAccessibility*> owner;

    // Any thread: runs `work` on the main thread if the executor still exists.
    void toMain(std::function<void(MusicAccessibility&)> work) const {
        // The owner is looked up inside the posted closure, when it runs, not when it is posted.
        // This relies on the object being destroyed on the main thread, so that it cannot vanish
        // between the check and the call.
        main.post([owner = owner, work = std::move(work)] {
            if (auto alive = owner.lock()) work(**alive);
        });
    }
    void finishOnMain(MusicAXSnapshot snapshot, Packet record, std::optional<std::string> error) const {
        toMain([snapshot = std::move(snapshot), record = std::move(record),
                error = std::move(error)](MusicAccessibility& self) mutable {
            self.finish(std::move(snapshot), std::move(record), std::move(error));
        });
    }
    void after(double seconds, platform::Closure work) const {
        // With the queue gone the work is dropped, which ends a chain of polls without a finish().
        if (auto q = queue.lock()) q->asyncAfter(seconds, std::move(work));
    }
};

MusicAccessibility::MusicAccessibility(platform::Runtime& runtime, std::shared_ptr<MusicAXClient> client,
                                       double confirmationTimeout, double pollInterval)
    : main_(runtime.mainThread()),
      queue_(runtime.makeQueue(kQueueLabel, platform::QualityOfService::utility)),
      self_(std::make_shared<MusicAccessibility*>(this)) {
    // Built in the body because self_ is declared after shared_ and would not yet exist in the
    // initializer list.
    shared_ = std::make_shared<const Shared>(Shared{runtime.mainThread(), runtime.clock(), std::move(client),
                                                    queue_, confirmationTimeout, pollInterval, self_});
    value_ = Packet::object();
    value_["state"] = "notRequested";
    // Together with the missing "capabilities", this makes perform() ignore commands until a
    // reading has been published.
    value_["authorized"] = false;
    value_["backend"] = "accessibility";
    value_["description"] = "Connect Music to use playback controls.";
}

MusicAccessibility::~MusicAccessibility() {
    // Results still on their way find nobody; the queue finishes the work in
    // hand and drops the polls it has not started.
    self_.reset();
    queue_.reset();
}

Packet MusicAccessibility::consentDiagnostics() const {
    return Packet{{"backend", "accessibility"},
                  {"manualPermission", true},
                  {"connectRequests", consentRequestCount_},
                  {"busy", busy_}};
}

Packet MusicAccessibility::packet(const MusicAXSnapshot& snapshot) const {
    std::string state;
    switch (snapshot.availability) {
        case Availability::permissionMissing:
            state = "permissionMissing";
            break;
        case Availability::notRunning:
            state = "notRunning";
            break;
        case Availability::unavailable:
            state = "unavailable";
            break;
        case Availability::ready:
            // A failed command hides playing or paused in "state", while "playbackState" still
            // reports it. In the other availabilities the error is not shown, because the
            // reading's own problem takes precedence.
            if (commandError_) {
                state = "commandError";
            } else if (snapshot.playback) {
                state = std::string(rawValue(*snapshot.playback));
            } else {
                state = "unavailable";
            }
            break;
    }
    bool showError = snapshot.availability == Availability::ready && commandError_;
    return Packet{{"state", state},
                  {"playbackState", playbackString(snapshot)},
                  {"authorized", snapshot.trusted},
                  {"backend", "accessibility"},
                  {"metadataAvailable", false},
                  {"commandPending", false},
                  {"capabilities",
                   {{"playpause", snapshot.canPlayPause()},
                    {"previous", snapshot.canPerform("previous")},
                    {"next", snapshot.canPerform("next")}}},
                  {"description", forPlayer(showError ? *commandError_ : snapshot.detail, snapshot.identity)},
                  {"musicPID", snapshot.pid}};
}

void MusicAccessibility::read(bool ask) {
    assert(main_.isCurrent());
    // Done before the busy check, so a connect request is counted and the old error cleared even
    // when no new reading is started.
    if (ask) {
        ++consentRequestCount_;
        commandError_.reset();
    }
    if (busy_) return;
    busy_ = true;
    queue_->async([shared = shared_] {
        auto snapshot = shared->client->snapshot(false);
        shared->toMain([snapshot = std::move(snapshot)](MusicAccessibility& self) {
            // Cleared before onChange runs, so the callback may start a read or a command itself.
            self.busy_ = false;
            self.value_ = self.packet(snapshot);
            if (self.onChange) self.onChange();
        });
    });
}

void MusicAccessibility::perform(std::string_view commandView) {
    assert(main_.isCurrent());
    if (!isCommand(commandView) || busy_) return;
    std::string command(commandView);
    auto authorized = value_.find("authorized");
    if (authorized == value_.end() || !authorized->is_boolean() || !authorized->get<bool>()) return;
    auto capabilities = value_.find("capabilities");
    if (capabilities == value_.end() || !capabilities->is_object()) return;
    // Every capability must be a boolean, not just the requested one. This also makes the
    // get<bool>() below valid.
    for (const auto& entry : capabilities->items()) {
        if (!entry.value().is_boolean()) return;
    }
    auto offered = capabilities->find(command);
    if (offered == capabilities->end() || !offered->get<bool>()) return;

    busy_ = true;
    commandError_.reset();
    // Marks the published packet in place; finish() replaces it with a new one in which
    // commandPending is false.
    value_["commandPending"] = true;
    if (onChange) onChange();

    queue_->async([shared = shared_, command] {
        // The published packet may be out of date, so a fresh reading decides. The track is read
        // only for next and previous, since playpause is confirmed by the playback state alone.
        auto before = shared->client->snapshot(command != "playpause");
        if (!before.canPerform(command)) {
            shared->finishOnMain(std::move(before),
                                 Packet{{"command", command}, {"actionsSent", 0}, {"verified", false}},
                                 kNoLongerAvailable);
            return;
        }
        std::int32_t status = shared->client->press(before, command);
        double start = shared->clock.uptime();
        Packet record{{"command", command},     {"before", playbackString(before)},
                      {"actionsSent", 1},       {"axStatus", status},
                      {"musicPID", before.pid}, {"at", shared->clock.wallClock()}};
        if (before.trackKey) record["trackBefore"] = *before.trackKey;
        if (before.progressFraction) record["progressBefore"] = *before.progressFraction;
        // kCannotComplete leaves open whether the press took effect, so it is polled like a
        // success. Any other code ends the command with an error and no poll.
        if (status != platform::ax::kSuccess && status != platform::ax::kCannotComplete) {
            std::string error =
                "Music did not accept the Accessibility command (" + std::to_string(status) + ").";
            shared->finishOnMain(std::move(before), std::move(record), std::move(error));
            return;
        }
        auto confirmation = std::make_shared<const Confirmation>(
            Confirmation{command, std::move(before), start, std::move(record)});
        // The first look comes one interval after the press, and poll() schedules the later ones
        // the same way.
        shared->after(shared->pollInterval, [shared, confirmation] { poll(shared, confirmation); });
    });
}

// On the queue.
void MusicAccessibility::poll(std::shared_ptr<const Shared> shared, std::shared_ptr<const Confirmation> c) {
    auto after = shared->client->snapshot(c->command != "playpause");
    double elapsed = shared->clock.uptime() - c->start;
    // Starting from the shared record each time means the history holds only the last poll's
    // readings.
    Packet record = c->record;
    record["elapsedMs"] = 1000.0 * elapsed;
    record["after"] = playbackString(after);
    if (after.trackKey) record["trackAfter"] = *after.trackKey;
    if (after.progressFraction) record["progressAfter"] = *after.progressFraction;

    std::optional<std::string> error;
    // Checked before the confirmation, so a different state in another process is not taken for
    // the command's effect. A single reading that is not ready ends the polling too.
    if (after.availability != Availability::ready || after.pid != c->before.pid) {
        error = kChangedDuringCommand;
    } else if (auto confirmed = confirmation(c->command, c->before, after)) {
        // Tested before the timeout, so an effect first seen by a late poll still counts.
        record["verified"] = true;
        record["confirmation"] = *confirmed;
    } else if (elapsed < shared->confirmationTimeout) {
        // With the default 3.0 seconds, a poll at 2.9 schedules another, while one at 3.0 or later
        // gives up.
        shared->after(shared->pollInterval, [shared, c] { poll(shared, c); });
        return;
    } else {
        error = notConfirmed(c->command);
    }
    shared->finishOnMain(std::move(after), std::move(record), std::move(error));
}

void MusicAccessibility::finish(MusicAXSnapshot snapshot, Packet record, std::optional<std::string> error) {
    auto verified = record.find("verified");
    // Records that never set the field, such as those of refused or unconfirmed commands, get an
    // explicit false.
    record["verified"] = verified != record.end() && verified->is_boolean() && verified->get<bool>();
    if (error) record["error"] = forPlayer(*error, snapshot.identity);
    commandHistory_.push_back(std::move(record));
    if (commandHistory_.size() > kHistoryLimit) {
        // Drops the oldest records from the front: a 21st entry removes one and leaves 20.
        commandHistory_.erase(commandHistory_.begin(),
                              commandHistory_.end() - static_cast<std::ptrdiff_t>(kHistoryLimit));
    }
    // Must be set before packet() below, which reads it. The sentence is stored unchanged because
    // packet() puts in the player's name itself.
    commandError_ = std::move(error);
    busy_ = false;
    value_ = packet(snapshot);
    if (onChange) onChange();
}

}  // namespace velmora::music

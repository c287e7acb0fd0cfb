/*
 * Reads the player's state and carries out one playback command at a time, judging a command by
 * its visible effect. read() and perform() start on the main thread, set busy_ and put the
 * client's work on a serial queue; results return through Shared::toMain() and are published. A
 * command takes a fresh snapshot, presses, and then check() runs from polls and change reports
 * until the effect shows, the player is lost or the time runs out, and finish() closes it. While
 * busy_ is set, further reads and commands are turned away. Queue work holds Shared and never the
 * object itself.
 */
#include "Velmora/music/music_accessibility.h"

#include <atomic>
#include <cassert>

namespace velmora::music {

using platform::Packet;
using Availability = MusicAXSnapshot::Availability;
using Playback = MusicAXSnapshot::Playback;

namespace {

constexpr const char* kNoLongerAvailable = "This command is no longer available in Music.";
constexpr const char* kChangedDuringCommand =
    "Music or its permission changed during the command. Check Music directly.";
// What found a command's effect: the check right after the player's method
// answered, one of the player's change reports, or a poll.
constexpr const char* kByAnswer = "answer";
constexpr const char* kBySignal = "signal";
constexpr const char* kByPoll = "poll";
// A position below this after the press is the beginning of the track...
constexpr double kResetBelow = 0.02;
// ...provided it dropped by more than this (it was not there already).
constexpr double kResetDrop = 0.002;

std::string playbackString(const MusicAXSnapshot& snapshot) {
    return snapshot.playback ? std::string(rawValue(*snapshot.playback)) : "unknown";
}

// perform() admits nothing else, which lets confirmation() treat whatever is not "playpause" as a
// move between tracks.
bool isCommand(std::string_view command) {
    return command == "playpause" || command == "next" || command == "previous";
}

// "next" and "previous" share one wording because confirmation() accepts the same two effects for
// both.
std::string notConfirmed(const std::string& command) {
    const char* what =
        command == "playpause" ? "the playback change" : "the track change or return to the beginning";
    return std::string("The command was sent, but ") + what +
           " could not be confirmed. It will not be repeated automatically. Check Music directly.";
}

// A refused press, named by what was really used; a player's own words for
// the refusal say more than any code.
std::string notAccepted(const MusicAXSnapshot& snapshot, std::int32_t status, const std::string& refusal) {
    if (!snapshot.viaMpris) {
        return "Music did not accept the Accessibility command (" + std::to_string(status) + ").";
    }
    std::string sentence = "Music did not accept the MPRIS command";
    if (refusal.empty()) return sentence + ".";
    sentence += ": " + refusal;
    // Closes the player's words only where they lack an ending: "Not allowed" gains a full stop,
    // "Denied!" stays.
    if (sentence.back() != '.' && sentence.back() != '!' && sentence.back() != '?') sentence += '.';
    return sentence;
}

// What the poll sees as the command's effect, if any.
std::optional<std::string> confirmation(const std::string& command, const MusicAXSnapshot& before,
                                        const MusicAXSnapshot& after) {
    if (command == "playpause") {
        // The expected state is the opposite of the one before the press, so without a known one
        // there is nothing to compare.
        if (!before.playback) return std::nullopt;
        auto expected = *before.playback == Playback::playing ? Playback::paused : Playback::playing;
        if (after.playback == expected) return "playbackChanged";
        return std::nullopt;
    }
    // Tested before the position, so a new track near its start is reported as a track change.
    // Both keys must be present: one that merely appears or vanishes proves nothing.
    if (before.trackKey && after.trackKey && *before.trackKey != *after.trackKey) return "trackChanged";
    // Going from 0.40 to 0.01 confirms a return to the beginning. Going from 0.011 to 0.010 does
    // not: the drop of 0.001 is too small to tell from a track that was already there.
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
    // The snapshot taken just before the press; each check compares against it, not against the
    // check before.
    MusicAXSnapshot before;
    // Uptime right after the press returned, so the time the player took to answer does not eat
    // into the time-out.
    double start;
    CommandRecord record;
};

// One command's checks, on the queue: the confirmation once the press is
// made, and whether the command has finished (later checks then do
// nothing). `queued` is the one flag the main thread sets, so that a burst
// of change reports costs one read.
struct MusicAccessibility::Pending {
    // Null until a press was accepted or its outcome left open. check() does nothing while it is
    // null, so a report that arrives early or after a refusal is harmless.
    std::shared_ptr<const Confirmation> confirmation;
    bool finished = false;
    // Atomic because the report sets it while the queue clears it; the two fields above are used
    // on the queue alone.
    std::atomic<bool> queued = false;
};

// What queue work needs without its owner. Closures share it, so it can outlive the
// MusicAccessibility object, and it is built once as const, so both threads read it without a
// lock. The main thread executor and the clock are references and must outlive the work.
struct MusicAccessibility::Shared {
    platform::MainThread& main;
    platform::Clock& clock;
    std::shared_ptr<MusicAXClient> client;
    // Weak: work on the queue never keeps the queue alive, and finds it gone
    // while the owner is being destroyed.
    std::weak_ptr<platform::SerialQueue> queue;
    double confirmationTimeout;
    double pollInterval;
    // Expires when the destructor resets self_; a result that reaches the main thread after that
    // is dropped.
    std::weak_ptr<MusicAccessibility*> owner;

    // Any thread: runs `work` on the main thread if the executor still exists.
    void toMain(std::function<void(MusicAccessibility&)> work) const {
        main.post([owner = owner, work = std::move(work)] {
            if (auto alive = owner.lock()) work(**alive);
        });
    }
    void finishOnMain(MusicAXSnapshot snapshot, CommandRecord record,
                      std::optional<std::string> error) const {
        toMain([snapshot = std::move(snapshot), record = std::move(record),
                error = std::move(error)](MusicAccessibility& self) mutable {
            self.finish(std::move(snapshot), std::move(record), std::move(error));
        });
    }
    // With the queue gone the work is dropped, which is how a chain of polls ends when the owner
    // is destroyed.
    void after(double seconds, platform::Closure work) const {
        if (auto q = queue.lock()) q->asyncAfter(seconds, std::move(work));
    }
    void onQueue(platform::Closure work) const {
        if (auto q = queue.lock()) q->async(std::move(work));
    }
};

MusicAccessibility::MusicAccessibility(platform::Runtime& runtime, std::shared_ptr<MusicAXClient> client,
                                       double confirmationTimeout, double pollInterval)
    : main_(runtime.mainThread()),
      queue_(runtime.makeQueue(kQueueLabel, platform::QualityOfService::utility)),
      self_(std::make_shared<MusicAccessibility*>(this)) {
    shared_ = std::make_shared<const Shared>(Shared{runtime.mainThread(), runtime.clock(), std::move(client),
                                                    queue_, confirmationTimeout, pollInterval, self_});
    // Gives control_ and value_ matching contents before the first read.
    publish(Control());
}

MusicAccessibility::~MusicAccessibility() {
    // Results still on their way find nobody; the queue finishes the work in
    // hand and drops the polls it has not started.
    self_.reset();
    // Shared holds the queue weakly, so after this a check still running finds no queue to put its
    // next poll on.
    queue_.reset();
}

bool MusicAccessibility::Control::offers(std::string_view command) const {
    if (command == "playpause") return canPlayPause;
    if (command == "previous") return canGoPrevious;
    if (command == "next") return canGoNext;
    return false;
}

Packet MusicAccessibility::consentDiagnostics() const {
    return Packet{{"backend", control_.backend},
                  {"manualPermission", true},
                  {"connectRequests", consentRequestCount_},
                  {"busy", busy_}};
}

MusicAccessibility::Control MusicAccessibility::controlOf(const MusicAXSnapshot& snapshot) const {
    Control control;
    control.read = true;
    switch (snapshot.availability) {
        case Availability::permissionMissing:
            control.state = "permissionMissing";
            break;
        case Availability::notRunning:
            control.state = "notRunning";
            break;
        case Availability::unavailable:
            control.state = "unavailable";
            break;
        case Availability::ready:
            // A failed command outranks the playback state, but only while the player is ready; a
            // missing permission or a player that quit is shown instead.
            if (commandError_) {
                control.state = "commandError";
            } else if (snapshot.playback) {
                control.state = std::string(rawValue(*snapshot.playback));
            } else {
                control.state = "unavailable";
            }
            break;
    }
    // The same condition as the "commandError" state above, so that the state and its description
    // agree.
    bool showError = snapshot.availability == Availability::ready && commandError_;
    // Keeps the real playback state even when `state` says "commandError".
    control.playbackState = playbackString(snapshot);
    control.authorized = snapshot.trusted;
    control.backend = std::string(backendOf(snapshot));
    control.canPlayPause = snapshot.canPlayPause();
    control.canGoPrevious = snapshot.canPerform("previous");
    control.canGoNext = snapshot.canPerform("next");
    control.description = forPlayer(showError ? *commandError_ : snapshot.detail, snapshot.identity);
    control.musicPID = snapshot.pid;
    return control;
}

Packet MusicAccessibility::packetOf(const Control& control) {
    // Before the first read the packet leaves out capabilities, playback and pid, since nothing is
    // known of them yet.
    if (!control.read) {
        return Packet{{"state", control.state},
                      {"authorized", control.authorized},
                      {"backend", control.backend},
                      {"description", control.description}};
    }
    return Packet{{"state", control.state},
                  {"playbackState", control.playbackState},
                  {"authorized", control.authorized},
                  {"backend", control.backend},
                  {"metadataAvailable", false},
                  {"commandPending", control.commandPending},
                  {"capabilities",
                   {{"playpause", control.canPlayPause},
                    {"previous", control.canGoPrevious},
                    {"next", control.canGoNext}}},
                  {"description", control.description},
                  {"musicPID", control.musicPID}};
}

Packet MusicAccessibility::packetOf(const CommandRecord& record) {
    Packet packet{
        {"command", record.command}, {"actionsSent", record.actionsSent}, {"verified", record.verified}};
    // An absent value leaves its key out instead of sending null. A command withdrawn before its
    // press therefore shows the three fields above and the error, with no status or times.
    auto put = [&packet](const char* key, const auto& value) {
        if (value) packet[key] = *value;
    };
    put("before", record.before);
    put("axStatus", record.axStatus);
    put("musicPID", record.musicPID);
    put("at", record.at);
    put("trackBefore", record.trackBefore);
    put("progressBefore", record.progressBefore);
    put("elapsedMs", record.elapsedMs);
    put("after", record.after);
    put("trackAfter", record.trackAfter);
    put("progressAfter", record.progressAfter);
    put("confirmation", record.confirmation);
    put("confirmedBy", record.confirmedBy);
    put("error", record.error);
    return packet;
}

// Sets the control and its packet together, so that the two cannot drift apart.
void MusicAccessibility::publish(Control control) {
    control_ = std::move(control);
    value_ = packetOf(control_);
}

void MusicAccessibility::read(bool ask) {
    assert(main_.isCurrent());
    // Done before the busy test: a request made during other work is counted and clears the old
    // error, even though no new read starts.
    if (ask) {
        ++consentRequestCount_;
        commandError_.reset();
    }
    if (busy_) return;
    busy_ = true;
    // Captures shared_ rather than `this`, because the object may be destroyed while the client is
    // still answering.
    queue_->async([shared = shared_] {
        auto snapshot = shared->client->snapshot(false);
        shared->toMain([snapshot = std::move(snapshot)](MusicAccessibility& self) {
            // Cleared before onChange, so that a listener may start a read or a command from
            // inside the call.
            self.busy_ = false;
            self.publish(self.controlOf(snapshot));
            if (self.onChange) self.onChange();
        });
    });
}

void MusicAccessibility::perform(std::string_view commandView) {
    assert(main_.isCurrent());
    if (!isCommand(commandView) || busy_) return;
    // A first screening against the last published control, which may be out of date; the queue
    // asks a fresh snapshot again before it presses.
    if (!control_.authorized || !control_.offers(commandView)) return;
    std::string command(commandView);

    busy_ = true;
    commandError_.reset();
    Control pendingControl = control_;
    // Shows the command as under way at once. finish() publishes a control built anew by
    // controlOf(), which does not set this flag.
    pendingControl.commandPending = true;
    publish(std::move(pendingControl));
    if (onChange) onChange();

    // Watched from before the press, so that no change it causes goes
    // unseen; the checks it queues wait for the press on the same queue.
    auto pending = std::make_shared<Pending>();
    watch_ = shared_->client->watch([shared = shared_, pending] {
        // exchange() returns the earlier value: of five reports arriving before the queue gets to
        // them, the first queues a check and the other four return here.
        if (pending->queued.exchange(true)) return;
        shared->onQueue([shared, pending] {
            // Cleared before the read, not after: a report that comes during the read queues one
            // more check, where otherwise its change could be missed.
            pending->queued = false;
            check(shared, pending, kBySignal);
        });
    });

    // Whether there is a watch is copied in as `watched`, because watch_ belongs to the main
    // thread and the queue must not touch it.
    queue_->async([shared = shared_, command, pending, watched = static_cast<bool>(watch_)] {
        // The track is read for "next" and "previous" alone, as play/pause is confirmed by the
        // playback state.
        auto before = shared->client->snapshot(command != "playpause");
        // The player changed since the control was published: nothing is pressed, and the command
        // ends without any checks.
        if (!before.canPerform(command)) {
            CommandRecord record;
            record.command = command;
            shared->finishOnMain(std::move(before), std::move(record), kNoLongerAvailable);
            return;
        }
        auto [status, refusal] = shared->client->pressExplained(before, command);
        double start = shared->clock.uptime();
        CommandRecord record;
        record.command = command;
        record.actionsSent = 1;
        record.before = playbackString(before);
        record.axStatus = status;
        record.musicPID = before.pid;
        record.at = shared->clock.wallClock();
        record.trackBefore = before.trackKey;
        record.progressBefore = before.progressFraction;
        // kCannotComplete is not a refusal, since the press may have worked without an answer. It
        // goes on to the checks, which decide by what the player does.
        if (status != platform::ax::kSuccess && status != platform::ax::kCannotComplete) {
            std::string error = notAccepted(before, status, refusal);
            shared->finishOnMain(std::move(before), std::move(record), std::move(error));
            return;
        }
        // From here check() may act. It runs on this same serial queue, so the pointer needs no
        // lock, and it must be set before the direct check at the end.
        pending->confirmation = std::make_shared<const Confirmation>(
            Confirmation{command, std::move(before), start, std::move(record)});
        // The polls start with or without a watch: reports can only bring the confirmation
        // forward, while the polls also end a command that shows no effect.
        shared->after(shared->pollInterval, [shared, pending] { check(shared, pending, kByPoll); });
        // A source that reports its changes may have changed by the time
        // its method returns (mpv answers after the change, and reports it
        // up to 100 ms later).
        if (watched) check(shared, pending, kByAnswer);
    });
}

void MusicAccessibility::check(const std::shared_ptr<const Shared>& shared,
                               const std::shared_ptr<Pending>& pending, const char* by) {
    const bool atPoll = std::string_view(by) == kByPoll;
    // A poll scheduled earlier, or a late report, can arrive after the command has ended; this
    // keeps finish() from being posted twice.
    if (pending->finished || !pending->confirmation) return;
    const auto& c = pending->confirmation;
    auto after = shared->client->snapshot(c->command != "playpause");
    // Taken after the snapshot, so a slow read counts as time spent.
    double elapsed = shared->clock.uptime() - c->start;
    // Works on a copy, so that a check which finds nothing leaves no trace in the shared record.
    CommandRecord record = c->record;
    record.elapsedMs = 1000.0 * elapsed;
    record.after = playbackString(after);
    record.trackAfter = after.trackKey;
    record.progressAfter = after.progressFraction;

    std::optional<std::string> error;
    // Tested before the effect: a restarted player has another pid, and its fresh state could pass
    // for a confirmation, for example paused where it was playing.
    if (after.availability != Availability::ready || after.pid != c->before.pid) {
        error = kChangedDuringCommand;
    } else if (auto confirmed = confirmation(c->command, c->before, after)) {
        record.verified = true;
        record.confirmation = *confirmed;
        record.confirmedBy = by;
    } else if (!atPoll) {
        // Only the polls judge the time-out: a change that is not the
        // command's effect leaves them to go on.
        return;
    } else if (elapsed < shared->confirmationTimeout) {
        // The effect is judged before the time. With a time-out of 2 s, a poll at 1.95 s that sees
        // nothing schedules another, and that one may still confirm although it lands past 2 s.
        shared->after(shared->pollInterval, [shared, pending] { check(shared, pending, kByPoll); });
        return;
    } else {
        error = notConfirmed(c->command);
    }
    // Marked on the queue at once, without waiting for finish() to reach the main thread.
    pending->finished = true;
    shared->finishOnMain(std::move(after), std::move(record), std::move(error));
}

void MusicAccessibility::finish(MusicAXSnapshot snapshot, CommandRecord record,
                                std::optional<std::string> error) {
    // Ends the change reports for this command; the next one sets up its own watch and its own
    // Pending.
    watch_.cancel();
    if (error) record.error = forPlayer(*error, snapshot.identity);
    commandHistory_.push_back(packetOf(record));
    // One record past the limit drops the oldest, so the history stays in order with the newest
    // last.
    if (commandHistory_.size() > kHistoryLimit) {
        commandHistory_.erase(commandHistory_.begin(),
                              commandHistory_.end() - static_cast<std::ptrdiff_t>(kHistoryLimit));
    }
    // Set before controlOf() reads it. The error then outlasts background reads, and stays until
    // the next command or a read with `ask` clears it. The unadapted text is kept, because
    // controlOf() fits it to the player of each snapshot.
    commandError_ = std::move(error);
    busy_ = false;
    publish(controlOf(snapshot));
    if (onChange) onChange();
}

}  // namespace velmora::music

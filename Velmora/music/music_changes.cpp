/*
 * Turns a stream of accessibility notifications into few, merged reports of which readings are
 * outdated. Following a process subscribes to its notifications; each one is classified, added to
 * the pending flags and reported through onChange when a single timer fires. Observer and timer
 * callbacks hold only a weak pointer, so those that run after destruction do nothing.
 */
#include "Velmora/music/music_changes.h"

#include <cassert>
#include <utility>

namespace velmora::music {

using platform::AXNotification;
namespace ax = platform::ax;

MusicChanges::MusicChanges(platform::MainThread& main, platform::Accessibility& accessibility)
    : main_(main), accessibility_(accessibility), self_(std::make_shared<MusicChanges*>(this)) {}

MusicChanges::~MusicChanges() {
    // A settling burst finds nobody to tell.
    self_.reset();
    subscription_.cancel();
}

const std::vector<std::string>& MusicChanges::notifications() {
    static const std::vector<std::string> names = {ax::kTitleChanged, ax::kEnabledChanged,
                                                   ax::kMinimizedChanged, ax::kChildrenChanged};
    return names;
}

bool MusicChanges::isClockText(std::string_view text) {
    // A sign (ASCII, or the minus sign U+2212), then groups of digits with at
    // least one colon between them.
    if (text.starts_with("-") || text.starts_with("+")) {
        text.remove_prefix(1);
    } else if (text.starts_with("\u2212")) {
        text.remove_prefix(std::string_view("\u2212").size());
    }
    bool digit = false;
    bool colon = false;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            digit = true;
        } else if (c == ':' && digit) {
            // Clearing the digit flag makes each colon need digits on both sides: "1:02:03"
            // passes, while "0::42", "3:" and plain "42" fail.
            colon = true;
            digit = false;
        } else {
            return false;
        }
    }
    return colon && digit;
}

MusicChanges::Outdated MusicChanges::outdatedBy(const AXNotification& notification) {
    const std::string& name = notification.name;
    if (name == ax::kTitleChanged) {
        // A renamed item or button is the playback state; a renamed text may
        // be the track. Only the times say nothing either reading keeps.
        if (isClockText(notification.title)) return {};
        return {true, true};
    }
    if (name == ax::kEnabledChanged) return {true, false};
    if (name == ax::kMinimizedChanged) return {false, true};
    if (name == ax::kChildrenChanged) return {true, true};
    return {};
}

void MusicChanges::follow(const platform::AXElement& application, std::int32_t pid) {
    assert(main_.isCurrent());
    if (application.isNull() || pid <= 0) {
        pid_ = 0;
        // Flags already pending are kept, so a burst begun before this is still reported.
        subscription_.cancel();
        return;
    }
    // The pid alone is not enough: if the last subscription came back empty, the same pid must be
    // tried again.
    if (pid == pid_ && observing()) return;
    pid_ = pid;
    std::weak_ptr<MusicChanges*> weak = self_;
    subscription_ = accessibility_.observe(application, notifications(), [weak](const AXNotification& n) {
        if (auto alive = weak.lock()) (*alive)->notified(outdatedBy(n));
    });
    if (observing()) notified({true, true});
}

void MusicChanges::notified(Outdated outdated) {
    if (!outdated.any()) return;
    // Flags only accumulate until the timer fires, so a control change followed by a presentation
    // change is reported as both.
    pending_.control = pending_.control || outdated.control;
    pending_.presentation = pending_.presentation || outdated.presentation;
    // Later notifications join the running timer without extending it, so a steady stream cannot
    // postpone the report.
    if (settling_) return;
    settling_ = true;
    std::weak_ptr<MusicChanges*> weak = self_;
    main_.after(kSettle, [weak] {
        auto alive = weak.lock();
        if (!alive) return;
        MusicChanges& self = **alive;
        // Both the settling flag and the pending flags are reset before onChange runs, so a
        // notification arriving during the callback starts a new burst and is not lost.
        self.settling_ = false;
        Outdated settled = std::exchange(self.pending_, Outdated{});
        if (self.onChange) self.onChange(settled);
    });
}

}  // namespace velmora::music

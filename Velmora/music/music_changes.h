#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Velmora/platform/accessibility.h"
#include "Velmora/platform/executor.h"
#include "Velmora/platform/subscription.h"

namespace velmora::music {

// What Music tells of its own changes through the accessibility
// notifications of its application, as the two readings of Music see them:
// the playback state of the "Controls" menu, and the upper band of its window
// (the track display, the artwork's place, the window itself). Music's
// readers then need no poll but a slow one that catches what was never told.
//
// The elapsed and remaining times rename two texts every second while Music
// plays, and the progress bar moves ten times a second: neither outdates
// anything read, so the times are told apart by their text and the bar's
// number is not observed at all. A burst (a new track renames the title, the
// artist line and the buttons within milliseconds) is told as one change,
// `kSettle` seconds after its first notification.
//
// Main thread only.
class MusicChanges {
public:
    static constexpr double kSettle = 0.1;

    // Which readings a change may have outdated.
    struct Outdated {
        bool control = false;
        bool presentation = false;
        bool any() const { return control || presentation; }
        bool operator==(const Outdated&) const = default;
    };

    MusicChanges(platform::MainThread& main, platform::Accessibility& accessibility);
    ~MusicChanges();
    MusicChanges(const MusicChanges&) = delete;
    MusicChanges& operator=(const MusicChanges&) = delete;

    // Follows the Music of `pid` through `application`, its application
    // element; a null element or no pid follows nothing. The same pid
    // followed already changes nothing. Once the notifications are asked
    // for, both readings count as outdated: whatever changed before the
    // application heard of the request was never told.
    void follow(const platform::AXElement& application, std::int32_t pid);
    // Whether Music's notifications arrive, so that its readings may wait.
    bool observing() const { return static_cast<bool>(subscription_); }
    std::int32_t followedPid() const { return pid_; }

    // Told once a burst has settled.
    std::function<void(Outdated)> onChange;

    // The notifications asked for.
    static const std::vector<std::string>& notifications();
    // What one notification may have outdated.
    static Outdated outdatedBy(const platform::AXNotification& notification);
    // "0:42", "-3:07", "1:02:03": a time as Music's display counts it.
    static bool isClockText(std::string_view text);

private:
    void notified(Outdated outdated);

    platform::MainThread& main_;
    platform::Accessibility& accessibility_;
    std::int32_t pid_ = 0;
    platform::Subscription subscription_;
    Outdated pending_;
    bool settling_ = false;
    // Timers find this object through it; it expires with it.
    std::shared_ptr<MusicChanges*> self_;
};

}  // namespace velmora::music

#include "Velmora/bridge/publish_schedule.h"

namespace velmora {

namespace {

// Below a timer's jitter and far below the shortest interval.
constexpr double kSlack = 0.002;

}  // namespace

bool PublishSchedule::Period::due(double now, bool force) {
    if (!force && now - last < seconds - kSlack) return false;
    last = now;
    return true;
}

PublishDue PublishSchedule::advance(double now, bool force, const PublishScene& shown, bool changed) {
    ++tick_;
    PublishScene scene = shown;
    if (scene.visible && scene.moving) movedAt_ = now;
    scene.moving = scene.visible && now - movedAt_ < kMotionHold;
    PublishDue due;
    if (!scene.visible) {
        due.interval = kStillInterval;
    } else if (scene.moving) {
        due.interval = scene.expanded ? kExpandedInterval : kCompactInterval;
    } else {
        due.interval = scene.listening ? kListeningInterval : kStillInterval;
    }
    due.passThrough = scene.visible && passThrough_.due(now);
    // Moving, every call is a packet: the timer runs at their rate. Hidden,
    // the page draws nothing and hears once a second.
    const bool every = force || !scene.visible || scene.moving;
    due.packet = packet_.due(now, every || changed);
    due.musicPoll = musicPoll_.due(now);
    due.health = health_.due(now, force);
    due.status = status_.due(now, force);
    return due;
}

}  // namespace velmora

/*
 * Derives all due flags from one counter: unforced packets go out on every tick when expanded,
 * every second when merely visible and every 60th when hidden.
 */
#include "Velmora/bridge/publish_schedule.h"

namespace velmora {

PublishDue PublishSchedule::advance(bool force, bool visible, bool expanded) {
    ++tick_;
    const std::int64_t divisor = !visible ? 60 : expanded ? 1 : 2;
    PublishDue due;
    due.passThrough = visible && tick_ % 2 == 0;
    due.packet = force || tick_ % divisor == 0;
    due.musicPoll = tick_ % 120 == 0;
    due.health = force || tick_ % 120 == 0;
    due.status = force || tick_ % 60 == 0;
    return due;
}

}  // namespace velmora

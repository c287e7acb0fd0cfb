/*
 * Runs the connection to the sound server on a loop thread of its own and passes its news on to
 * listeners. The first whenReady makes the context; callers that come while it connects are
 * queued, and settle answers them together with success or with the error. Once ready, sink-input
 * events go through tell to the registered listeners. When the server is lost, the context is
 * dropped, waiting callers are answered and listeners are told, and the next whenReady connects
 * afresh. Timers and locks for the streams are provided here too.
 */
#include "Velmora/platform/linux/capture/pulse_connection.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <utility>

namespace velmora::platform {

CaptureError pulseError(int code) {
    return {"PulseAudio", code, pa_strerror(code)};
}

// On the loop's own thread the lock is already held, and libpulse does not allow taking it there;
// locked_ remembers whether the destructor has something to release.
PulseLoopLock::PulseLoopLock(pa_threaded_mainloop* loop)
    : loop_(loop), locked_(!pa_threaded_mainloop_in_thread(loop)) {
    if (locked_) pa_threaded_mainloop_lock(loop_);
}

PulseLoopLock::~PulseLoopLock() {
    if (locked_) pa_threaded_mainloop_unlock(loop_);
}

// Ties a libpulse time event to a plain callback. The owner's pointer is valid until the callback
// begins or freeTimer is called, whichever comes first.
struct PulseTimer {
    pa_time_event* event = nullptr;
    void (*fired)(void*) = nullptr;
    void* data = nullptr;
};

namespace {

void timerFired(pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void* userdata) {
    auto* timer = static_cast<PulseTimer*>(userdata);
    // Callback and data are copied out because the timer is deleted before the callback runs. The
    // callback may therefore arm a new timer, but must not free this one.
    const auto fired = timer->fired;
    void* data = timer->data;
    api->time_free(event);
    delete timer;
    fired(data);
}

}  // namespace

PulseConnection::PulseConnection() : loop_(pa_threaded_mainloop_new()) {
    pa_threaded_mainloop_set_name(loop_, "velmora.pulse");
    pa_threaded_mainloop_start(loop_);
}

PulseConnection::~PulseConnection() {
    {
        PulseLoopLock lock(loop_);
        if (context_) {
            // Cleared before disconnecting, which would otherwise report the terminated state to
            // an object being destroyed.
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_set_subscribe_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
            context_ = nullptr;
        }
        settle(pulseError(PA_ERR_CONNECTIONTERMINATED));
    }
    // Called after the scope above has released the lock, as stopping waits for the loop's thread,
    // which may need that lock to finish.
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
}

pa_mainloop_api* PulseConnection::api() const {
    return pa_threaded_mainloop_get_api(loop_);
}

pa_context* PulseConnection::context() const {
    // A context that is still connecting counts as none, so callers cannot send requests on it too
    // early.
    return ready_ ? context_ : nullptr;
}

void PulseConnection::whenReady(std::function<void(std::optional<CaptureError>)> ready) {
    if (ready_) {
        ready(std::nullopt);
        return;
    }
    // Queued before the connection is attempted, so that a failure reported during the attempt
    // reaches this caller too.
    waiting_.push_back(std::move(ready));
    if (context_) return;  // connecting

    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "Velmora");
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, "com.tallowmere.velmora");
    context_ = pa_context_new_with_proplist(api(), "Velmora", properties);
    pa_proplist_free(properties);
    if (!context_) {
        settle(pulseError(PA_ERR_INTERNAL));
        return;
    }
    pa_context_set_state_callback(context_, &PulseConnection::contextState, this);
    // Never start a server of our own: the user's is the one that plays Music.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        // A failure reported through the state callback has settled everything already.
        if (!context_) return;
        // Read before the context is released, since the code is stored in it.
        const int code = pa_context_errno(context_);
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_unref(context_);
        context_ = nullptr;
        settle(pulseError(code));
    }
}

void PulseConnection::contextState(pa_context* context, void* data) {
    auto* self = static_cast<PulseConnection*>(data);
    switch (pa_context_get_state(context)) {
        case PA_CONTEXT_READY:
            // Set before settle, because the callbacks it runs ask context() for the ready
            // context.
            self->ready_ = true;
            pa_context_set_subscribe_callback(
                context,
                [](pa_context* c, pa_subscription_event_type_t type, uint32_t index, void* d) {
                    subscription(c, static_cast<int>(type), index, d);
                },
                self);
            // Requested before settle sets off the streams' look-ups, so that an input appearing
            // after a look-up was answered is still reported. Dropping the operation's reference
            // does not cancel the request.
            if (pa_operation* op =
                    pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr)) {
                pa_operation_unref(op);
            }
            self->settle(std::nullopt);
            break;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED: {
            const CaptureError error = pulseError(pa_context_errno(context));
            // libpulse holds a reference of its own while it reports the state.
            pa_context_set_state_callback(context, nullptr, nullptr);
            pa_context_set_subscribe_callback(context, nullptr, nullptr);
            pa_context_unref(context);
            // The fields are reset before anyone is told, so a callback that calls whenReady again
            // makes a new context. A stream still starting hears the error through settle and
            // removes itself, so tell does not reach it a second time.
            self->context_ = nullptr;
            self->ready_ = false;
            self->settle(error);
            self->tell([&](PulseConnectionListener* listener) { listener->serverLost(error); });
            break;
        }
        default:
            break;
    }
}

void PulseConnection::subscription(pa_context*, int type, unsigned index, void* data) {
    auto* self = static_cast<PulseConnection*>(data);
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
    // The type packs the kind of object and the kind of event into one number. New and changed
    // inputs are both passed on with removed as false.
    const bool removed = (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE;
    self->tell([&](PulseConnectionListener* listener) { listener->sinkInputChanged(index, removed); });
}

void PulseConnection::tell(const std::function<void(PulseConnectionListener*)>& news) {
    // A listener may remove itself or another while it hears the news; one
    // removed meanwhile is not told.
    const auto listeners = listeners_;
    for (PulseConnectionListener* listener : listeners) {
        if (std::find(listeners_.begin(), listeners_.end(), listener) != listeners_.end()) news(listener);
    }
}

void PulseConnection::settle(std::optional<CaptureError> error) {
    // Taken out of the member first, so a callback that queues itself again joins a new list
    // instead of changing the one being walked.
    auto waiting = std::exchange(waiting_, {});
    for (auto& ready : waiting) ready(error);
}

void PulseConnection::add(PulseConnectionListener* listener) {
    // Adding a listener twice keeps one entry, so it hears each piece of news once.
    if (std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end()) {
        listeners_.push_back(listener);
    }
}

void PulseConnection::remove(PulseConnectionListener* listener) {
    std::erase(listeners_, listener);
}

PulseTimer* PulseConnection::timer(double seconds, void (*fired)(void*), void* data) {
    auto* timer = new PulseTimer{nullptr, fired, data};
    struct timeval when {};
    pa_gettimeofday(&when);
    // The event takes an absolute time: 0.25 seconds becomes 250000 microseconds after now.
    pa_timeval_add(&when, static_cast<pa_usec_t>(seconds * PA_USEC_PER_SEC));
    timer->event = api()->time_new(api(), &when, &timerFired, timer);
    return timer;
}

void PulseConnection::freeTimer(PulseTimer* timer) {
    // Null is accepted, so teardown can pass its timers without checking whether they were armed.
    if (!timer) return;
    api()->time_free(timer->event);
    delete timer;
}

}  // namespace velmora::platform

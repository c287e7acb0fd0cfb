#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "Velmora/platform/capture.h"

struct pa_context;
struct pa_threaded_mainloop;
struct pa_mainloop_api;

namespace velmora::platform {

struct PulseTimer;

// What a connection tells those registered with it (the audio streams): the
// sink inputs coming and going, and the server going away. On the loop.
class PulseConnectionListener {
public:
    virtual void serverLost(const CaptureError& error) = 0;
    virtual void sinkInputChanged(std::uint32_t index, bool removed) = 0;

protected:
    ~PulseConnectionListener() = default;
};

// The "PulseAudio" error of a libpulse error code, with its pa_strerror text.
CaptureError pulseError(int code);

// Holds the loop's lock for a scope, unless the caller already runs on the
// loop's thread (where every callback runs with the lock held).
class PulseLoopLock {
public:
    explicit PulseLoopLock(pa_threaded_mainloop* loop);
    ~PulseLoopLock();
    PulseLoopLock(const PulseLoopLock&) = delete;
    PulseLoopLock& operator=(const PulseLoopLock&) = delete;

private:
    pa_threaded_mainloop* loop_;
    bool locked_;
};

// One connection to the sound server, on a threaded main loop of its own
// ("velmora.pulse"). Every libpulse call and callback runs on that thread or
// under its lock. The context is made on first use and made again after the
// server was lost; streams register here as listeners to hear about sink
// inputs coming and going and about the server going away.
class PulseConnection {
public:
    PulseConnection();
    // Not on the loop's thread. Completions still waiting are called with an error.
    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_mainloop_api* api() const;

    // Under the loop's lock. Calls `ready` once the context is ready (at once
    // when it already is) or with the error that ended the attempt.
    void whenReady(std::function<void(std::optional<CaptureError>)> ready);
    // Under the loop's lock: the ready context, or null.
    pa_context* context() const;

    // Under the loop's lock.
    void add(PulseConnectionListener* listener);
    void remove(PulseConnectionListener* listener);

    // Under the loop's lock: a one-shot timer on the loop. Freed by freeTimer
    // before it fires, or by itself once it has fired.
    PulseTimer* timer(double seconds, void (*fired)(void* data), void* data);
    void freeTimer(PulseTimer* timer);

private:
    static void contextState(pa_context* context, void* data);
    static void subscription(pa_context* context, int type, unsigned index, void* data);
    void settle(std::optional<CaptureError> error);
    void tell(const std::function<void(PulseConnectionListener*)>& news);

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    bool ready_ = false;
    std::vector<std::function<void(std::optional<CaptureError>)>> waiting_;
    std::vector<PulseConnectionListener*> listeners_;
};

// Calls a completion at most once: with the result, or with a time-out error
// when `completionDeadline` passes first. Lives on the loop; under its lock.
template <class Result>
class PulsePending {
public:
    using Handler = std::function<void(Result)>;

    PulsePending(PulseConnection& connection, Handler handler, Result timedOut)
        : connection_(connection), handler_(std::move(handler)), timedOut_(std::move(timedOut)) {
        timer_ = connection_.timer(completionDeadline, &PulsePending::expired, this);
    }
    ~PulsePending() { finish(timedOut_); }
    PulsePending(const PulsePending&) = delete;
    PulsePending& operator=(const PulsePending&) = delete;

    bool pending() const { return static_cast<bool>(handler_); }
    // Only the first call counts.
    void finish(Result result) {
        if (timer_) connection_.freeTimer(timer_);
        timer_ = nullptr;
        if (auto handler = std::exchange(handler_, nullptr)) handler(std::move(result));
    }
    // Called when the deadline passes before the result.
    std::function<void()> onTimeout;

private:
    static void expired(void* data) {
        auto* self = static_cast<PulsePending*>(data);
        self->timer_ = nullptr;  // frees itself after this call
        if (self->onTimeout) self->onTimeout();
        self->finish(self->timedOut_);
    }

    PulseConnection& connection_;
    Handler handler_;
    Result timedOut_;
    PulseTimer* timer_ = nullptr;
};

}  // namespace velmora::platform

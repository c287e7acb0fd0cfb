#pragma once

#include <glib.h>

#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace velmora::platform {

// A thread of our own running a GLib main context of its own, for services
// whose GDBus callbacks must never wait for the main thread.
//
// Work reaches the thread through a queue and a lock of our own, and GLib
// only wakes it: GLib's own hand-over uses locks the thread sanitizer cannot
// see, which would make every closure look raced.
class GlibWorker {
public:
    GlibWorker();
    ~GlibWorker();
    GlibWorker(const GlibWorker&) = delete;
    GlibWorker& operator=(const GlibWorker&) = delete;

    // Starts the thread: `begin` runs on it with the context as its thread
    // default, then the loop, then `end` once the loop has been quit (to
    // undo what `begin` and the callbacks set up). Once only.
    void start(std::function<void()> begin, std::function<void()> end);
    // Quits the loop and joins the thread; later calls do nothing. The owner
    // calls it before anything `end` uses is destroyed.
    void stop();

    // Any thread: runs `work` on the worker, in order of posting.
    void invoke(std::function<void()> work);

    GMainContext* context() const { return context_; }

private:
    void runPosted();

    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
    std::mutex postedMutex_;
    std::deque<std::function<void()>> posted_;
};

}  // namespace velmora::platform

/*
 * Runs a thread with a GLib loop of its own and hands it closures through a locked queue.
 */
#include "Velmora/platform/linux/runtime/glib_worker.h"

#include <utility>

namespace velmora::platform {

GlibWorker::GlibWorker() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {}

GlibWorker::~GlibWorker() {
    stop();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

void GlibWorker::start(std::function<void()> begin, std::function<void()> end) {
    thread_ = std::thread([this, begin = std::move(begin), end = std::move(end)] {
        g_main_context_push_thread_default(context_);
        if (begin) begin();
        g_main_loop_run(loop_);
        if (end) end();
        g_main_context_pop_thread_default(context_);
    });
}

void GlibWorker::stop() {
    if (!thread_.joinable()) return;
    // Quitting from inside the loop works even if the thread has not reached g_main_loop_run yet:
    // the request waits in the context, where a direct quit would be lost.
    invoke([this] { g_main_loop_quit(loop_); });
    thread_.join();
}

void GlibWorker::invoke(std::function<void()> work) {
    {
        std::lock_guard lock(postedMutex_);
        posted_.push_back(std::move(work));
    }
    g_main_context_invoke(
        context_,
        [](gpointer data) -> gboolean {
            static_cast<GlibWorker*>(data)->runPosted();
            return G_SOURCE_REMOVE;
        },
        this);
}

void GlibWorker::runPosted() {
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard lock(postedMutex_);
            if (posted_.empty()) return;
            work = std::move(posted_.front());
            posted_.pop_front();
        }
        // Runs without the lock, so work may call invoke itself; on this thread that drains the
        // queue at once, nested in this call.
        work();
    }
}

}  // namespace velmora::platform

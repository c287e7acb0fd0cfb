#include "Velmora/platform/linux/dbus_workspace.h"

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace velmora::platform {

namespace {

// How long the first question about an identifier waits for the bus.
constexpr auto kFirstAnswerWait = std::chrono::milliseconds(1000);
// A bus that could not be reached is tried again no sooner than this.
constexpr auto kReconnectPause = std::chrono::seconds(2);
constexpr int kCallTimeoutMs = 1000;

}  // namespace

struct DbusWorkspace::Impl {
    struct Watch {
        bool settled = false;  // the bus has answered at least once
        int pid = 0;           // 0: nobody owns the name
        guint watchId = 0;
        // Bumped on every owner change, so that a late pid reply for an
        // owner that has gone since is dropped.
        std::uint64_t generation = 0;
    };

    // Handed to the GLib callbacks; lives as long as the watch.
    struct WatchContext {
        Impl* impl;
        std::string name;
    };

    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::thread worker;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::map<std::string, Watch, std::less<>> watches;
    GDBusConnection* bus = nullptr;  // worker thread only
    std::chrono::steady_clock::time_point lastConnectFailure{};
    bool connectFailed = false;

    Impl() {
        context = g_main_context_new();
        loop = g_main_loop_new(context, FALSE);
        worker = std::thread([this] {
            g_main_context_push_thread_default(context);
            g_main_loop_run(loop);
            for (auto& [name, watch] : watches) {
                if (watch.watchId != 0) g_bus_unwatch_name(watch.watchId);
            }
            // Let the unwatch notifications (which free the callback data) run.
            while (g_main_context_iteration(context, FALSE)) {
            }
            if (bus != nullptr) g_object_unref(bus);
            g_main_context_pop_thread_default(context);
        });
    }

    ~Impl() {
        invoke([this] { g_main_loop_quit(loop); });
        worker.join();
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }

    template <class F>
    void invoke(F work) {
        auto* heap = new F(std::move(work));
        g_main_context_invoke_full(
            context, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<F*>(data))();
                return G_SOURCE_REMOVE;
            },
            heap, [](gpointer data) { delete static_cast<F*>(data); });
    }

    // Worker thread.
    void startWatch(const std::string& name) {
        if (bus == nullptr) {
            GError* error = nullptr;
            bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
            if (bus == nullptr) {
                g_clear_error(&error);
                std::lock_guard lock(mutex);
                connectFailed = true;
                lastConnectFailure = std::chrono::steady_clock::now();
                watches.erase(name);
                changed.notify_all();
                return;
            }
            g_dbus_connection_set_exit_on_close(bus, FALSE);
        }
        auto* data = new WatchContext{this, name};
        guint id = g_bus_watch_name_on_connection(bus, name.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                  &Impl::appeared, &Impl::vanished, data,
                                                  [](gpointer p) { delete static_cast<WatchContext*>(p); });
        std::lock_guard lock(mutex);
        if (auto it = watches.find(name); it != watches.end()) it->second.watchId = id;
    }

    static void appeared(GDBusConnection* connection, const gchar* name, const gchar* owner, gpointer data) {
        auto* watchContext = static_cast<WatchContext*>(data);
        Impl* self = watchContext->impl;
        std::uint64_t generation;
        {
            std::lock_guard lock(self->mutex);
            auto it = self->watches.find(std::string_view(name));
            if (it == self->watches.end()) return;
            generation = ++it->second.generation;
        }
        struct Pending {
            Impl* impl;
            std::string name;
            std::uint64_t generation;
        };
        g_dbus_connection_call(
            connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetConnectionUnixProcessID", g_variant_new("(s)", owner), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer p) {
                std::unique_ptr<Pending> pending(static_cast<Pending*>(p));
                GError* error = nullptr;
                GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                guint32 pid = 0;
                if (reply != nullptr) {
                    g_variant_get(reply, "(u)", &pid);
                    g_variant_unref(reply);
                }
                // An owner whose pid the bus cannot tell (it has just left,
                // or it is on another machine) counts as not running.
                g_clear_error(&error);
                std::lock_guard lock(pending->impl->mutex);
                auto it = pending->impl->watches.find(pending->name);
                if (it == pending->impl->watches.end() || it->second.generation != pending->generation)
                    return;
                it->second.pid = static_cast<int>(pid);
                it->second.settled = true;
                pending->impl->changed.notify_all();
            },
            new Pending{self, watchContext->name, generation});
    }

    static void vanished(GDBusConnection*, const gchar* name, gpointer data) {
        Impl* self = static_cast<WatchContext*>(data)->impl;
        std::lock_guard lock(self->mutex);
        auto it = self->watches.find(std::string_view(name));
        if (it == self->watches.end()) return;
        ++it->second.generation;
        it->second.pid = 0;
        it->second.settled = true;
        self->changed.notify_all();
    }
};

DbusWorkspace::DbusWorkspace() : impl_(std::make_unique<Impl>()) {}

DbusWorkspace::~DbusWorkspace() = default;

std::vector<RunningApplication> DbusWorkspace::runningApplications(std::string_view bundleIdentifier) const {
    // The same rules as the bus: an invalid name can never be owned.
    std::string name(bundleIdentifier);
    if (!g_dbus_is_name(name.c_str()) || g_dbus_is_unique_name(name.c_str())) return {};

    std::unique_lock lock(impl_->mutex);
    auto it = impl_->watches.find(name);
    if (it == impl_->watches.end()) {
        if (impl_->connectFailed &&
            std::chrono::steady_clock::now() - impl_->lastConnectFailure < kReconnectPause) {
            return {};
        }
        impl_->connectFailed = false;
        impl_->watches.emplace(name, Impl::Watch{});
        impl_->invoke([impl = impl_.get(), name] { impl->startWatch(name); });
        // Only the question that starts a watch waits; the others answer with
        // what is known, so a bus that does not answer stalls nobody twice.
        impl_->changed.wait_for(lock, kFirstAnswerWait, [&] {
            auto found = impl_->watches.find(name);
            return found == impl_->watches.end() || found->second.settled;
        });
    }
    auto found = impl_->watches.find(name);
    if (found == impl_->watches.end() || found->second.pid == 0) return {};
    return {RunningApplication{name, found->second.pid}};
}

}  // namespace velmora::platform

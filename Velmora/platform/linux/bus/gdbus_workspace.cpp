#include "Velmora/platform/linux/bus/gdbus_workspace.h"

#include "Velmora/platform/linux/bus/gdbus_session.h"
#include "Velmora/platform/linux/runtime/glib_ownership.h"
#include "Velmora/platform/linux/runtime/glib_worker.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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

    GlibWorker worker;
    double launchTimeout = 10.0;

    // A launch waiting for its application's bus name; worker thread only.
    struct Launch {
        std::string name;
        std::function<void(LaunchResult)> completion;
        guint timeout = 0;
    };
    std::vector<std::unique_ptr<Launch>> launches;

    // The display options; main thread only. The panel reads them with every
    // state packet, so they are kept here and read again only when GSettings
    // reports a change.
    struct Options {
        bool opened = false;
        GSettings* interface = nullptr;
        GSettings* a11y = nullptr;
        bool reduceMotion = false;
        bool increaseContrast = false;
        bool reduceTransparency = false;
        ObserverList<> observers;
    } options;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::map<std::string, Watch, std::less<>> watches;
    GDBusConnection* bus = nullptr;  // worker thread only
    std::chrono::steady_clock::time_point lastConnectFailure{};
    bool connectFailed = false;

    Impl() {
        worker.start(nullptr, [this] {
            for (auto& [name, watch] : watches) {
                if (watch.watchId != 0) g_bus_unwatch_name(watch.watchId);
            }
            // Let the unwatch notifications (which free the callback data) run.
            while (g_main_context_iteration(worker.context(), FALSE)) {
            }
            if (bus != nullptr) g_object_unref(bus);
        });
    }

    ~Impl() { worker.stop(); }

    void invoke(std::function<void()> work) { worker.invoke(std::move(work)); }

    // Worker thread.
    void startWatch(const std::string& name) {
        if (bus == nullptr) {
            bus = gdbus::openSessionBus(nullptr, gdbus::OnBusClose::keepProcess).release();
            if (bus == nullptr) {
                std::lock_guard lock(mutex);
                connectFailed = true;
                lastConnectFailure = std::chrono::steady_clock::now();
                watches.erase(name);
                changed.notify_all();
                return;
            }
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
        gdbus::askBusNamePid(
            connection, owner, kCallTimeoutMs, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer p) {
                std::unique_ptr<Pending> pending(static_cast<Pending*>(p));
                // An owner whose pid the bus cannot tell (it has just left,
                // or it is on another machine) counts as not running.
                const int pid = gdbus::busNamePidFinish(G_DBUS_CONNECTION(source), result).value_or(0);
                {
                    std::lock_guard lock(pending->impl->mutex);
                    auto it = pending->impl->watches.find(pending->name);
                    if (it == pending->impl->watches.end() || it->second.generation != pending->generation)
                        return;
                    it->second.pid = pid;
                    it->second.settled = true;
                    pending->impl->changed.notify_all();
                }
                if (pid != 0) pending->impl->finishLaunches(pending->name, pid);
            },
            new Pending{self, watchContext->name, generation});
    }

    // Worker thread.
    void startLaunch(const std::string& name, std::function<void(LaunchResult)> completion) {
        std::string entry = name + ".desktop";
        GDesktopAppInfo* info = g_desktop_app_info_new(entry.c_str());
        if (info == nullptr) {
            completion({std::nullopt, "No application with the identifier " + name + " is installed."});
            return;
        }
        glib::ErrorHolder error;
        gboolean launched = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, error.out());
        g_object_unref(info);
        if (!launched) {
            completion({std::nullopt, error ? error.message() : "The application could not be started."});
            return;
        }
        int pid = 0;
        {
            std::lock_guard lock(mutex);
            if (auto it = watches.find(name); it != watches.end()) pid = it->second.pid;
        }
        if (pid != 0) {
            completion({RunningApplication{name, pid}, ""});
            return;
        }
        auto launch = std::make_unique<Launch>(Launch{name, std::move(completion)});
        GSource* source = g_timeout_source_new(static_cast<guint>(std::lround(launchTimeout * 1000)));
        struct Expiry {
            Impl* impl;
            Launch* launch;
        };
        g_source_set_callback(
            source,
            [](gpointer data) -> gboolean {
                auto* expiry = static_cast<Expiry*>(data);
                expiry->impl->expire(expiry->launch);
                return G_SOURCE_REMOVE;
            },
            new Expiry{this, launch.get()}, [](gpointer data) { delete static_cast<Expiry*>(data); });
        launch->timeout = g_source_attach(source, worker.context());
        g_source_unref(source);
        launches.push_back(std::move(launch));
    }

    // Worker thread: the launch's time is up.
    void expire(Launch* launch) {
        for (auto it = launches.begin(); it != launches.end(); ++it) {
            if (it->get() != launch) continue;
            std::unique_ptr<Launch> done = std::move(*it);
            launches.erase(it);
            char seconds[32];
            g_snprintf(seconds, sizeof seconds, "%g", launchTimeout);
            done->completion({std::nullopt, done->name + " did not start within " + seconds + " seconds."});
            return;
        }
    }

    // Worker thread: the application owns its name now.
    void finishLaunches(const std::string& name, int pid) {
        std::vector<std::unique_ptr<Launch>> done;
        for (auto it = launches.begin(); it != launches.end();) {
            if ((*it)->name == name) {
                done.push_back(std::move(*it));
                it = launches.erase(it);
            } else {
                ++it;
            }
        }
        for (auto& launch : done) {
            if (GSource* source = g_main_context_find_source_by_id(worker.context(), launch->timeout)) {
                g_source_destroy(source);
            }
            launch->completion({RunningApplication{name, pid}, ""});
        }
    }

    // Main thread. A schema that is not installed is not opened at all:
    // g_settings_new would end the process.
    GSettings* openSettings(const char* schemaId, const char* key) {
        GSettingsSchemaSource* source = g_settings_schema_source_get_default();
        if (source == nullptr) return nullptr;
        GSettingsSchema* schema = g_settings_schema_source_lookup(source, schemaId, TRUE);
        if (schema == nullptr) return nullptr;
        GSettings* settings = nullptr;
        if (g_settings_schema_has_key(schema, key)) {
            settings = g_settings_new_full(schema, nullptr, nullptr);
            std::string signal = std::string("changed::") + key;
            g_signal_connect(settings, signal.c_str(), G_CALLBACK(+[](GSettings*, gchar*, gpointer data) {
                                 auto* self = static_cast<Impl*>(data);
                                 self->readOptions();
                                 self->options.observers.notify();
                             }),
                             this);
            // Some backends report changes only of keys that have been read.
            g_settings_get_boolean(settings, key);
        }
        g_settings_schema_unref(schema);
        return settings;
    }

    void openOptions() {
        if (options.opened) return;
        options.opened = true;
        options.interface = openSettings("org.gnome.desktop.interface", "enable-animations");
        options.a11y = openSettings("org.gnome.desktop.a11y.interface", "high-contrast");
        readOptions();
    }

    void readOptions() {
        if (options.interface != nullptr) {
            options.reduceMotion = !g_settings_get_boolean(options.interface, "enable-animations");
        }
        if (options.a11y != nullptr) {
            options.increaseContrast = g_settings_get_boolean(options.a11y, "high-contrast");
        }
    }

    void closeOptions() {
        for (GSettings* settings : {options.interface, options.a11y}) {
            if (settings == nullptr) continue;
            g_signal_handlers_disconnect_by_data(settings, this);
            g_object_unref(settings);
        }
        options.interface = options.a11y = nullptr;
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

DbusWorkspace::DbusWorkspace(double launchTimeout) : impl_(std::make_unique<Impl>()) {
    impl_->launchTimeout = launchTimeout;
}

DbusWorkspace::~DbusWorkspace() {
    impl_->closeOptions();
}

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

namespace velmora::platform {

void DbusWorkspace::launchApplication(std::string_view bundleIdentifier, bool,
                                      std::function<void(LaunchResult)> completion) {
    // Only a possible bus name can ever be seen running; that also keeps the
    // identifier a plain desktop-entry name.
    std::string name(bundleIdentifier);
    if (!g_dbus_is_name(name.c_str()) || g_dbus_is_unique_name(name.c_str())) {
        completion({std::nullopt, "“" + name + "” is not an application identifier."});
        return;
    }
    // Asking first also starts the watch that sees the launched one appear.
    if (auto running = runningApplications(name); !running.empty()) {
        completion({running.front(), ""});
        return;
    }
    // A launched application's first window takes the focus by itself, so
    // there is nothing more to do to bring it to the front.
    impl_->invoke([impl = impl_.get(), name, completion = std::move(completion)]() mutable {
        impl->startLaunch(name, std::move(completion));
    });
}

std::optional<std::vector<const char*>> settingsPanelsFor(std::string_view address) {
    // The panes the design's settings addresses name, as the desktop entries
    // of GNOME's, KDE Plasma's and Xfce's own panels (and a plain mixer for
    // sound). Audio capture needs no permission here; its pane's nearest
    // equivalent is where the sound devices are chosen.
    static constexpr std::string_view kScheme = "x-apple.systempreferences:";
    if (address.substr(0, kScheme.size()) != kScheme) return std::nullopt;
    if (address == "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture") {
        return std::vector<const char*>{"gnome-sound-panel.desktop", "kcm_pulseaudio.desktop",
                                        "org.pulseaudio.pavucontrol.desktop", "pavucontrol.desktop"};
    }
    if (address == "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility") {
        return std::vector<const char*>{"gnome-universal-access-panel.desktop", "kcm_access.desktop",
                                        "xfce4-accessibility-settings.desktop"};
    }
    return std::vector<const char*>{};
}

bool DbusWorkspace::openURL(std::string_view url) {
    std::string address(url);
    if (auto panels = settingsPanelsFor(address)) {
        for (const char* id : *panels) {
            GDesktopAppInfo* panel = g_desktop_app_info_new(id);
            if (panel == nullptr) continue;
            gboolean opened = g_app_info_launch(G_APP_INFO(panel), nullptr, nullptr, nullptr);
            g_object_unref(panel);
            return opened;
        }
        return false;
    }
    if (g_uri_peek_scheme(address.c_str()) == nullptr) return false;
    return g_app_info_launch_default_for_uri(address.c_str(), nullptr, nullptr);
}

AccessibilityDisplayOptions DbusWorkspace::accessibilityDisplayOptions() const {
    impl_->openOptions();
    AccessibilityDisplayOptions result;
    result.reduceMotion = impl_->options.reduceMotion;
    result.increaseContrast = impl_->options.increaseContrast;
    result.reduceTransparency = impl_->options.reduceTransparency;
    return result;
}

Subscription DbusWorkspace::observeAccessibilityDisplayOptions(std::function<void()> changed) {
    impl_->openOptions();
    return impl_->options.observers.add(std::move(changed));
}

void DbusWorkspace::setReduceTransparency(bool reduce) {
    if (impl_->options.reduceTransparency == reduce) return;
    impl_->options.reduceTransparency = reduce;
    impl_->options.observers.notify();
}

}  // namespace velmora::platform

#include "Velmora/platform/linux/accessibility/atspi_batch.h"

#include <algorithm>
#include <memory>

#include "Velmora/platform/accessibility.h"
#include "Velmora/platform/linux/bus/gdbus_session.h"

namespace velmora::platform::atspi {

namespace {

void dropFloating(GVariant* params) {
    if (params) g_variant_unref(g_variant_ref_sink(params));
}

// Where event listeners are registered: the registry's own object, not the
// desktop's root that lists the applications.
constexpr const char* kRegistryName = "org.a11y.atspi.Registry";
constexpr const char* kRegistryPath = "/org/a11y/atspi/registry";
constexpr const char* kRegistryInterface = "org.a11y.atspi.Registry";

ConnectionPtr newReference(GDBusConnection* connection) {
    return ConnectionPtr(static_cast<GDBusConnection*>(g_object_ref(connection)));
}

}  // namespace

Clock::time_point deadlineIn(double timeout) {
    if (!(timeout > 0)) timeout = AXElement::kDefaultTimeout;
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
}

std::optional<int> Bus::sendingBy(Clock::time_point deadline) {
    const auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    requests_.fetch_add(1, std::memory_order_relaxed);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    return static_cast<int>(std::max<long long>(left, 1));
}

Bus::~Bus() {
    if (a11y_) g_dbus_connection_close_sync(a11y_.get(), nullptr, nullptr);
}

glib::VariantPtr Bus::call(GDBusConnection* connection, const char* dest, const char* path, const char* iface,
                           const char* method, GVariant* params, const char* replyType,
                           Clock::time_point deadline, GError** error, bool activate) {
    auto timeout = sendingBy(deadline);
    if (!timeout) {
        dropFloating(params);
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "no time left");
        return nullptr;
    }
    return glib::VariantPtr(g_dbus_connection_call_sync(
        connection, dest, path, iface, method, params, replyType ? G_VARIANT_TYPE(replyType) : nullptr,
        activate ? G_DBUS_CALL_FLAGS_NONE : G_DBUS_CALL_FLAGS_NO_AUTO_START, *timeout, nullptr, error));
}

void Bus::sendAll(GDBusConnection* connection, std::vector<Call>& calls) {
    struct Slot {
        std::size_t* pending;
        Call* call;
    };
    std::size_t pending = 0;
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    for (auto& call : calls) {
        auto timeout = sendingBy(call.deadline);
        if (!timeout) {
            dropFloating(call.params);
            continue;
        }
        ++pending;
        g_dbus_connection_call(
            connection, call.name->c_str(), call.path->c_str(), call.iface, call.method, call.params,
            call.replyType ? G_VARIANT_TYPE(call.replyType) : nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
            *timeout, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Slot> slot(static_cast<Slot*>(data));
                glib::ErrorHolder error;
                glib::VariantPtr reply(
                    g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
                if (reply) slot->call->onReply(reply.get());
                --*slot->pending;
            },
            new Slot{&pending, &call});
    }
    while (pending > 0) g_main_context_iteration(context, TRUE);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
}

ConnectionPtr Bus::sessionBus() {
    std::lock_guard lock(mutex_);
    if (!session_) session_ = gdbus::openSessionBus(nullptr, gdbus::OnBusClose::keepProcess);
    return session_ ? newReference(session_.get()) : nullptr;
}

ConnectionPtr Bus::accessibilityBus(Clock::time_point deadline, std::uint64_t* connected) {
    {
        std::lock_guard lock(mutex_);
        if (a11y_ && !g_dbus_connection_is_closed(a11y_.get())) {
            if (connected) *connected = generation_.load();
            return newReference(a11y_.get());
        }
    }
    ConnectionPtr sessionConnection = sessionBus();
    if (!sessionConnection) return nullptr;
    glib::ErrorHolder error;
    glib::VariantPtr reply = call(sessionConnection.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                  "GetAddress", nullptr, "(s)", deadline, error.out(), true);
    sessionConnection.reset();
    if (!reply) return nullptr;
    const gchar* address = nullptr;
    g_variant_get(reply.get(), "(&s)", &address);
    ConnectionPtr connection(g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr));
    if (!connection) return nullptr;
    g_dbus_connection_set_exit_on_close(connection.get(), FALSE);
    std::lock_guard lock(mutex_);
    if (a11y_ && !g_dbus_connection_is_closed(a11y_.get())) {
        // Another thread connected meanwhile; keep one connection.
        g_dbus_connection_close(connection.get(), nullptr, nullptr, nullptr);
    } else {
        a11y_ = std::move(connection);
        generation_.fetch_add(1);
        pidOfName_.clear();
    }
    if (connected) *connected = generation_.load();
    return newReference(a11y_.get());
}

ConnectionPtr Bus::connectedBus(std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    if (!a11y_ || g_dbus_connection_is_closed(a11y_.get()) || generation != generation_.load())
        return nullptr;
    return newReference(a11y_.get());
}

void Bus::registerEvent(std::uint64_t generation, const std::string& registration) {
    {
        std::lock_guard lock(mutex_);
        if (registered_[{generation, registration}]++ > 0) return;
    }
    tellRegistry(generation, "RegisterEvent", registration);
}

void Bus::deregisterEvent(std::uint64_t generation, const std::string& registration) {
    {
        std::lock_guard lock(mutex_);
        auto it = registered_.find({generation, registration});
        if (it == registered_.end() || --it->second > 0) return;
        registered_.erase(it);
    }
    tellRegistry(generation, "DeregisterEvent", registration);
}

void Bus::tellRegistry(std::uint64_t generation, const char* method, const std::string& registration) {
    ConnectionPtr connection = connectedBus(generation);
    if (!connection) return;
    requests_.fetch_add(1, std::memory_order_relaxed);
    g_dbus_connection_call(connection.get(), kRegistryName, kRegistryPath, kRegistryInterface, method,
                           g_variant_new("(s)", registration.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                           nullptr, nullptr, nullptr);
}

std::optional<int> Bus::pidOf(GDBusConnection* connection, std::uint64_t connected, const std::string& name,
                              Clock::time_point deadline) {
    const auto key = std::make_pair(connected, name);
    {
        std::lock_guard lock(mutex_);
        if (auto it = pidOfName_.find(key); it != pidOfName_.end()) return it->second;
    }
    auto timeout = sendingBy(deadline);
    if (!timeout) return std::nullopt;
    auto pid = gdbus::busNamePid(connection, name, *timeout);
    if (!pid) return std::nullopt;
    std::lock_guard lock(mutex_);
    if (connected == generation_.load()) pidOfName_[key] = *pid;
    return pid;
}

}  // namespace velmora::platform::atspi

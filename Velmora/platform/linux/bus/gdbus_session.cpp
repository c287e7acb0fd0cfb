/*
 * Opens the shared session bus connection and asks the bus which process owns a name. The question
 * can block or run asynchronously; in the second form the callback passes its result to
 * busNamePidFinish. Both forms end in pidIn, which turns a reply or a failure into the optional
 * pid.
 */
#include "Velmora/platform/linux/bus/gdbus_session.h"

namespace velmora::platform::gdbus {

namespace {

constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
constexpr const char* kBusInterface = "org.freedesktop.DBus";
constexpr const char* kPidMethod = "GetConnectionUnixProcessID";

// Takes over the caller's reference to `reply`. A null reply means the call failed, and `failure`
// must be the holder given to that call; on success `*error` is left untouched.
std::optional<int> pidIn(GVariant* reply, const glib::ErrorHolder& failure, std::string* error) {
    glib::VariantPtr owned(reply);
    if (!owned) {
        if (error != nullptr) *error = failure.message();
        return std::nullopt;
    }
    guint32 pid = 0;
    // The format must match the reply's type exactly; both calls demand "(u)", so any other type
    // has already become an error.
    g_variant_get(owned.get(), "(u)", &pid);
    return static_cast<int>(pid);
}

}  // namespace

glib::ObjectPtr<GDBusConnection> openSessionBus(std::string* error, OnBusClose onClose) {
    glib::ErrorHolder failure;
    glib::ObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, failure.out()));
    if (!bus) {
        if (error != nullptr) *error = failure.message();
        return bus;
    }
    // The default leaves the setting alone instead of restoring it, so it cannot undo an earlier
    // keepProcess.
    if (onClose == OnBusClose::keepProcess) g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
    return bus;
}

std::optional<int> busNamePid(GDBusConnection* connection, const std::string& name, int timeoutMs,
                              std::string* error) {
    glib::ErrorHolder failure;
    // The call consumes the floating parameter tuple, so only the reply needs releasing.
    GVariant* reply = g_dbus_connection_call_sync(connection, kBusName, kBusPath, kBusInterface, kPidMethod,
                                                  g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, failure.out());
    return pidIn(reply, failure, error);
}

void askBusNamePid(GDBusConnection* connection, const std::string& name, int timeoutMs,
                   GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
    // The tuple holds its own copy of `name`, which therefore need not outlive this function.
    g_dbus_connection_call(connection, kBusName, kBusPath, kBusInterface, kPidMethod,
                           g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
                           timeoutMs, cancellable, callback, data);
}

std::optional<int> busNamePidFinish(GDBusConnection* connection, GAsyncResult* result, std::string* error) {
    glib::ErrorHolder failure;
    GVariant* reply = g_dbus_connection_call_finish(connection, result, failure.out());
    return pidIn(reply, failure, error);
}

}  // namespace velmora::platform::gdbus

/*
 * Reads two string properties over D-Bus in one blocking call and hands them back as a pair. A
 * failed connection, a failed or timed-out call and a reply without the followed property all end
 * in an empty optional; a missing setting only leaves that string empty.
 */
#include "velmora_followed_source.h"

#include <gio/gio.h>

#include "Velmora/music/followed_source_bus.h"

namespace velmora::tools {

namespace bus = music::followed_source_bus;

std::optional<VelmoraChoice> askVelmora(double timeout) {
    GError* error = nullptr;
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!connection) {
        g_clear_error(&error);
        return std::nullopt;
    }
    // No activation: a Velmora started for the question would have seen no
    // playback either.
    GVariant* reply = g_dbus_connection_call_sync(
        connection, bus::kBusName, bus::kObjectPath, "org.freedesktop.DBus.Properties", "GetAll",
        g_variant_new("(s)", bus::kInterface), G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
        static_cast<int>(timeout * 1000), nullptr, &error);
    g_object_unref(connection);
    if (!reply) {
        g_clear_error(&error);
        return std::nullopt;
    }
    GVariant* properties = g_variant_get_child_value(reply, 0);
    // The "&s" format lends pointers into the variant rather than copies, so the strings must be
    // copied into `choice` before the unrefs below.
    const gchar* followed = nullptr;
    const gchar* setting = nullptr;
    const bool answered = g_variant_lookup(properties, bus::kFollowed, "&s", &followed);
    g_variant_lookup(properties, bus::kSetting, "&s", &setting);
    std::optional<VelmoraChoice> choice;
    if (answered) choice = VelmoraChoice{followed, setting ? setting : ""};
    g_variant_unref(properties);
    g_variant_unref(reply);
    return choice;
}

}  // namespace velmora::tools

// The followed source on a real session bus, asked as the tools ask it: by
// the application's name, from another connection.
#include "Velmora/platform/linux/media/gdbus_followed_source.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Velmora/music/followed_source_bus.h"

namespace velmora::platform {
namespace {

namespace bus = music::followed_source_bus;

// Runs the default main context, which answers the exported object's calls,
// until `done` or five seconds.
template <class Done>
bool iterateUntil(Done done) {
    // The clock counts microseconds, so this is 5,000,000 ahead. The iteration doesn't block,
    // otherwise a quiet bus could hold the loop past the deadline.
    const gint64 deadline = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
    while (!done() && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, FALSE);
    // Asked once more, so a condition met by the very last iteration still counts as success.
    return done();
}

// Holds two connections to one bus in one process: the shared one, which owns the name, and the
// tool's own. Both are served by the default main context on the test's thread, so nothing arrives
// unless iterateUntil runs, and the recorded signals need no lock.
class GdbusFollowedSourceTest : public ::testing::Test {
protected:
    GDBusConnection* tool = nullptr;
    guint owner = 0;
    guint subscription = 0;
    bool owned = false;
    // Each PropertiesChanged as "Name=value" for each changed property.
    std::vector<std::string> signalled;

    void SetUp() override {
        // The application's name on the process's own session connection,
        // as GtkApplication owns it.
        owner = g_bus_own_name(
            G_BUS_TYPE_SESSION, bus::kBusName, G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
            [](GDBusConnection*, const gchar*, gpointer data) { *static_cast<bool*>(data) = true; }, nullptr,
            &owned, nullptr);
        // The name is granted asynchronously. Going on earlier would let the tool's calls by name
        // fail for want of an owner.
        ASSERT_TRUE(iterateUntil([&] { return owned; })) << "no session bus";
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        // Opens a private connection from the address, as g_bus_get_sync would hand back the
        // process's shared one. The message bus flag makes it register with the bus and get a
        // unique name.
        tool = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        g_free(address);
        ASSERT_NE(tool, nullptr);
        subscription = g_dbus_connection_signal_subscribe(
            tool, bus::kBusName, "org.freedesktop.DBus.Properties", "PropertiesChanged", bus::kObjectPath,
            nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
               gpointer data) {
                const gchar* interface = nullptr;
                GVariantIter* changed = nullptr;
                // The interface name is borrowed from the message, while the iterator is allocated
                // and freed below. The null skips the third part, the names of invalidated
                // properties.
                g_variant_get(parameters, "(&sa{sv}as)", &interface, &changed, nullptr);
                const gchar* name = nullptr;
                GVariant* value = nullptr;
                while (g_variant_iter_next(changed, "{&sv}", &name, &value)) {
                    // The interface comes first, so an entry reads "<interface>:Followed=mpv". The
                    // value is read as a string, which suits both properties of this object.
                    static_cast<std::vector<std::string>*>(data)->push_back(
                        std::string(interface) + ":" + name + "=" + g_variant_get_string(value, nullptr));
                    // Each step of the iterator hands out a new reference to the value, but only a
                    // borrowed name.
                    g_variant_unref(value);
                }
                g_variant_iter_free(changed);
            },
            &signalled, nullptr);
    }
    void TearDown() override {
        // Google Test calls TearDown even after a fatal failure in SetUp, so the connection may
        // still be null here.
        if (tool) {
            g_dbus_connection_signal_unsubscribe(tool, subscription);
            g_object_unref(tool);
        }
        if (owner) g_bus_unown_name(owner);
    }

    // The property as the tool reads it: empty when the call fails.
    std::optional<std::string> get(const char* property) {
        struct Answer {
            bool done = false;
            std::optional<std::string> value;
        } answer;
        // The call must be asynchronous: the object that answers is served by this same thread,
        // and a blocking call would wait in vain until it timed out. The limit of 500 ms lies well
        // inside iterateUntil's five seconds, so the callback has run before the local answer goes
        // out of scope.
        g_dbus_connection_call(
            tool, bus::kBusName, bus::kObjectPath, "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", bus::kInterface, property), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 500,
            nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* answer = static_cast<Answer*>(data);
                GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                if (reply) {
                    GVariant* value = nullptr;
                    g_variant_get(reply, "(v)", &value);
                    // A value of another type leaves the answer empty, just as a failed call does,
                    // so an empty string always stands for a property that was really read.
                    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
                        answer->value = g_variant_get_string(value, nullptr);
                    g_variant_unref(value);
                    g_variant_unref(reply);
                }
                answer->done = true;
            },
            &answer);
        EXPECT_TRUE(iterateUntil([&] { return answer.done; }));
        return answer.value;
    }
    void settle() {
        // A round trip on the tool's connection: the signals sent before
        // its answer have arrived.
        get("Setting");
    }
};

TEST_F(GdbusFollowedSourceTest, ToolsReadWhatWasPublishedAndHearEachChange) {
    // Kept in an optional so that the test can destroy the source midway while the name and both
    // connections stay.
    std::optional<GdbusFollowedSource> followed;
    followed.emplace(bus::kObjectPath, bus::kInterface);
    ASSERT_TRUE(followed->exported());
    EXPECT_EQ(get(bus::kFollowed), "") << "nothing followed before the first publication";
    EXPECT_EQ(get(bus::kSetting), "automatic");

    followed->publish("mpv", "automatic");
    settle();
    EXPECT_EQ(get(bus::kFollowed), "mpv");
    // The setting was "automatic" before, so only the followed name is announced. Comparing the
    // whole list also catches surplus signals.
    EXPECT_EQ(signalled, (std::vector<std::string>{std::string(bus::kInterface) + ":Followed=mpv"}));

    signalled.clear();
    // The first call repeats the current values and the second changes both. Exactly two entries,
    // in this order, show that the repeat stayed silent.
    followed->publish("mpv", "automatic");
    followed->publish("Music", "music");
    settle();
    EXPECT_EQ(get(bus::kFollowed), "Music");
    EXPECT_EQ(get(bus::kSetting), "music");
    EXPECT_EQ(signalled, (std::vector<std::string>{std::string(bus::kInterface) + ":Followed=Music",
                                                   std::string(bus::kInterface) + ":Setting=music"}))
        << "a publication that changes nothing says nothing";

    // Gone with the application: a tool's question finds no object.
    followed.reset();
    // The name still has its owner, so the failure comes from the missing object.
    EXPECT_EQ(get(bus::kFollowed), std::nullopt);
}

}  // namespace
}  // namespace velmora::platform

/*
 * Plays the panel's part for tests of a status item. The constructor connects to the bus, exports
 * the watcher object and claims its name; items that register are then added to a list. A test
 * checks ready(), finds its item in items(), takes the menu path from itemProperties, and passes
 * that path to menuLayout and click. Waiting is done by the function given to the constructor,
 * which must run the main loop, as replies and registrations arrive there. Variants in the
 * returned maps and nodes belong to the stub and are valid until it is destroyed.
 */
#pragma once

#include <gio/gio.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmora::testing {

// The desktop's side of the status area, as small as a panel's: owns
// org.kde.StatusNotifierWatcher on its own connection to the session bus,
// records who registers, and reads items and their menus back over the bus.
// Calls are asynchronous because the item answers from this same main loop.
class StatusWatcherStub {
public:
    struct Item {
        std::string busName;
        std::string objectPath;
    };

    // One entry of a dbusmenu layout.
    struct MenuNode {
        int id = 0;
        std::map<std::string, GVariant*> properties;
        std::vector<MenuNode> children;

        // A property that is missing or not a string gives `absent`, so asking an ordinary entry
        // for its "type" yields an empty string and not an error.
        std::string text(const std::string& key, const std::string& absent = "") const {
            auto it = properties.find(key);
            return it == properties.end() || !g_variant_is_of_type(it->second, G_VARIANT_TYPE_STRING)
                       ? absent
                       : g_variant_get_string(it->second, nullptr);
        }
        // dbusmenu leaves out what has its default value.
        bool flag(const std::string& key, bool absent) const {
            // Unlike text(), this does not check the type: a property that is present must be a
            // boolean.
            auto it = properties.find(key);
            return it == properties.end() ? absent : g_variant_get_boolean(it->second);
        }
        int number(const std::string& key, int absent) const {
            auto it = properties.find(key);
            return it == properties.end() ? absent : g_variant_get_int32(it->second);
        }
        // The property is a list of key combinations, each a list of key names. [["Control", "q"]]
        // becomes "Control+q"; a second combination would be joined on with the same sign.
        std::string shortcut() const {
            auto it = properties.find("shortcut");
            if (it == properties.end()) return "";
            std::string text;
            GVariantIter outer;
            g_variant_iter_init(&outer, it->second);
            GVariant* keys;
            while ((keys = g_variant_iter_next_value(&outer))) {
                GVariantIter inner;
                g_variant_iter_init(&inner, keys);
                const char* key;
                // "&s" lends a pointer into `keys`, so the name is copied into `text` before
                // `keys` is released below.
                while (g_variant_iter_next(&inner, "&s", &key))
                    text += (text.empty() ? "" : "+") + std::string(key);
                g_variant_unref(keys);
            }
            return text;
        }
    };

    // Does not throw. If the connection or the name cannot be had, `failure` says why and ready()
    // stays false.
    explicit StatusWatcherStub(std::function<bool(const std::function<bool()>&, double)> runUntil)
        : runUntil_(std::move(runUntil)) {
        GError* error = nullptr;
        // A connection of its own can be closed in the destructor without cutting off other users
        // of the session bus in this process. The message bus flag makes GDBus greet the bus and
        // get a unique name, without which no other name could be owned.
        bus_ = g_dbus_connection_new_for_address_sync(
            std::getenv("DBUS_SESSION_BUS_ADDRESS"),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!bus_) {
            failure = error->message;
            g_error_free(error);
            // Leaves `bus_`, `node_` and `owner_` at null and zero, which the destructor tests
            // for.
            return;
        }
        static const char* xml =
            "<node><interface name='org.kde.StatusNotifierWatcher'>"
            "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
            "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
            "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
            "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
            "<property name='ProtocolVersion' type='i' access='read'/>"
            "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
            "<signal name='StatusNotifierHostRegistered'/>"
            "</interface></node>";
        node_ = g_dbus_node_info_new_for_xml(xml, nullptr);
        // `call` has two overloads; the type of this field picks the static one, which answers
        // incoming calls. There is no setter because the properties are read-only.
        static const GDBusInterfaceVTable vtable{call, property, nullptr, {}};
        // The object is exported before the name is requested, so whoever sees the name appear can
        // already call it.
        g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node_->interfaces[0], &vtable, this,
                                          nullptr, nullptr);
        owner_ = g_bus_own_name_on_connection(
            bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
            [](GDBusConnection*, const char*, gpointer self) {
                static_cast<StatusWatcherStub*>(self)->owned_ = true;
            },
            [](GDBusConnection*, const char*, gpointer self) {
                static_cast<StatusWatcherStub*>(self)->failure = "the watcher's name is taken";
            },
            this, nullptr);
        // The callbacks above run while this waits. It ends when the name is owned or refused, or
        // after ten seconds with ready() still false.
        runUntil_([&] { return owned_ || !failure.empty(); }, 10);
    }

    // Frees the kept variants, which ends the life of those handed out, then gives up the name
    // while the connection is still open, and closes the connection last.
    ~StatusWatcherStub() {
        for (GVariant* v : kept_) g_variant_unref(v);
        if (owner_) g_bus_unown_name(owner_);
        if (bus_) {
            g_dbus_connection_close_sync(bus_, nullptr, nullptr);
            g_object_unref(bus_);
        }
        if (node_) g_dbus_node_info_unref(node_);
    }

    bool ready() const { return owned_; }
    // Grows with each registration and does not shrink, so items that have since gone away are
    // still listed.
    const std::vector<Item>& items() const { return items_; }

    // A method call on the bus; the reply, or nothing with the error kept in `lastError`.
    GVariant* call(const std::string& dest, const std::string& path, const std::string& interface,
                   const std::string& method, GVariant* parameters, double seconds = 5) {
        struct Outcome {
            bool done = false;
            GVariant* reply = nullptr;
            std::string error;
        } outcome;
        // The call takes over `parameters` when they are floating, as a fresh g_variant_new is, so
        // callers do not release them. A null reply type accepts any reply.
        g_dbus_connection_call(
            bus_, dest.c_str(), path.c_str(), interface.c_str(), method.c_str(), parameters, nullptr,
            G_DBUS_CALL_FLAGS_NONE, static_cast<int>(seconds * 1000), nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* o = static_cast<Outcome*>(data);
                GError* error = nullptr;
                o->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                if (error) {
                    o->error = error->message;
                    g_error_free(error);
                }
                o->done = true;
            },
            &outcome);
        // `outcome` lives on this stack frame and the callback writes to it, so the wait is longer
        // than the call's own timeout: by default the call gives up after 5000 ms and the loop
        // runs for up to 6 s.
        runUntil_([&] { return outcome.done; }, seconds + 1);
        lastError = outcome.error;
        // The caller owns the reply and has to keep() or unref it.
        return outcome.reply;
    }

    // The item's StatusNotifierItem properties, by name.
    std::map<std::string, GVariant*> itemProperties(const Item& item) {
        std::map<std::string, GVariant*> found;
        GVariant* reply = call(item.busName, item.objectPath, "org.freedesktop.DBus.Properties", "GetAll",
                               g_variant_new("(s)", "org.kde.StatusNotifierItem"));
        if (!reply) return found;
        GVariant* all = g_variant_get_child_value(reply, 0);
        GVariantIter iter;
        g_variant_iter_init(&iter, all);
        const char* key;
        // Each round lends the key, which the map copies, and hands over a reference to the value,
        // which keep() takes.
        GVariant* value;
        while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) found[key] = keep(value);
        keep(all);
        keep(reply);
        return found;
    }

    // The whole menu below the root.
    std::optional<MenuNode> menuLayout(const Item& item, const std::string& menuPath) {
        // Asks for everything below entry 0, the root: depth -1 sets no limit, and an empty list
        // of names means all properties. The layout is the second part of the reply, after a
        // revision number.
        GVariant* reply = call(item.busName, menuPath, "com.canonical.dbusmenu", "GetLayout",
                               g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
        if (!reply) return std::nullopt;
        keep(reply);
        GVariant* layout = g_variant_get_child_value(reply, 1);
        keep(layout);
        return nodeOf(layout);
    }

    // The user clicks a menu entry, as a panel reports it.
    bool click(const Item& item, const std::string& menuPath, int id) {
        GVariant* reply = call(item.busName, menuPath, "com.canonical.dbusmenu", "Event",
                               g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
        if (reply) g_variant_unref(reply);
        // A reply, though empty, means the item took the event. What the click sets off may come
        // later, so a test waits for it separately.
        return reply != nullptr;
    }

    std::string failure;
    std::string lastError;

    // The bus callbacks hold the address of this object, and the destructor releases what it owns,
    // so a copy would be wrong on both counts.
    StatusWatcherStub(const StatusWatcherStub&) = delete;
    StatusWatcherStub& operator=(const StatusWatcherStub&) = delete;

private:
    // Builds the node and, by recursion, those below it. Children keep their order, so an index in
    // `children` is the position in the menu. Each child comes wrapped in a variant, which the "v"
    // format takes off before the next call.
    MenuNode nodeOf(GVariant* layout) {
        MenuNode node;
        GVariant* properties = nullptr;
        GVariant* children = nullptr;
        g_variant_get(layout, "(i@a{sv}@av)", &node.id, &properties, &children);
        keep(properties);
        keep(children);
        GVariantIter iter;
        g_variant_iter_init(&iter, properties);
        const char* key;
        GVariant* value;
        while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) node.properties[key] = keep(value);
        g_variant_iter_init(&iter, children);
        GVariant* child;
        while (g_variant_iter_next(&iter, "v", &child)) node.children.push_back(nodeOf(keep(child)));
        return node;
    }

    // Takes over the caller's reference and holds it until the destructor, so results can be used
    // without counting references.
    GVariant* keep(GVariant* value) {
        kept_.push_back(value);
        return value;
    }

    static void call(GDBusConnection*, const char* sender, const char*, const char*, const char* method,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<StatusWatcherStub*>(data);
        if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
            const char* service = nullptr;
            g_variant_get(parameters, "(&s)", &service);
            // An item may register with an object path or with a bus name. A path such as
            // /org/ayatana/NotificationItem/velmora_menu_1 says nothing of the owner, so the
            // sender's unique name is stored with it; a bus name gets the standard path instead.
            if (service[0] == '/') {
                self->items_.push_back({sender, service});
            } else {
                self->items_.push_back({service, "/StatusNotifierItem"});
            }
        }
        // Host registrations are answered too, though nothing is recorded for them; a caller left
        // without a reply would wait for its timeout.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    static GVariant* property(GDBusConnection*, const char*, const char*, const char*, const char* name,
                              GError**, gpointer data) {
        auto* self = static_cast<StatusWatcherStub*>(data);
        // Reports a host whether or not one has registered, since the stub itself stands in for
        // the panel.
        if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
        if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
        // What is left is the list of registered items, the third property in the XML. An entry is
        // the bus name directly followed by the path, with nothing between them.
        for (const auto& item : self->items_)
            g_variant_builder_add(&builder, "s", (item.busName + item.objectPath).c_str());
        return g_variant_builder_end(&builder);
    }

    std::function<bool(const std::function<bool()>&, double)> runUntil_;
    GDBusConnection* bus_ = nullptr;
    GDBusNodeInfo* node_ = nullptr;
    guint owner_ = 0;
    bool owned_ = false;
    std::vector<Item> items_;
    // Holds one reference for each entry, released in the destructor.
    std::vector<GVariant*> kept_;
};

}  // namespace velmora::testing

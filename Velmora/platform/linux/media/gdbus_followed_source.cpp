/*
 * Keeps two strings readable on the session bus and signals when either changes. The constructor
 * opens the bus, builds the interface description from XML and registers the object with a raw
 * pointer to Impl; publish() stores a changed value and has Impl announce it, while getProperty()
 * serves reads from the same stored strings. A zero `registration` marks a failure at some step,
 * and then values are still stored but nothing is sent.
 */
#include "Velmora/platform/linux/media/gdbus_followed_source.h"

#include <gio/gio.h>

#include "Velmora/platform/linux/bus/gdbus_session.h"

namespace velmora::platform {

struct GdbusFollowedSource::Impl {
    std::string objectPath;
    std::string interfaceName;
    glib::ObjectPtr<GDBusConnection> bus;
    GDBusNodeInfo* node = nullptr;
    guint registration = 0;
    std::string followed;
    // The value before the first publish(): publishing "automatic" first is no change and sends no
    // signal.
    std::string setting = "automatic";

    static GVariant* getProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar* name, GError** error, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (g_strcmp0(name, "Followed") == 0) return g_variant_new_string(self->followed.c_str());
        if (g_strcmp0(name, "Setting") == 0) return g_variant_new_string(self->setting.c_str());
        // GIO expects the error to be set whenever null is returned here.
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", name);
        return nullptr;
    }

    void announce(const char* name, const std::string& value) {
        if (registration == 0) return;
        GVariantBuilder changed;
        g_variant_builder_init(&changed, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&changed, "{sv}", name, g_variant_new_string(value.c_str()));
        // The "a{sv}" takes over and ends the builder; null for "as" makes an empty list, so no
        // property is called merely invalidated.
        g_dbus_connection_emit_signal(
            bus.get(), nullptr, objectPath.c_str(), "org.freedesktop.DBus.Properties", "PropertiesChanged",
            g_variant_new("(sa{sv}as)", interfaceName.c_str(), &changed, nullptr), nullptr);
    }
};

GdbusFollowedSource::GdbusFollowedSource(std::string objectPath, std::string interfaceName)
    : impl_(std::make_unique<Impl>()) {
    impl_->objectPath = std::move(objectPath);
    impl_->interfaceName = std::move(interfaceName);
    impl_->bus = gdbus::openSessionBus();
    if (!impl_->bus) return;
    const std::string xml = "<node><interface name='" + impl_->interfaceName +
                            "'><property name='Followed' type='s' access='read'/>"
                            "<property name='Setting' type='s' access='read'/></interface></node>";
    impl_->node = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
    if (!impl_->node) return;
    static const GDBusInterfaceVTable vtable = {nullptr, &Impl::getProperty, nullptr, {}};
    impl_->registration = g_dbus_connection_register_object(impl_->bus.get(), impl_->objectPath.c_str(),
                                                            impl_->node->interfaces[0], &vtable,
                                                            impl_.get(), nullptr, nullptr);
}

GdbusFollowedSource::~GdbusFollowedSource() {
    // The registration holds a raw pointer to Impl, so it ends before the members go.
    if (impl_->registration != 0) g_dbus_connection_unregister_object(impl_->bus.get(), impl_->registration);
    if (impl_->node) g_dbus_node_info_unref(impl_->node);
    if (impl_->bus) {
        // The goodbye reaches the bus before the process can end.
        g_dbus_connection_flush_sync(impl_->bus.get(), nullptr, nullptr);
    }
}

bool GdbusFollowedSource::exported() const { return impl_->registration != 0; }

void GdbusFollowedSource::publish(const std::string& followed, const std::string& setting) {
    if (followed != impl_->followed) {
        // Stored before the signal, so a client that reads back on hearing it gets the new value.
        impl_->followed = followed;
        impl_->announce("Followed", followed);
    }
    if (setting != impl_->setting) {
        impl_->setting = setting;
        impl_->announce("Setting", setting);
    }
}

}  // namespace velmora::platform

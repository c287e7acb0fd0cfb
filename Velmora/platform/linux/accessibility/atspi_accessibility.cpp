/*
 * Finds a process's application on the accessibility bus, reports whether accessibility is
 * switched on, and turns AT-SPI signals into notifications. A lookup asks the registry for its
 * children and compares the process id behind each bus name; the match becomes a node that carries
 * the bus and the generation of the connection it was found on. Observing such a node uses that
 * generation to get the connection, subscribes to the matching signals and registers the events.
 * The returned Subscription holds what is needed to undo both.
 */
#include "Velmora/platform/linux/accessibility/atspi_accessibility.h"

#include <gio/gio.h>

#include "Velmora/platform/linux/accessibility/atspi_batch.h"
#include "Velmora/platform/linux/accessibility/atspi_node.h"
#include "Velmora/platform/linux/accessibility/atspi_roles.h"

namespace velmora::platform {

namespace {

constexpr const char* kRegistry = "org.a11y.atspi.Registry";
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";

// What one matched signal stands for, and whom it is told to.
struct Observed {
    // Shared ownership keeps the bus alive as long as a subscription can still deliver, since each
    // delivered element is built on it.
    std::shared_ptr<atspi::Bus> bus;
    std::uint64_t generation;
    std::string notification;
    // One callable serves all subscriptions made by a single observe call, so state captured in it
    // is shared between them.
    std::shared_ptr<const std::function<void(const AXNotification&)>> notify;
};

// The new name a PropertyChange carries as its fourth argument.
std::string titleIn(GVariant* parameters) {
    // The shape is checked first because asking GVariant for a child beyond the last, or unpacking
    // the wrong type, is a programming error there. An unexpected signal just yields an empty
    // title.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE_TUPLE) || g_variant_n_children(parameters) < 4)
        return {};
    glib::VariantPtr boxed(g_variant_get_child_value(parameters, 3));
    if (!g_variant_is_of_type(boxed.get(), G_VARIANT_TYPE_VARIANT)) return {};
    glib::VariantPtr value(g_variant_get_variant(boxed.get()));
    if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING)) return {};
    return g_variant_get_string(value.get(), nullptr);
}

// Runs once per matched signal. The element in the notification is built from the signal's sender
// and object path, so it is the object that emitted the signal, which need not be the element that
// was passed to observe.
void deliver(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*, const gchar*,
             GVariant* parameters, gpointer data) {
    const auto* observed = static_cast<const Observed*>(data);
    if (!sender || !path) return;
    AXNotification notification{
        observed->notification,
        AXElement(std::make_shared<atspi::AtspiNode>(observed->bus, observed->generation, sender, path)),
        {}};
    if (notification.name == ax::kTitleChanged) notification.title = titleIn(parameters);
    (*observed->notify)(notification);
}

}  // namespace

using atspi::Clock;

Subscription AtspiAccessibility::observe(const AXElement& element, const std::vector<std::string>& names,
                                         std::function<void(const AXNotification&)> notify) {
    const auto* node = dynamic_cast<const atspi::AtspiNode*>(element.node());
    // An element without an AT-SPI node or bus name cannot be matched to a sender, and an empty
    // callable would throw when invoked; either way the caller gets an empty Subscription.
    if (!node || node->busName().empty() || !notify) return {};
    const std::uint64_t generation = node->generation();
    atspi::ConnectionPtr connection = bus_->connectedBus(generation);
    if (!connection) return {};
    auto shared = std::make_shared<const std::function<void(const AXNotification&)>>(std::move(notify));
    std::vector<guint> subscriptions;
    std::vector<std::string> registrations;
    for (const auto& name : names) {
        for (const auto& signal : atspi::eventSignalsOf(name)) {
            // The null object path matches signals from any object of the application, and the
            // detail is compared with the signal's first string argument. Each subscription gets
            // its own Observed, which GDBus frees through the last callback once the subscription
            // is gone.
            subscriptions.push_back(g_dbus_connection_signal_subscribe(
                connection.get(), node->busName().c_str(), signal.iface, signal.member, nullptr,
                signal.detail, G_DBUS_SIGNAL_FLAGS_NONE, deliver,
                new Observed{bus_, generation, name, shared},
                [](gpointer data) { delete static_cast<Observed*>(data); }));
            registrations.emplace_back(signal.registration);
            // Registered once per signal, even when two names share one; the same list is walked
            // again on release, so registrations and deregistrations stay paired.
            bus_->registerEvent(generation, signal.registration);
        }
    }
    if (subscriptions.empty()) return {};
    // Subscription ids only mean something on the connection that issued them, so the closure
    // keeps that very connection for unsubscribing.
    auto held = std::make_shared<atspi::ConnectionPtr>(std::move(connection));
    return Subscription([bus = bus_, held, generation, subscriptions = std::move(subscriptions),
                         registrations = std::move(registrations)] {
        for (guint id : subscriptions) g_dbus_connection_signal_unsubscribe(held->get(), id);
        for (const auto& registration : registrations) bus->deregisterEvent(generation, registration);
    });
}

AtspiAccessibility::AtspiAccessibility() : bus_(std::make_shared<atspi::Bus>()) {}

AtspiAccessibility::~AtspiAccessibility() = default;

std::uint64_t AtspiAccessibility::requestCount() const {
    return bus_->requestCount();
}

AXTrust AtspiAccessibility::trust() {
    // One budget of 350 ms covers both reaching the bus and reading the property; the second step
    // gets only what the first has left.
    auto deadline = Clock::now() + std::chrono::milliseconds(350);
    if (!bus_->accessibilityBus(deadline)) return AXTrust::busMissing;
    atspi::ConnectionPtr session = bus_->sessionBus();
    if (!session) return AXTrust::busMissing;
    glib::ErrorHolder error;
    glib::VariantPtr reply =
        bus_->call(session.get(), "org.a11y.Bus", "/org/a11y/bus", atspi::kProperties, "Get",
                   g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), "(v)", deadline, error.out(), true);
    session.reset();
    // A failed or late read of the property is reported like a missing bus, not as switched off.
    if (!reply) return AXTrust::busMissing;
    GVariant* boxed = nullptr;
    g_variant_get(reply.get(), "(v)", &boxed);
    glib::VariantPtr enabled(boxed);
    // The type is tested before the value is read; a reply that is not a boolean counts as
    // switched off.
    return g_variant_is_of_type(boxed, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(boxed)
               ? AXTrust::trusted
               : AXTrust::switchedOff;
}

AXApplication AtspiAccessibility::findApplication(int pid, double timeout) {
    if (pid <= 0) return {};
    auto deadline = atspi::deadlineIn(timeout);
    // Filled in along with the connection and stored in the found node as its generation, so a
    // reconnect below has to refresh it too.
    std::uint64_t connected = 0;
    atspi::ConnectionPtr a11y = bus_->accessibilityBus(deadline, &connected);
    if (!a11y) return {AXElement(), AXLookup::registryMissing};
    // The registry is asked by its name with activation allowed: when it has
    // died, the accessibility bus starts it again for this very request, and
    // the new one lists the applications already on the bus at once. Nothing
    // else in the session would restart it. A connection found closed is made
    // again once, for a bus that came back.
    glib::ErrorHolder error;
    auto askRegistry = [&](GDBusConnection* connection) {
        return bus_->call(connection, kRegistry, kRootPath, atspi::kAccessible, "GetChildren", nullptr,
                          "(a(so))", deadline, error.out(), true);
    };
    glib::VariantPtr reply = askRegistry(a11y.get());
    // Only a closed connection earns a second try; a time-out or an error reply on an open one
    // does not. The deadline is not extended for it.
    if (!reply && g_dbus_connection_is_closed(a11y.get())) {
        a11y = bus_->accessibilityBus(deadline, &connected);
        if (!a11y) return {AXElement(), AXLookup::registryMissing};
        reply = askRegistry(a11y.get());
    }
    // The answer if no child matches: a registry that replied means the application is not
    // registered, no reply means the registry is missing.
    AXApplication found{AXElement(), reply ? AXLookup::notRegistered : AXLookup::registryMissing};
    if (reply) {
        atspi::forEachChildIn(reply.get(), [&](const char* name, const char* path) {
            auto owner = bus_->pidOf(a11y.get(), connected, name, deadline);
            // A child whose process id cannot be determined is passed over like one of another
            // process, and the walk goes on. The first match ends it.
            if (!owner || *owner != pid) return true;
            found = {AXElement(std::make_shared<atspi::AtspiNode>(bus_, connected, name, path)),
                     AXLookup::found};
            return false;
        });
    }
    return found;
}

}  // namespace velmora::platform

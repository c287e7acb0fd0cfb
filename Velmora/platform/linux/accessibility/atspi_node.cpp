#include "Velmora/platform/linux/accessibility/atspi_node.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <tuple>
#include <utility>

namespace velmora::platform::atspi {

namespace {

constexpr const char* kNullPath = "/org/a11y/atspi/null";

// How far below the first window a menu bar is looked for.
constexpr int kMenuBarDepth = 3;
constexpr std::size_t kMenuBarChildren = 40;

constexpr Request kChildrenRequest{kAccessible, "GetChildren", Arguments::none, nullptr, nullptr, "(a(so))"};
constexpr Request kInterfacesRequest{kAccessible, "GetInterfaces", Arguments::none, nullptr, nullptr, "(as)"};

GVariant* parametersOf(const Request& request) {
    switch (request.arguments) {
        case Arguments::none:
            return nullptr;
        case Arguments::property:
            return g_variant_new("(ss)", request.argumentInterface, request.argumentProperty);
        case Arguments::interface:
            return g_variant_new("(s)", request.argumentInterface);
        case Arguments::screenCoordinates:
            return g_variant_new("(u)", 0u);
        case Arguments::wholeText:
            return g_variant_new("(ii)", 0, -1);
    }
    return nullptr;
}

glib::VariantPtr unboxed(GVariant* reply) {
    GVariant* boxed = nullptr;
    g_variant_get(reply, "(v)", &boxed);
    return glib::VariantPtr(boxed);
}

std::optional<AXValue> stringIn(GVariant* value) {
    if (!value || !g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) return std::nullopt;
    return AXValue(std::string(g_variant_get_string(value, nullptr)));
}

// One string property out of the reply of Properties.GetAll.
std::optional<AXValue> stringOfAll(GVariant* reply, const char* property) {
    glib::VariantPtr all(g_variant_get_child_value(reply, 0));
    glib::VariantPtr value(g_variant_lookup_value(all.get(), property, G_VARIANT_TYPE_STRING));
    return stringIn(value.get());
}

std::optional<AXValue> stateIn(GVariant* reply, unsigned bit) {
    glib::VariantPtr words(g_variant_get_child_value(reply, 0));
    gsize count = 0;
    const auto* bits =
        static_cast<const guint32*>(g_variant_get_fixed_array(words.get(), &count, sizeof(guint32)));
    return AXValue(hasState(bits, count, bit));
}

std::optional<AXValue> decode(Reading reading, GVariant* reply) {
    switch (reading) {
        case Reading::role:
        case Reading::text: {
            const gchar* text = nullptr;
            g_variant_get(reply, "(&s)", &text);
            return AXValue(reading == Reading::role ? axRole(text) : std::string(text));
        }
        case Reading::string:
            return stringIn(unboxed(reply).get());
        case Reading::number: {
            glib::VariantPtr value = unboxed(reply);
            if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_DOUBLE)) return std::nullopt;
            return AXValue(g_variant_get_double(value.get()));
        }
        case Reading::enabled:
            return stateIn(reply, kStateEnabled);
        case Reading::minimized:
            return stateIn(reply, kStateIconified);
        case Reading::position:
        case Reading::size: {
            gint32 x = 0, y = 0, w = 0, h = 0;
            g_variant_get(reply, "((iiii))", &x, &y, &w, &h);
            if (reading == Reading::position)
                return AXValue(Point{static_cast<double>(x), static_cast<double>(y)});
            return AXValue(Size{static_cast<double>(w), static_cast<double>(h)});
        }
        case Reading::nameOfAll:
            return stringOfAll(reply, "Name");
        case Reading::descriptionOfAll:
            return stringOfAll(reply, "Description");
    }
    return std::nullopt;
}

std::vector<std::string> interfacesIn(GVariant* reply) {
    std::vector<std::string> out;
    GVariantIter* iter = nullptr;
    const gchar* name = nullptr;
    g_variant_get(reply, "(as)", &iter);
    while (g_variant_iter_next(iter, "&s", &name)) out.emplace_back(name);
    g_variant_iter_free(iter);
    return out;
}

// The action names of a reply of GetActions, as the application localised
// them.
std::vector<std::string> actionsIn(GVariant* reply) {
    std::vector<std::string> out;
    GVariantIter* iter = nullptr;
    const gchar* name = nullptr;
    const gchar* description = nullptr;
    const gchar* keys = nullptr;
    g_variant_get(reply, "(a(sss))", &iter);
    while (g_variant_iter_next(iter, "(&s&s&s)", &name, &description, &keys)) out.emplace_back(name);
    g_variant_iter_free(iter);
    return out;
}

std::int32_t codeOf(const GError* error) {
    if (!error) return ax::kFailure;
    if (error->domain == G_IO_ERROR) {
        if (error->code == G_IO_ERROR_TIMED_OUT) return ax::kCannotComplete;
        if (error->code == G_IO_ERROR_CLOSED) return ax::kInvalidUIElement;
    }
    if (error->domain == G_DBUS_ERROR) {
        switch (error->code) {
            case G_DBUS_ERROR_TIMEOUT:
            case G_DBUS_ERROR_TIMED_OUT:
                return ax::kCannotComplete;
            case G_DBUS_ERROR_SERVICE_UNKNOWN:
            case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
            case G_DBUS_ERROR_NO_REPLY:
            case G_DBUS_ERROR_DISCONNECTED:
            case G_DBUS_ERROR_UNKNOWN_OBJECT:
                return ax::kInvalidUIElement;
            case G_DBUS_ERROR_UNKNOWN_METHOD:
            case G_DBUS_ERROR_UNKNOWN_INTERFACE:
                return ax::kActionUnsupported;
            default:
                break;
        }
    }
    return ax::kFailure;
}

const AtspiNode& nodeOf(const AXElement& element) {
    return static_cast<const AtspiNode&>(*element.node());
}

}  // namespace

void forEachChildIn(GVariant* reply, const std::function<bool(const char* name, const char* path)>& visit) {
    GVariantIter* iter = nullptr;
    const gchar* name = nullptr;
    const gchar* path = nullptr;
    g_variant_get(reply, "(a(so))", &iter);
    while (g_variant_iter_next(iter, "(&s&o)", &name, &path)) {
        if (*name == '\0') continue;
        if (!visit(name, path)) break;
    }
    g_variant_iter_free(iter);
}

AtspiNode::AtspiNode(std::shared_ptr<Bus> bus, std::uint64_t generation, std::string name, std::string path)
    : bus_(std::move(bus)), generation_(generation), name_(std::move(name)), path_(std::move(path)) {}

std::optional<AXValue> AtspiNode::attribute(std::string_view attribute, double timeout) const {
    auto deadline = deadlineIn(timeout);
    auto connection = connect(deadline);
    if (!connection) return std::nullopt;
    return read(connection.get(), attribute, deadline);
}

std::vector<AXElement> AtspiNode::children(std::size_t limit, double timeout) const {
    auto deadline = deadlineIn(timeout);
    auto connection = connect(deadline);
    if (!connection) return {};
    return childrenOf(connection.get(), limit, deadline);
}

std::optional<std::vector<std::string>> AtspiNode::actionNames(double timeout) const {
    auto deadline = deadlineIn(timeout);
    auto connection = connect(deadline);
    if (!connection) return std::nullopt;
    glib::ErrorHolder error;
    return rawActions(connection.get(), deadline, error.out());
}

std::int32_t AtspiNode::performAction(std::string_view action, double timeout) const {
    auto deadline = deadlineIn(timeout);
    auto connection = connect(deadline);
    if (!connection) return ax::kInvalidUIElement;
    glib::ErrorHolder error;
    auto actions = rawActions(connection.get(), deadline, error.out());
    if (!actions) return codeOf(error.get());
    auto it = std::find(actions->begin(), actions->end(), action);
    if (it == actions->end()) return ax::kActionUnsupported;
    glib::VariantPtr reply =
        call(connection.get(), kAction, "DoAction",
             g_variant_new("(i)", static_cast<gint32>(it - actions->begin())), "(b)", deadline, error.out());
    if (!reply) return codeOf(error.get());
    gboolean done = FALSE;
    g_variant_get(reply.get(), "(b)", &done);
    return done ? ax::kSuccess : ax::kFailure;
}

std::vector<std::optional<AXValue>> AtspiNode::attributeOfEach(const std::vector<AXElement>& elements,
                                                               std::string_view name) const {
    std::vector<AXRead> reads;
    reads.reserve(elements.size());
    for (const auto& element : elements) reads.push_back({element, name});
    return attributesOf(reads);
}

// Every element's actions at once; one whose list holds an action not known
// by its localised name is asked again on its own.
std::vector<std::optional<std::vector<std::string>>> AtspiNode::actionNamesOfEach(
    const std::vector<AXElement>& elements) const {
    std::vector<std::optional<std::vector<std::string>>> out(elements.size());
    std::vector<const AtspiNode*> nodes(elements.size());
    std::vector<Call> calls;
    std::vector<bool> again(elements.size());
    auto latest = Clock::now();
    for (std::size_t i = 0; i < elements.size(); ++i) {
        if (elements[i].isNull()) continue;
        const auto* node = dynamic_cast<const AtspiNode*>(elements[i].node());
        if (!node || node->bus_ != bus_) return AXNode::actionNamesOfEach(elements);
        if (node->name_.empty() || node->stale()) continue;
        nodes[i] = node;
        auto deadline = deadlineIn(elements[i].messagingTimeout());
        latest = std::max(latest, deadline);
        calls.push_back(Call{&node->name_, &node->path_, kAction, "GetActions", nullptr, "(a(sss))", deadline,
                             [&out, &again, i](GVariant* reply) {
                                 auto localized = actionsIn(reply);
                                 again[i] = !std::all_of(
                                     localized.begin(), localized.end(),
                                     [](const std::string& name) { return isLocalisedPressAction(name); });
                                 out[i] = std::vector<std::string>(localized.size(), ax::kPress);
                             }});
    }
    if (!bus_ || calls.empty()) return out;
    std::uint64_t connected = 0;
    ConnectionPtr connection = bus_->accessibilityBus(latest, &connected);
    if (!connection || connected != generation_) return out;
    bus_->sendAll(connection.get(), calls);
    for (std::size_t i = 0; i < elements.size(); ++i) {
        if (again[i]) out[i] = nodes[i]->actionNames(elements[i].messagingTimeout());
    }
    return out;
}

// Every read that one request answers is sent at once; a title and a
// description of one element come from one GetAll, a position and a size
// from one GetExtents. "AXValue" takes a second round (the interfaces decide
// what to ask), the composite reads come one by one.
std::vector<std::optional<AXValue>> AtspiNode::attributesOf(const std::vector<AXRead>& reads) const {
    std::vector<const AtspiNode*> nodes(reads.size());
    std::vector<Clock::time_point> deadlines(reads.size());
    auto latest = Clock::now();
    for (std::size_t i = 0; i < reads.size(); ++i) {
        if (reads[i].element.isNull()) continue;
        const auto* node = dynamic_cast<const AtspiNode*>(reads[i].element.node());
        if (!node || node->bus_ != bus_) return AXNode::attributesOf(reads);
        if (node->name_.empty() || node->stale()) continue;  // answers nothing
        nodes[i] = node;
        deadlines[i] = deadlineIn(reads[i].element.messagingTimeout());
        latest = std::max(latest, deadlines[i]);
    }
    std::vector<std::optional<AXValue>> answers(reads.size());
    for (std::size_t i = 0; i < reads.size(); ++i) {
        if (reads[i].name == "AXChildren") answers[i] = AXValue(std::vector<AXElement>());
    }
    if (!bus_) return answers;
    std::uint64_t connected = 0;
    ConnectionPtr connection = bus_->accessibilityBus(latest, &connected);
    if (!connection || connected != generation_) return answers;

    // Nodes whose title and description are both asked.
    std::set<const AtspiNode*> titled, described;
    for (std::size_t i = 0; i < reads.size(); ++i) {
        if (!nodes[i]) continue;
        if (reads[i].name == "AXTitle") titled.insert(nodes[i]);
        if (reads[i].name == "AXDescription") described.insert(nodes[i]);
    }

    // Every reply is handed to each read that asked for it.
    using Listener = std::function<void(GVariant*)>;
    std::vector<Call> calls;
    std::vector<std::vector<Listener>> listeners;
    std::map<std::tuple<const AtspiNode*, std::string_view, std::string_view>, std::size_t> shared;
    auto ask = [&](std::size_t i, const Request& request, Listener listener) {
        auto key = std::make_tuple(nodes[i], std::string_view(request.method), request.sharedProperty());
        auto [at, fresh] = shared.try_emplace(key, calls.size());
        if (fresh) {
            calls.push_back(nodes[i]->callOf(request, deadlines[i], nullptr));
            listeners.emplace_back();
        }
        listeners[at->second].push_back(std::move(listener));
    };
    auto into = [&answers](std::size_t i, Reading reading) {
        return [&answers, i, reading](GVariant* reply) { answers[i] = decode(reading, reply); };
    };
    std::vector<std::optional<std::vector<std::string>>> kinds(reads.size());
    std::vector<std::size_t> values, oneByOne;
    for (std::size_t i = 0; i < reads.size(); ++i) {
        if (!nodes[i]) continue;
        std::string_view name = reads[i].name;
        auto naming =
            titled.count(nodes[i]) && described.count(nodes[i]) ? namingRequest(name) : std::nullopt;
        if (auto request = naming ? naming : attributeRequest(name)) {
            ask(i, *request, into(i, request->reading));
        } else if (name == "AXChildren") {
            ask(i, kChildrenRequest, [&answers, i, node = nodes[i]](GVariant* reply) {
                answers[i] = AXValue(node->childrenIn(reply, SIZE_MAX));
            });
        } else if (name == "AXValue") {
            values.push_back(i);
            ask(i, kInterfacesRequest, [&kinds, i](GVariant* reply) { kinds[i] = interfacesIn(reply); });
        } else {
            oneByOne.push_back(i);
        }
    }
    for (std::size_t k = 0; k < calls.size(); ++k) {
        calls[k].onReply = [&listeners, k](GVariant* reply) {
            for (auto& listener : listeners[k]) listener(reply);
        };
    }
    bus_->sendAll(connection.get(), calls);

    std::vector<Call> second;
    for (std::size_t i : values) {
        if (!kinds[i]) continue;
        auto request = valueRequest(valueSourceOf(*kinds[i]));
        second.push_back(nodes[i]->callOf(request, deadlines[i], into(i, request.reading)));
    }
    if (!second.empty()) bus_->sendAll(connection.get(), second);

    for (std::size_t i : oneByOne) answers[i] = nodes[i]->read(connection.get(), reads[i].name, deadlines[i]);
    return answers;
}

ConnectionPtr AtspiNode::connect(Clock::time_point deadline) const {
    if (!bus_ || name_.empty()) return nullptr;
    std::uint64_t connected = 0;
    ConnectionPtr connection = bus_->accessibilityBus(deadline, &connected);
    if (connection && connected != generation_) return nullptr;
    return connection;
}

glib::VariantPtr AtspiNode::call(GDBusConnection* connection, const char* iface, const char* method,
                                 GVariant* params, const char* replyType, Clock::time_point deadline,
                                 GError** error) const {
    return bus_->call(connection, name_.c_str(), path_.c_str(), iface, method, params, replyType, deadline,
                      error);
}

Call AtspiNode::callOf(const Request& request, Clock::time_point deadline,
                       std::function<void(GVariant*)> onReply) const {
    return Call{&name_,
                &path_,
                request.iface,
                request.method,
                parametersOf(request),
                request.replyType,
                deadline,
                std::move(onReply)};
}

std::optional<AXValue> AtspiNode::ask(GDBusConnection* connection, const AttributeRequest& request,
                                      Clock::time_point deadline) const {
    glib::ErrorHolder error;
    glib::VariantPtr reply = call(connection, request.iface, request.method, parametersOf(request),
                                  request.replyType, deadline, error.out());
    if (!reply) return std::nullopt;
    return decode(request.reading, reply.get());
}

std::optional<AXValue> AtspiNode::read(GDBusConnection* connection, std::string_view attribute,
                                       Clock::time_point deadline) const {
    if (auto request = attributeRequest(attribute)) return ask(connection, *request, deadline);
    if (attribute == "AXValue") return value(connection, deadline);
    if (attribute == "AXChildren") {
        bool failed = false;
        auto kids = childrenOf(connection, SIZE_MAX, deadline, &failed);
        if (failed) return std::nullopt;
        return AXValue(std::move(kids));
    }
    if (attribute == "AXWindows") {
        auto windowList = windows(connection, deadline);
        if (!windowList) return std::nullopt;
        return AXValue(std::move(*windowList));
    }
    if (attribute == "AXMenuBar") {
        auto bar = menuBar(connection, deadline);
        if (!bar) return std::nullopt;
        return AXValue(std::move(*bar));
    }
    return std::nullopt;
}

std::optional<AXValue> AtspiNode::value(GDBusConnection* connection, Clock::time_point deadline) const {
    auto kinds = interfaces(connection, deadline);
    if (!kinds) return std::nullopt;
    return ask(connection, valueRequest(valueSourceOf(*kinds)), deadline);
}

std::optional<std::vector<std::string>> AtspiNode::interfaces(GDBusConnection* connection,
                                                              Clock::time_point deadline) const {
    glib::ErrorHolder error;
    glib::VariantPtr reply = call(connection, kInterfacesRequest.iface, kInterfacesRequest.method, nullptr,
                                  kInterfacesRequest.replyType, deadline, error.out());
    if (!reply) return std::nullopt;
    return interfacesIn(reply.get());
}

std::vector<AXElement> AtspiNode::childrenOf(GDBusConnection* connection, std::size_t limit,
                                             Clock::time_point deadline, bool* failed) const {
    glib::ErrorHolder error;
    glib::VariantPtr reply = call(connection, kChildrenRequest.iface, kChildrenRequest.method, nullptr,
                                  kChildrenRequest.replyType, deadline, error.out());
    if (failed) *failed = !reply;
    if (!reply) return {};
    return childrenIn(reply.get(), limit);
}

// The children listed in a reply of GetChildren, the null object left out.
std::vector<AXElement> AtspiNode::childrenIn(GVariant* reply, std::size_t limit) const {
    std::vector<AXElement> out;
    if (limit == 0) return out;
    forEachChildIn(reply, [&](const char* name, const char* path) {
        if (std::string_view(path) != kNullPath)
            out.emplace_back(std::make_shared<AtspiNode>(bus_, generation_, name, path));
        return out.size() < limit;
    });
    return out;
}

// The action names, with every press action as "AXPress". The list comes
// with localised names; the press actions are known by them in one request,
// any other action costs a request for its own name.
std::optional<std::vector<std::string>> AtspiNode::rawActions(GDBusConnection* connection,
                                                              Clock::time_point deadline,
                                                              GError** error) const {
    glib::VariantPtr reply = call(connection, kAction, "GetActions", nullptr, "(a(sss))", deadline, error);
    if (!reply) return std::nullopt;
    std::vector<std::string> localized = actionsIn(reply.get());
    std::vector<std::string> out;
    for (std::size_t i = 0; i < localized.size(); ++i) {
        if (isLocalisedPressAction(localized[i])) {
            out.emplace_back(ax::kPress);
            continue;
        }
        glib::VariantPtr named = call(connection, kAction, "GetName",
                                      g_variant_new("(i)", static_cast<gint32>(i)), "(s)", deadline, error);
        if (!named) return std::nullopt;
        const gchar* real = nullptr;
        g_variant_get(named.get(), "(&s)", &real);
        out.emplace_back(isPressAction(real) ? ax::kPress : real);
    }
    return out;
}

std::optional<std::vector<AXElement>> AtspiNode::windows(GDBusConnection* connection,
                                                         Clock::time_point deadline) const {
    bool failed = false;
    auto kids = childrenOf(connection, SIZE_MAX, deadline, &failed);
    if (failed) return std::nullopt;
    auto roles = rolesOf(connection, kids, deadline);
    std::vector<AXElement> out;
    for (std::size_t i = 0; i < kids.size(); ++i) {
        if (!roles[i]) return std::nullopt;
        if (*roles[i] == "AXWindow") out.push_back(std::move(kids[i]));
    }
    return out;
}

// The AX roles of these elements, asked all at once.
std::vector<std::optional<std::string>> AtspiNode::rolesOf(GDBusConnection* connection,
                                                           const std::vector<AXElement>& elements,
                                                           Clock::time_point deadline) const {
    const AttributeRequest request = *attributeRequest("AXRole");
    std::vector<std::optional<std::string>> out(elements.size());
    std::vector<Call> calls;
    calls.reserve(elements.size());
    for (std::size_t i = 0; i < elements.size(); ++i) {
        calls.push_back(nodeOf(elements[i]).callOf(request, deadline, [&out, &request, i](GVariant* reply) {
            if (auto role = decode(request.reading, reply)) out[i] = std::get<std::string>(*role);
        }));
    }
    bus_->sendAll(connection, calls);
    return out;
}

// Breadth-first below the first window, skipping the subtrees that never
// hold one; the first request that fails ends the search.
std::optional<AXElement> AtspiNode::menuBar(GDBusConnection* connection, Clock::time_point deadline) const {
    auto windowList = windows(connection, deadline);
    if (!windowList || windowList->empty()) return std::nullopt;
    std::deque<std::pair<AXElement, int>> pending{{windowList->front(), 0}};
    while (!pending.empty()) {
        auto [element, depth] = std::move(pending.front());
        pending.pop_front();
        bool failed = false;
        auto kids = nodeOf(element).childrenOf(connection, kMenuBarChildren, deadline, &failed);
        if (failed) return std::nullopt;
        auto roles = rolesOf(connection, kids, deadline);
        for (std::size_t i = 0; i < kids.size(); ++i) {
            if (!roles[i]) return std::nullopt;
            const std::string& role = *roles[i];
            if (role == "AXMenuBar") return kids[i];
            if (!mayHoldMenuBar(role)) continue;
            if (depth + 1 < kMenuBarDepth) pending.emplace_back(std::move(kids[i]), depth + 1);
        }
    }
    return std::nullopt;
}

// An object of a bus that has since been replaced: its name may belong to
// another application now, so it answers nothing.
bool AtspiNode::stale() const {
    return bus_->generation() != generation_;
}

}  // namespace velmora::platform::atspi

#include "Velmora/platform/linux/accessibility/atspi_accessibility.h"

#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <utility>

namespace velmora::platform {

namespace {

constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kRegistry = "org.a11y.atspi.Registry";
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
constexpr const char* kNullPath = "/org/a11y/atspi/null";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

// Bits of the AT-SPI state set (the first of its two 32-bit words).
constexpr unsigned kStateEnabled = 8;
constexpr unsigned kStateIconified = 15;

// How far below the first window a menu bar is looked for.
constexpr int kMenuBarDepth = 3;
constexpr std::size_t kMenuBarChildren = 40;

using Clock = std::chrono::steady_clock;

struct GErrorPtr {
    GError* error = nullptr;
    ~GErrorPtr() { g_clear_error(&error); }
    GError** out() { return &error; }
};

struct VariantPtr {
    GVariant* v = nullptr;
    explicit VariantPtr(GVariant* value = nullptr) : v(value) {}
    ~VariantPtr() {
        if (v) g_variant_unref(v);
    }
    VariantPtr(const VariantPtr&) = delete;
    VariantPtr& operator=(const VariantPtr&) = delete;
    explicit operator bool() const { return v != nullptr; }
};

// The AX role names the readers compare; every other role keeps its AT-SPI
// name in the same shape ("push button" -> "AXPushButton").
std::string axRole(const std::string& role) {
    static const std::map<std::string, std::string, std::less<>> known = {
        {"menu item", "AXMenuItem"},
        {"check menu item", "AXMenuItem"},
        {"radio menu item", "AXMenuItem"},
        {"label", "AXStaticText"},
        {"static", "AXStaticText"},
        {"text", "AXTextField"},
        {"entry", "AXTextField"},
        {"password text", "AXTextField"},
        {"table", "AXTable"},
        {"tree table", "AXTable"},
        {"tree", "AXOutline"},
        {"slider", "AXSlider"},
        {"tool bar", "AXToolbar"},
        {"image", "AXImage"},
        {"icon", "AXImage"},
        {"frame", "AXWindow"},
        {"window", "AXWindow"},
        {"dialog", "AXWindow"},
        {"menu bar", "AXMenuBar"},
        {"menu", "AXMenu"},
        {"push button", "AXButton"},
    };
    if (auto it = known.find(role); it != known.end()) return it->second;
    std::string out = "AX";
    bool upper = true;
    for (char c : role) {
        if (c == ' ' || c == '-' || c == '_') {
            upper = true;
            continue;
        }
        out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        upper = false;
    }
    return out;
}

std::string lowercase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool isPressAction(std::string_view name) {
    return name == "click" || name == "press" || name == "activate";
}

}  // namespace

struct AtspiAccessibility::Bus {
    std::atomic<std::uint64_t> requests{0};

    std::mutex mutex;
    GDBusConnection* session = nullptr;
    GDBusConnection* a11y = nullptr;
    // Counts the accessibility buses connected so far. A bus that was
    // started again hands out the same unique names to other applications,
    // so names and the objects under them belong to the bus they came from.
    std::atomic<std::uint64_t> generation{0};
    // The pid behind a unique name never changes and a unique name is never
    // reused on one bus, so this is a fact, not a cached answer.
    std::map<std::pair<std::uint64_t, std::string>, int> pidOfName;

    ~Bus() {
        if (a11y) {
            g_dbus_connection_close_sync(a11y, nullptr, nullptr);
            g_object_unref(a11y);
        }
        if (session) g_object_unref(session);
    }

    static int remainingMs(Clock::time_point deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return static_cast<int>(std::max<long long>(left, 1));
    }

    // One request; nullptr with `error` set when it fails or times out. Only
    // the desktop's own services (`activate`) are started by the bus when
    // nobody owns their name: an application's unique name never comes back.
    GVariant* call(GDBusConnection* connection, const char* dest, const char* path, const char* iface,
                   const char* method, GVariant* params, const char* replyType, Clock::time_point deadline,
                   GError** error, bool activate = false) {
        if (Clock::now() >= deadline) {
            if (params) g_variant_unref(g_variant_ref_sink(params));
            g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "no time left");
            return nullptr;
        }
        requests.fetch_add(1, std::memory_order_relaxed);
        return g_dbus_connection_call_sync(
            connection, dest, path, iface, method, params, replyType ? G_VARIANT_TYPE(replyType) : nullptr,
            activate ? G_DBUS_CALL_FLAGS_NONE : G_DBUS_CALL_FLAGS_NO_AUTO_START, remainingMs(deadline), nullptr,
            error);
    }

    GDBusConnection* sessionBus() {
        std::lock_guard lock(mutex);
        if (!session) {
            session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
            if (session) g_dbus_connection_set_exit_on_close(session, FALSE);
        }
        return session ? static_cast<GDBusConnection*>(g_object_ref(session)) : nullptr;
    }

    // The accessibility bus, connected again when it has closed. A new
    // reference, or nullptr when the bus does not answer. Its launcher is
    // started on demand, as on the session's first use, when it has gone.
    GDBusConnection* accessibilityBus(Clock::time_point deadline, std::uint64_t* connected = nullptr) {
        {
            std::lock_guard lock(mutex);
            if (a11y && !g_dbus_connection_is_closed(a11y)) {
                if (connected) *connected = generation.load();
                return static_cast<GDBusConnection*>(g_object_ref(a11y));
            }
        }
        GDBusConnection* sessionConnection = sessionBus();
        if (!sessionConnection) return nullptr;
        GErrorPtr error;
        VariantPtr reply(call(sessionConnection, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                              "GetAddress", nullptr, "(s)", deadline, error.out(), true));
        g_object_unref(sessionConnection);
        if (!reply) return nullptr;
        const gchar* address = nullptr;
        g_variant_get(reply.v, "(&s)", &address);
        GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (!connection) return nullptr;
        g_dbus_connection_set_exit_on_close(connection, FALSE);
        std::lock_guard lock(mutex);
        if (a11y && !g_dbus_connection_is_closed(a11y)) {
            // Another thread connected meanwhile; keep one connection.
            g_dbus_connection_close(connection, nullptr, nullptr, nullptr);
            g_object_unref(connection);
        } else {
            if (a11y) g_object_unref(a11y);
            a11y = connection;
            generation.fetch_add(1);
            pidOfName.clear();
        }
        if (connected) *connected = generation.load();
        return static_cast<GDBusConnection*>(g_object_ref(a11y));
    }

    // The pid behind `name` on the bus `connection` was made for as
    // `connected`.
    std::optional<int> pidOf(GDBusConnection* connection, std::uint64_t connected, const std::string& name,
                             Clock::time_point deadline) {
        const auto key = std::make_pair(connected, name);
        {
            std::lock_guard lock(mutex);
            if (auto it = pidOfName.find(key); it != pidOfName.end()) return it->second;
        }
        GErrorPtr error;
        VariantPtr reply(call(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                              g_variant_new("(s)", name.c_str()), "(u)", deadline, error.out()));
        if (!reply) return std::nullopt;
        guint32 pid = 0;
        g_variant_get(reply.v, "(u)", &pid);
        std::lock_guard lock(mutex);
        if (connected == generation.load()) pidOfName[key] = static_cast<int>(pid);
        return static_cast<int>(pid);
    }
};

namespace {

using Bus = AtspiAccessibility::Bus;

// An attribute that one request answers, and how to read its reply.
struct SimpleRequest {
    const char* iface;
    const char* method;
    const char* propertyIface;  // for Properties.Get: the interface and the property
    const char* property;
    const char* replyType;
    std::optional<AXValue> (*decode)(GVariant* reply);
};

std::optional<AXValue> decodeRole(GVariant* reply) {
    const gchar* role = nullptr;
    g_variant_get(reply, "(&s)", &role);
    return AXValue(axRole(role));
}

GVariant* unboxed(GVariant* reply) {
    GVariant* boxed = nullptr;
    g_variant_get(reply, "(v)", &boxed);
    return boxed;
}

std::optional<AXValue> decodeString(GVariant* reply) {
    VariantPtr value(unboxed(reply));
    if (!g_variant_is_of_type(value.v, G_VARIANT_TYPE_STRING)) return std::nullopt;
    return AXValue(std::string(g_variant_get_string(value.v, nullptr)));
}

std::optional<AXValue> decodeNumber(GVariant* reply) {
    VariantPtr value(unboxed(reply));
    if (!g_variant_is_of_type(value.v, G_VARIANT_TYPE_DOUBLE)) return std::nullopt;
    return AXValue(g_variant_get_double(value.v));
}

template <unsigned Bit>
std::optional<AXValue> decodeState(GVariant* reply) {
    VariantPtr words(g_variant_get_child_value(reply, 0));
    gsize count = 0;
    const auto* bits =
        static_cast<const guint32*>(g_variant_get_fixed_array(words.v, &count, sizeof(guint32)));
    return AXValue(Bit / 32 < count && ((bits[Bit / 32] >> (Bit % 32)) & 1u) != 0);
}

template <bool Position>
std::optional<AXValue> decodeExtents(GVariant* reply) {
    gint32 x = 0, y = 0, w = 0, h = 0;
    g_variant_get(reply, "((iiii))", &x, &y, &w, &h);
    if (Position) return AXValue(Point{static_cast<double>(x), static_cast<double>(y)});
    return AXValue(Size{static_cast<double>(w), static_cast<double>(h)});
}

// One string property out of the reply of Properties.GetAll.
std::optional<AXValue> stringOfAll(GVariant* reply, const char* property) {
    VariantPtr all(g_variant_get_child_value(reply, 0));
    VariantPtr value(g_variant_lookup_value(all.v, property, G_VARIANT_TYPE_STRING));
    if (!value) return std::nullopt;
    return AXValue(std::string(g_variant_get_string(value.v, nullptr)));
}

std::optional<AXValue> decodeAllName(GVariant* reply) {
    return stringOfAll(reply, "Name");
}

std::optional<AXValue> decodeAllDescription(GVariant* reply) {
    return stringOfAll(reply, "Description");
}

std::optional<SimpleRequest> simpleRequest(std::string_view attribute) {
    if (attribute == "AXRole")
        return SimpleRequest{kAccessible, "GetRoleName", nullptr, nullptr, "(s)", decodeRole};
    if (attribute == "AXTitle") {
        return SimpleRequest{kProperties, "Get", kAccessible, "Name", "(v)", decodeString};
    }
    if (attribute == "AXDescription") {
        return SimpleRequest{kProperties, "Get", kAccessible, "Description", "(v)", decodeString};
    }
    if (attribute == "AXMinValue") {
        return SimpleRequest{kProperties, "Get", "org.a11y.atspi.Value", "MinimumValue", "(v)", decodeNumber};
    }
    if (attribute == "AXMaxValue") {
        return SimpleRequest{kProperties, "Get", "org.a11y.atspi.Value", "MaximumValue", "(v)", decodeNumber};
    }
    if (attribute == "AXEnabled") {
        return SimpleRequest{kAccessible, "GetState", nullptr, nullptr, "(au)", decodeState<kStateEnabled>};
    }
    if (attribute == "AXMinimized") {
        return SimpleRequest{kAccessible, "GetState", nullptr, nullptr, "(au)", decodeState<kStateIconified>};
    }
    if (attribute == "AXPosition") {
        return SimpleRequest{"org.a11y.atspi.Component", "GetExtents", nullptr, nullptr, "((iiii))",
                             decodeExtents<true>};
    }
    if (attribute == "AXSize") {
        return SimpleRequest{"org.a11y.atspi.Component", "GetExtents", nullptr, nullptr, "((iiii))",
                             decodeExtents<false>};
    }
    return std::nullopt;
}

GVariant* parametersOf(const SimpleRequest& request) {
    if (request.property) return g_variant_new("(ss)", request.propertyIface, request.property);
    if (std::string_view(request.method) == "GetExtents")
        return g_variant_new("(u)", 0u);  // screen coordinates
    return nullptr;
}

// One object to ask: its application's bus name, its path and the deadline
// of its request.
struct Target {
    std::string name;
    std::string path;
    Clock::time_point deadline;
};

// One request of a batch: where it goes, what it asks, and what becomes of a
// successful reply (a failed one leaves its answers absent).
struct Call {
    const std::string* name;
    const std::string* path;
    const char* iface;
    const char* method;
    GVariant* params;  // floating; sending takes it
    const char* replyType;
    Clock::time_point deadline;
    std::function<void(GVariant*)> onReply;
};

// Sends every call at once and waits for all answers (each bounded by its
// own deadline) on a main context of this call's own, so that any thread
// may batch. A call whose deadline has passed is not sent.
void sendAll(Bus& bus, GDBusConnection* connection, std::vector<Call>& calls) {
    struct Slot {
        std::size_t* pending;
        Call* call;
    };
    std::size_t pending = 0;
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    for (auto& call : calls) {
        if (Clock::now() >= call.deadline) {
            if (call.params) g_variant_unref(g_variant_ref_sink(call.params));
            continue;
        }
        ++pending;
        bus.requests.fetch_add(1, std::memory_order_relaxed);
        g_dbus_connection_call(
            connection, call.name->c_str(), call.path->c_str(), call.iface, call.method, call.params,
            call.replyType ? G_VARIANT_TYPE(call.replyType) : nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
            Bus::remainingMs(call.deadline), nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Slot> slot(static_cast<Slot*>(data));
                GErrorPtr error;
                VariantPtr reply(
                    g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
                if (reply) slot->call->onReply(reply.v);
                --*slot->pending;
            },
            new Slot{&pending, &call});
    }
    while (pending > 0) g_main_context_iteration(context, TRUE);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
}

// One simple request to every target at once.
std::vector<std::optional<AXValue>> pipelined(Bus& bus, GDBusConnection* connection,
                                              const std::vector<Target>& targets,
                                              const SimpleRequest& request) {
    std::vector<std::optional<AXValue>> answers(targets.size());
    std::vector<Call> calls;
    calls.reserve(targets.size());
    for (std::size_t i = 0; i < targets.size(); ++i) {
        calls.push_back(
            Call{&targets[i].name, &targets[i].path, request.iface, request.method, parametersOf(request),
                 request.replyType, targets[i].deadline,
                 [&answers, &request, i](GVariant* reply) { answers[i] = request.decode(reply); }});
    }
    sendAll(bus, connection, calls);
    return answers;
}

// One AT-SPI object: the bus name of its application and its object path.
// An object whose bus is unknown stands for one that does not exist.
class AtspiNode final : public AXNode, public std::enable_shared_from_this<AtspiNode> {
public:
    AtspiNode(std::shared_ptr<Bus> bus, std::uint64_t generation, std::string name, std::string path)
        : bus_(std::move(bus)), generation_(generation), name_(std::move(name)), path_(std::move(path)) {}

    std::optional<AXValue> attribute(std::string_view attribute, double timeout) const override {
        auto deadline = deadlineIn(timeout);
        auto connection = connect(deadline);
        if (!connection) return std::nullopt;
        return read(connection.get(), attribute, deadline);
    }

    std::vector<AXElement> children(std::size_t limit, double timeout) const override {
        auto deadline = deadlineIn(timeout);
        auto connection = connect(deadline);
        if (!connection) return {};
        return childrenOf(connection.get(), limit, deadline);
    }

    std::optional<std::vector<std::string>> actionNames(double timeout) const override {
        auto deadline = deadlineIn(timeout);
        auto connection = connect(deadline);
        if (!connection) return std::nullopt;
        GErrorPtr error;
        auto actions = rawActions(connection.get(), deadline, error.out());
        if (!actions) return std::nullopt;
        return actions;
    }

    std::int32_t performAction(std::string_view action, double timeout) const override {
        auto deadline = deadlineIn(timeout);
        auto connection = connect(deadline);
        if (!connection) return ax::kInvalidUIElement;
        GErrorPtr error;
        auto actions = rawActions(connection.get(), deadline, error.out());
        if (!actions) return codeOf(error.error);
        auto it = std::find(actions->begin(), actions->end(), action);
        if (it == actions->end()) return ax::kActionUnsupported;
        GErrorPtr doError;
        VariantPtr reply(call(connection.get(), "org.a11y.atspi.Action", "DoAction",
                              g_variant_new("(i)", static_cast<gint32>(it - actions->begin())), "(b)",
                              deadline, doError.out()));
        if (!reply) return codeOf(doError.error);
        gboolean done = FALSE;
        g_variant_get(reply.v, "(b)", &done);
        return done ? ax::kSuccess : ax::kFailure;
    }

    std::vector<std::optional<AXValue>> attributeOfEach(const std::vector<AXElement>& elements,
                                                        std::string_view name) const override {
        std::vector<AXRead> reads;
        reads.reserve(elements.size());
        for (const auto& element : elements) reads.push_back({element, name});
        return attributesOf(reads);
    }

    // Every element's actions at once; one whose list holds an action not
    // known by its localised name is asked again on its own.
    std::vector<std::optional<std::vector<std::string>>> actionNamesOfEach(
        const std::vector<AXElement>& elements) const override {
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
            calls.push_back(Call{&node->name_, &node->path_, "org.a11y.atspi.Action", "GetActions", nullptr,
                                 "(a(sss))", deadline, [&out, &again, i](GVariant* reply) {
                                     std::vector<std::string> names;
                                     GVariantIter* iter = nullptr;
                                     const gchar* name = nullptr;
                                     const gchar* description = nullptr;
                                     const gchar* keys = nullptr;
                                     g_variant_get(reply, "(a(sss))", &iter);
                                     while (
                                         g_variant_iter_next(iter, "(&s&s&s)", &name, &description, &keys)) {
                                         if (!isPressAction(lowercase(name))) again[i] = true;
                                         names.emplace_back(ax::kPress);
                                     }
                                     g_variant_iter_free(iter);
                                     out[i] = std::move(names);
                                 }});
        }
        if (!bus_ || calls.empty()) return out;
        std::uint64_t connected = 0;
        ConnectionRef connection{bus_->accessibilityBus(latest, &connected)};
        if (!connection || connected != generation_) return out;
        sendAll(*bus_, connection.get(), calls);
        for (std::size_t i = 0; i < elements.size(); ++i) {
            if (again[i]) out[i] = nodes[i]->actionNames(elements[i].messagingTimeout());
        }
        return out;
    }

    // Every read that one request answers is sent at once; a title and a
    // description of one element come from one GetAll, a position and a
    // size from one GetExtents. "AXValue" takes a second round (the
    // interfaces decide what to ask), the composite reads come one by one.
    std::vector<std::optional<AXValue>> attributesOf(const std::vector<AXRead>& reads) const override {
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
        ConnectionRef connection{bus_->accessibilityBus(latest, &connected)};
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
        auto ask = [&](std::size_t i, const char* iface, const char* method, const char* property,
                       GVariant* params, const char* replyType, Listener listener) {
            auto key = std::make_tuple(nodes[i], std::string_view(method), std::string_view(property));
            auto [at, fresh] = shared.try_emplace(key, calls.size());
            if (fresh) {
                calls.push_back(Call{&nodes[i]->name_, &nodes[i]->path_, iface, method, params, replyType,
                                     deadlines[i], nullptr});
                listeners.emplace_back();
            } else if (params) {
                g_variant_unref(g_variant_ref_sink(params));
            }
            listeners[at->second].push_back(std::move(listener));
        };
        auto into = [&answers](std::size_t i, std::optional<AXValue> (*decode)(GVariant*)) {
            return [&answers, i, decode](GVariant* reply) { answers[i] = decode(reply); };
        };
        std::vector<std::optional<std::vector<std::string>>> kinds(reads.size());
        std::vector<std::size_t> values, oneByOne;
        for (std::size_t i = 0; i < reads.size(); ++i) {
            if (!nodes[i]) continue;
            std::string_view name = reads[i].name;
            bool both = titled.count(nodes[i]) && described.count(nodes[i]);
            if (both && (name == "AXTitle" || name == "AXDescription")) {
                ask(i, kProperties, "GetAll", "", g_variant_new("(s)", kAccessible), "(a{sv})",
                    into(i, name == "AXTitle" ? decodeAllName : decodeAllDescription));
            } else if (auto request = simpleRequest(name)) {
                ask(i, request->iface, request->method, request->property ? request->property : "",
                    parametersOf(*request), request->replyType, into(i, request->decode));
            } else if (name == "AXChildren") {
                ask(i, kAccessible, "GetChildren", "", nullptr, "(a(so))",
                    [this, &answers, i, generation = nodes[i]->generation_](GVariant* reply) {
                        answers[i] = AXValue(childrenIn(bus_, generation, reply, SIZE_MAX));
                    });
            } else if (name == "AXValue") {
                values.push_back(i);
                ask(i, kAccessible, "GetInterfaces", "", nullptr, "(as)",
                    [&kinds, i](GVariant* reply) { kinds[i] = interfacesIn(reply); });
            } else {
                oneByOne.push_back(i);
            }
        }
        for (std::size_t k = 0; k < calls.size(); ++k) {
            calls[k].onReply = [&listeners, k](GVariant* reply) {
                for (auto& listener : listeners[k]) listener(reply);
            };
        }
        sendAll(*bus_, connection.get(), calls);

        std::vector<Call> second;
        for (std::size_t i : values) {
            if (!kinds[i]) continue;
            auto has = [&](const char* iface) {
                return std::find(kinds[i]->begin(), kinds[i]->end(), iface) != kinds[i]->end();
            };
            Call call{&nodes[i]->name_, &nodes[i]->path_, kProperties, "Get", nullptr, "(v)",
                      deadlines[i],     nullptr};
            if (has("org.a11y.atspi.Value")) {
                call.params = g_variant_new("(ss)", "org.a11y.atspi.Value", "CurrentValue");
                call.onReply = into(i, decodeNumber);
            } else if (has("org.a11y.atspi.Text")) {
                call.iface = "org.a11y.atspi.Text";
                call.method = "GetText";
                call.params = g_variant_new("(ii)", 0, -1);
                call.replyType = "(s)";
                call.onReply = [&answers, i](GVariant* reply) {
                    const gchar* text = nullptr;
                    g_variant_get(reply, "(&s)", &text);
                    answers[i] = AXValue(std::string(text));
                };
            } else {
                call.params = g_variant_new("(ss)", kAccessible, "Name");
                call.onReply = into(i, decodeString);
            }
            second.push_back(std::move(call));
        }
        if (!second.empty()) sendAll(*bus_, connection.get(), second);

        for (std::size_t i : oneByOne)
            answers[i] = nodes[i]->read(connection.get(), reads[i].name, deadlines[i]);
        return answers;
    }

private:
    struct ConnectionRef {
        GDBusConnection* c = nullptr;
        ConnectionRef(GDBusConnection* connection = nullptr) : c(connection) {}  // takes the reference
        ConnectionRef(const ConnectionRef&) = delete;
        ConnectionRef& operator=(const ConnectionRef&) = delete;
        ~ConnectionRef() {
            if (c) g_object_unref(c);
        }
        GDBusConnection* get() const { return c; }
        explicit operator bool() const { return c != nullptr; }
    };

    static Clock::time_point deadlineIn(double timeout) {
        if (!(timeout > 0)) timeout = AXElement::kDefaultTimeout;
        return Clock::now() +
               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
    }

    ConnectionRef connect(Clock::time_point deadline) const {
        if (!bus_ || name_.empty()) return {};
        std::uint64_t connected = 0;
        GDBusConnection* connection = bus_->accessibilityBus(deadline, &connected);
        if (connection && connected != generation_) {
            g_object_unref(connection);
            connection = nullptr;
        }
        return ConnectionRef{connection};
    }

    GVariant* call(GDBusConnection* connection, const char* iface, const char* method, GVariant* params,
                   const char* replyType, Clock::time_point deadline, GError** error) const {
        return bus_->call(connection, name_.c_str(), path_.c_str(), iface, method, params, replyType,
                          deadline, error);
    }

    // A property of one of the object's interfaces, unboxed; nullptr on failure.
    GVariant* property(GDBusConnection* connection, const char* iface, const char* name,
                       Clock::time_point deadline) const {
        GErrorPtr error;
        GVariant* reply = call(connection, kProperties, "Get", g_variant_new("(ss)", iface, name), "(v)",
                               deadline, error.out());
        if (!reply) return nullptr;
        GVariant* boxed = nullptr;
        g_variant_get(reply, "(v)", &boxed);
        g_variant_unref(reply);
        return boxed;
    }

    std::optional<std::string> stringProperty(GDBusConnection* connection, const char* iface,
                                              const char* name, Clock::time_point deadline) const {
        VariantPtr value(property(connection, iface, name, deadline));
        if (!value || !g_variant_is_of_type(value.v, G_VARIANT_TYPE_STRING)) return std::nullopt;
        return std::string(g_variant_get_string(value.v, nullptr));
    }

    std::optional<double> numberProperty(GDBusConnection* connection, const char* iface, const char* name,
                                         Clock::time_point deadline) const {
        VariantPtr value(property(connection, iface, name, deadline));
        if (!value || !g_variant_is_of_type(value.v, G_VARIANT_TYPE_DOUBLE)) return std::nullopt;
        return g_variant_get_double(value.v);
    }

    std::optional<std::vector<std::string>> interfaces(GDBusConnection* connection,
                                                       Clock::time_point deadline) const {
        GErrorPtr error;
        VariantPtr reply(
            call(connection, kAccessible, "GetInterfaces", nullptr, "(as)", deadline, error.out()));
        if (!reply) return std::nullopt;
        return interfacesIn(reply.v);
    }

    static std::vector<std::string> interfacesIn(GVariant* reply) {
        std::vector<std::string> out;
        GVariantIter* iter = nullptr;
        const gchar* name = nullptr;
        g_variant_get(reply, "(as)", &iter);
        while (g_variant_iter_next(iter, "&s", &name)) out.emplace_back(name);
        g_variant_iter_free(iter);
        return out;
    }

    std::vector<AXElement> childrenOf(GDBusConnection* connection, std::size_t limit,
                                      Clock::time_point deadline, bool* failed = nullptr) const {
        GErrorPtr error;
        VariantPtr reply(
            call(connection, kAccessible, "GetChildren", nullptr, "(a(so))", deadline, error.out()));
        if (failed) *failed = !reply;
        if (!reply) return {};
        return childrenIn(bus_, generation_, reply.v, limit);
    }

    // The children listed in a reply of GetChildren, the null object and
    // nameless ones left out.
    static std::vector<AXElement> childrenIn(const std::shared_ptr<Bus>& bus, std::uint64_t generation,
                                             GVariant* reply,
                                             std::size_t limit) {
        std::vector<AXElement> out;
        GVariantIter* iter = nullptr;
        const gchar* name = nullptr;
        const gchar* path = nullptr;
        g_variant_get(reply, "(a(so))", &iter);
        while (out.size() < limit && g_variant_iter_next(iter, "(&s&o)", &name, &path)) {
            if (std::string_view(path) == kNullPath || *name == '\0') continue;
            out.emplace_back(std::make_shared<AtspiNode>(bus, generation, name, path));
        }
        g_variant_iter_free(iter);
        return out;
    }

    // The action names, with every press action as "AXPress". The list comes
    // with localised names; the press actions are known by them in one
    // request, any other action costs a request for its own name.
    std::optional<std::vector<std::string>> rawActions(GDBusConnection* connection,
                                                       Clock::time_point deadline, GError** error) const {
        VariantPtr reply(
            call(connection, "org.a11y.atspi.Action", "GetActions", nullptr, "(a(sss))", deadline, error));
        if (!reply) return std::nullopt;
        std::vector<std::string> localized;
        GVariantIter* iter = nullptr;
        const gchar* name = nullptr;
        const gchar* description = nullptr;
        const gchar* keys = nullptr;
        g_variant_get(reply.v, "(a(sss))", &iter);
        while (g_variant_iter_next(iter, "(&s&s&s)", &name, &description, &keys))
            localized.emplace_back(name);
        g_variant_iter_free(iter);
        std::vector<std::string> out;
        for (std::size_t i = 0; i < localized.size(); ++i) {
            if (isPressAction(lowercase(localized[i]))) {
                out.emplace_back(ax::kPress);
                continue;
            }
            VariantPtr named(call(connection, "org.a11y.atspi.Action", "GetName",
                                  g_variant_new("(i)", static_cast<gint32>(i)), "(s)", deadline, error));
            if (!named) return std::nullopt;
            const gchar* real = nullptr;
            g_variant_get(named.v, "(&s)", &real);
            out.emplace_back(isPressAction(real) ? ax::kPress : real);
        }
        return out;
    }

    static const AtspiNode& nodeOf(const AXElement& element) {
        return static_cast<const AtspiNode&>(*element.node());
    }

    std::optional<AXValue> read(GDBusConnection* connection, std::string_view attribute,
                                Clock::time_point deadline) const {
        if (auto request = simpleRequest(attribute)) {
            GErrorPtr error;
            VariantPtr reply(call(connection, request->iface, request->method, parametersOf(*request),
                                  request->replyType, deadline, error.out()));
            if (!reply) return std::nullopt;
            return request->decode(reply.v);
        }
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

    template <class T>
    static std::optional<AXValue> optionalValue(std::optional<T> value) {
        if (!value) return std::nullopt;
        return AXValue(std::move(*value));
    }

    std::optional<AXValue> value(GDBusConnection* connection, Clock::time_point deadline) const {
        auto kinds = interfaces(connection, deadline);
        if (!kinds) return std::nullopt;
        auto has = [&](const char* iface) {
            return std::find(kinds->begin(), kinds->end(), iface) != kinds->end();
        };
        if (has("org.a11y.atspi.Value")) {
            return optionalValue(
                numberProperty(connection, "org.a11y.atspi.Value", "CurrentValue", deadline));
        }
        if (has("org.a11y.atspi.Text")) {
            GErrorPtr error;
            VariantPtr reply(call(connection, "org.a11y.atspi.Text", "GetText", g_variant_new("(ii)", 0, -1),
                                  "(s)", deadline, error.out()));
            if (!reply) return std::nullopt;
            const gchar* text = nullptr;
            g_variant_get(reply.v, "(&s)", &text);
            return AXValue(std::string(text));
        }
        return optionalValue(stringProperty(connection, kAccessible, "Name", deadline));
    }

    std::optional<std::vector<AXElement>> windows(GDBusConnection* connection,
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
    std::vector<std::optional<std::string>> rolesOf(GDBusConnection* connection,
                                                    const std::vector<AXElement>& elements,
                                                    Clock::time_point deadline) const {
        std::vector<Target> targets;
        for (const auto& element : elements)
            targets.push_back({nodeOf(element).name_, nodeOf(element).path_, deadline});
        auto answers = pipelined(*bus_, connection, targets, *simpleRequest("AXRole"));
        std::vector<std::optional<std::string>> out;
        for (auto& answer : answers) {
            if (answer) {
                out.push_back(std::get<std::string>(*answer));
            } else {
                out.emplace_back();
            }
        }
        return out;
    }

    // Breadth-first below the first window, skipping the subtrees that never
    // hold one; the first request that fails ends the search.
    std::optional<AXElement> menuBar(GDBusConnection* connection, Clock::time_point deadline) const {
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
                if (role == "AXTable" || role == "AXOutline" || role == "AXTextField") continue;
                if (depth + 1 < kMenuBarDepth) pending.emplace_back(std::move(kids[i]), depth + 1);
            }
        }
        return std::nullopt;
    }

    static std::int32_t codeOf(const GError* error) {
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

    // An object of a bus that has since been replaced: its name may belong
    // to another application now, so it answers nothing.
    bool stale() const { return bus_->generation.load() != generation_; }

    std::shared_ptr<Bus> bus_;
    std::uint64_t generation_;
    std::string name_;
    std::string path_;
};

}  // namespace

AtspiAccessibility::AtspiAccessibility() : bus_(std::make_shared<Bus>()) {}

AtspiAccessibility::~AtspiAccessibility() = default;

std::uint64_t AtspiAccessibility::requestCount() const {
    return bus_->requests.load(std::memory_order_relaxed);
}

AXTrust AtspiAccessibility::trust() {
    auto deadline = Clock::now() + std::chrono::milliseconds(350);
    GDBusConnection* a11y = bus_->accessibilityBus(deadline);
    if (!a11y) return AXTrust::busMissing;
    g_object_unref(a11y);
    GDBusConnection* session = bus_->sessionBus();
    if (!session) return AXTrust::busMissing;
    GErrorPtr error;
    VariantPtr reply(bus_->call(session, "org.a11y.Bus", "/org/a11y/bus", kProperties, "Get",
                                g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), "(v)", deadline,
                                error.out(), true));
    g_object_unref(session);
    if (!reply) return AXTrust::busMissing;
    GVariant* boxed = nullptr;
    g_variant_get(reply.v, "(v)", &boxed);
    bool enabled = g_variant_is_of_type(boxed, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(boxed);
    g_variant_unref(boxed);
    return enabled ? AXTrust::trusted : AXTrust::switchedOff;
}

AXApplication AtspiAccessibility::findApplication(int pid, double timeout) {
    if (pid <= 0) return {};
    if (!(timeout > 0)) timeout = AXElement::kDefaultTimeout;
    auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
    std::uint64_t connected = 0;
    GDBusConnection* a11y = bus_->accessibilityBus(deadline, &connected);
    if (!a11y) return {AXElement(), AXLookup::registryMissing};
    // The registry is asked by its name with activation allowed: when it has
    // died, the accessibility bus starts it again for this very request, and
    // the new one lists the applications already on the bus at once. Nothing
    // else in the session would restart it. A connection found closed is made
    // again once, for a bus that came back.
    auto askRegistry = [&](GDBusConnection* connection, GError** error) {
        return bus_->call(connection, kRegistry, kRootPath, kAccessible, "GetChildren", nullptr, "(a(so))",
                          deadline, error, true);
    };
    GErrorPtr error;
    VariantPtr reply(askRegistry(a11y, error.out()));
    if (!reply && g_dbus_connection_is_closed(a11y)) {
        g_object_unref(a11y);
        a11y = bus_->accessibilityBus(deadline, &connected);
        if (!a11y) return {AXElement(), AXLookup::registryMissing};
        g_clear_error(error.out());
        reply.v = askRegistry(a11y, error.out());
    }
    AXApplication found{AXElement(), reply ? AXLookup::notRegistered : AXLookup::registryMissing};
    if (reply) {
        GVariantIter* iter = nullptr;
        const gchar* name = nullptr;
        const gchar* path = nullptr;
        g_variant_get(reply.v, "(a(so))", &iter);
        while (g_variant_iter_next(iter, "(&s&o)", &name, &path)) {
            if (*name == '\0') continue;
            auto owner = bus_->pidOf(a11y, connected, name, deadline);
            if (owner && *owner == pid) {
                found = {AXElement(std::make_shared<AtspiNode>(bus_, connected, name, path)), AXLookup::found};
                break;
            }
        }
        g_variant_iter_free(iter);
    }
    g_object_unref(a11y);
    return found;
}

}  // namespace velmora::platform

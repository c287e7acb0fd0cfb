#pragma once

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Velmora/platform/linux/runtime/glib_ownership.h"

// The accessibility bus as the service and its elements share it: its
// connection and the generation it belongs to, requests bounded by their
// deadlines, and batches of requests sent at once.
namespace velmora::platform::atspi {

using Clock = std::chrono::steady_clock;
using ConnectionPtr = glib::ObjectPtr<GDBusConnection>;

// `timeout` seconds from now; a time-out that is not positive is the
// elements' default messaging time-out.
Clock::time_point deadlineIn(double timeout);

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

class Bus {
public:
    Bus() = default;
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;
    ~Bus();

    // One request; null with `error` set when it fails or times out. Only
    // the desktop's own services (`activate`) are started by the bus when
    // nobody owns their name: an application's unique name never comes back.
    glib::VariantPtr call(GDBusConnection* connection, const char* dest, const char* path, const char* iface,
                          const char* method, GVariant* params, const char* replyType,
                          Clock::time_point deadline, GError** error, bool activate = false);

    // Sends every call at once and waits for all answers (each bounded by its
    // own deadline) on a main context of this call's own, so that any thread
    // may batch. A call whose deadline has passed is not sent.
    void sendAll(GDBusConnection* connection, std::vector<Call>& calls);

    // The session bus, opened once.
    ConnectionPtr sessionBus();

    // The accessibility bus, connected again when it has closed; null when
    // the bus does not answer. Its launcher is started on demand, as on the
    // session's first use, when it has gone. `connected` receives the
    // generation of the connection handed out.
    ConnectionPtr accessibilityBus(Clock::time_point deadline, std::uint64_t* connected = nullptr);

    // The accessibility bus of `generation` while it is connected; never
    // connects, so it answers at once.
    ConnectionPtr connectedBus(std::uint64_t generation);

    // Asks the registry to have applications send the events it knows as
    // `registration` (they send none that nobody registered), or to stop once
    // the last one asking on this bus is done with them. Neither waits for
    // the registry's answer.
    void registerEvent(std::uint64_t generation, const std::string& registration);
    void deregisterEvent(std::uint64_t generation, const std::string& registration);

    // The pid behind `name` on the bus `connection` was made for as
    // `connected`.
    std::optional<int> pidOf(GDBusConnection* connection, std::uint64_t connected, const std::string& name,
                             Clock::time_point deadline);

    // Counts the accessibility buses connected so far. A bus that was
    // started again hands out the same unique names to other applications,
    // so names and the objects under them belong to the bus they came from.
    std::uint64_t generation() const { return generation_.load(); }

    // D-Bus requests made so far, for measurements.
    std::uint64_t requestCount() const { return requests_.load(std::memory_order_relaxed); }

private:
    // The milliseconds a request sent now has until `deadline`, at least
    // one, counted as a request; none when the deadline has passed and
    // nothing is to be sent.
    std::optional<int> sendingBy(Clock::time_point deadline);
    // One registration or its end, sent without waiting for the answer.
    void tellRegistry(std::uint64_t generation, const char* method, const std::string& registration);

    std::atomic<std::uint64_t> requests_{0};
    std::mutex mutex_;
    ConnectionPtr session_;
    ConnectionPtr a11y_;
    std::atomic<std::uint64_t> generation_{0};
    // The pid behind a unique name never changes and a unique name is never
    // reused on one bus, so this is a fact, not a cached answer.
    std::map<std::pair<std::uint64_t, std::string>, int> pidOfName_;
    // How many observers want each registered event, by the bus they asked on.
    std::map<std::pair<std::uint64_t, std::string>, int> registered_;
};

}  // namespace velmora::platform::atspi

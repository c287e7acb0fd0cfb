// Reading the stand-in Music while the desktop's accessibility services fail
// under it: the registry killed or frozen, Music frozen, the accessibility bus
// restarted or missing. Runs inside scripts/desktop-session (without --music):
// each case starts its own stand-in, and nothing but the reader under test
// asks for a service again.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "Velmora/music/system_music_ax_client.h"
#include "Velmora/platform/clock.h"
#include "Velmora/platform/linux/accessibility/atspi_accessibility.h"
#include "Velmora/platform/linux/bus/gdbus_workspace.h"
#include "tests/platform/standin_process.h"

namespace velmora::music {
namespace {

using Availability = MusicAXSnapshot::Availability;
using platform::waitFor;
using Seconds = std::chrono::duration<double>;

constexpr const char* kRegistry = "org.a11y.atspi.Registry";
constexpr const char* kLauncher = "org.a11y.Bus";

// One call on a bus that never starts anything; nullptr when it fails.
GVariant* ask(GDBusConnection* bus, const char* dest, const char* path, const char* iface, const char* method,
              GVariant* params, const char* replyType) {
    return g_dbus_connection_call_sync(bus, dest, path, iface, method, params, G_VARIANT_TYPE(replyType),
                                       G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr);
}

GDBusConnection* sessionBus() {
    return g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
}

// The session's accessibility bus as the launcher that runs now gives it;
// nullptr while no launcher runs.
GDBusConnection* accessibilityBus() {
    GDBusConnection* session = sessionBus();
    GVariant* reply = ask(session, kLauncher, "/org/a11y/bus", kLauncher, "GetAddress", nullptr, "(s)");
    g_object_unref(session);
    if (!reply) return nullptr;
    const gchar* address = nullptr;
    g_variant_get(reply, "(&s)", &address);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_variant_unref(reply);
    return bus;
}

// The process that owns `name` on `bus`, if anybody does.
std::optional<pid_t> ownerOf(GDBusConnection* bus, const char* name) {
    if (!bus) return std::nullopt;
    GVariant* reply = ask(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "GetConnectionUnixProcessID", g_variant_new("(s)", name), "(u)");
    if (!reply) return std::nullopt;
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    return static_cast<pid_t>(pid);
}

std::optional<pid_t> registryPid() {
    GDBusConnection* bus = accessibilityBus();
    auto pid = ownerOf(bus, kRegistry);
    if (bus) g_object_unref(bus);
    return pid;
}

std::optional<pid_t> launcherPid() {
    GDBusConnection* session = sessionBus();
    auto pid = ownerOf(session, kLauncher);
    g_object_unref(session);
    return pid;
}

// Switches accessibility on or off for the session, as the desktop does.
bool setEnabled(bool enabled) {
    GDBusConnection* session = sessionBus();
    GVariant* reply = ask(session, kLauncher, "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
                          g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(enabled)),
                          "()");
    g_object_unref(session);
    if (reply) g_variant_unref(reply);
    return reply != nullptr;
}

// Ends a service of the session and waits until it is gone for good.
void end(pid_t pid, int signal) {
    ASSERT_EQ(kill(pid, signal), 0);
    ASSERT_TRUE(waitFor([&] { return kill(pid, 0) != 0; }, 5.0)) << "pid " << pid << " did not end";
}

// Continues a stopped process however its test ends.
struct Stopped {
    pid_t pid;
    explicit Stopped(pid_t p) : pid(p) { kill(pid, SIGSTOP); }
    ~Stopped() { kill(pid, SIGCONT); }
};

class AccessibilityRecoveryTest : public ::testing::Test {
protected:
    platform::DbusWorkspace workspace;
    platform::AtspiAccessibility accessibility;
    SystemMusicAXClient client{accessibility, workspace, platform::systemClock()};
    std::optional<platform::StandInProcess> standIn;

    void SetUp() override { startMusic(); }

    void TearDown() override {
        if (standIn) standIn->stop();
        standIn.reset();
        waitFor([&] { return workspace.runningApplications("com.apple.Music").empty(); }, 5.0);
    }

    void startMusic() {
        if (standIn) standIn->stop();
        standIn.emplace(std::vector<std::string>{"--playing", "--no-audio"});
        ASSERT_TRUE(waitFor([&] { return isReady(); }, 20.0))
            << "the stand-in never became readable: " << client.snapshot().detail;
    }

    bool isReady() { return client.snapshot().availability == Availability::ready; }

    // Reads Music as the application's background poll does, more often,
    // until it is ready; the seconds that took, or nothing.
    std::optional<double> secondsUntilReady(double within) {
        auto start = std::chrono::steady_clock::now();
        if (!waitFor([&] { return isReady(); }, within)) return std::nullopt;
        return Seconds(std::chrono::steady_clock::now() - start).count();
    }
};

TEST_F(AccessibilityRecoveryTest, AKilledRegistryIsStartedAgainByTheNextRead) {
    auto before = registryPid();
    ASSERT_TRUE(before);
    end(*before, SIGKILL);
    // Nobody in this session asks for the registry but the reader.
    ASSERT_FALSE(registryPid());

    auto seconds = secondsUntilReady(10.0);
    ASSERT_TRUE(seconds) << client.snapshot().detail;
    EXPECT_LT(*seconds, waits::scaled(3.0));
    auto after = registryPid();
    ASSERT_TRUE(after);
    EXPECT_NE(*after, *before);
    RecordProperty("secondsUntilReady", std::to_string(*seconds));
}

TEST_F(AccessibilityRecoveryTest, AFrozenRegistryIsNamedAndMusicReturnsWithIt) {
    auto registry = registryPid();
    ASSERT_TRUE(registry);
    {
        Stopped frozen(*registry);
        auto snapshot = client.snapshot();
        EXPECT_EQ(snapshot.availability, Availability::unavailable);
        EXPECT_EQ(snapshot.detail, detail::kRegistryMissing);
        EXPECT_EQ(snapshot.pid, standIn->pid());
    }
    EXPECT_TRUE(secondsUntilReady(5.0));
}

TEST_F(AccessibilityRecoveryTest, AFrozenMusicIsNotTakenForForeignMenus) {
    {
        Stopped frozen(standIn->pid());
        auto snapshot = client.snapshot(true);
        EXPECT_EQ(snapshot.availability, Availability::unavailable);
        EXPECT_EQ(snapshot.detail, detail::kNotResponding);
    }
    EXPECT_TRUE(secondsUntilReady(5.0));
}

TEST_F(AccessibilityRecoveryTest, AccessibilitySwitchedOffSaysSo) {
    ASSERT_TRUE(setEnabled(false));
    auto snapshot = client.snapshot();
    ASSERT_TRUE(setEnabled(true));
    EXPECT_EQ(snapshot.availability, Availability::permissionMissing);
    EXPECT_EQ(snapshot.detail, detail::kSwitchedOff);
    EXPECT_TRUE(secondsUntilReady(5.0));
}

// The launcher takes its bus down with it. The next read starts both again,
// but a Music that announced itself on the old bus is not on the new one
// until it is reopened; without the launcher's service the bus is missing.
TEST_F(AccessibilityRecoveryTest, ARestartedBusWantsMusicReopenedAndAMissingOneIsNamed) {
    const char* sessionDir = std::getenv("VELMORA_SESSION_DIR");
    ASSERT_TRUE(sessionDir) << "run inside scripts/desktop-session";
    auto launcher = launcherPid();
    ASSERT_TRUE(launcher);
    end(*launcher, SIGTERM);

    auto snapshot = client.snapshot();
    ASSERT_TRUE(launcherPid()) << "the read did not start the launcher again";
    ASSERT_TRUE(setEnabled(true));
    snapshot = client.snapshot();
    EXPECT_EQ(snapshot.availability, Availability::unavailable);
    EXPECT_EQ(snapshot.detail, detail::kNotRegistered);
    EXPECT_EQ(snapshot.pid, standIn->pid());
    startMusic();

    // The session bus forgets how to start the launcher.
    namespace fs = std::filesystem;
    fs::path service = fs::path(sessionDir) / "dbus" / "services" / "org.a11y.Bus.service";
    fs::path aside = service;
    aside += ".aside";
    fs::rename(service, aside);
    auto reload = [] {
        GDBusConnection* session = sessionBus();
        GVariant* reply = ask(session, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                              "ReloadConfig", nullptr, "()");
        g_object_unref(session);
        if (reply) g_variant_unref(reply);
        return reply != nullptr;
    };
    EXPECT_TRUE(reload());
    launcher = launcherPid();
    if (launcher) end(*launcher, SIGTERM);
    snapshot = client.snapshot();
    fs::rename(aside, service);
    EXPECT_TRUE(reload());
    EXPECT_EQ(snapshot.availability, Availability::permissionMissing);
    EXPECT_FALSE(snapshot.trusted);
    EXPECT_EQ(snapshot.detail, detail::kBusMissing);

    client.snapshot();  // starts the launcher again
    ASSERT_TRUE(setEnabled(true));
    startMusic();
}

}  // namespace
}  // namespace velmora::music

// Runs inside scripts/desktop-session (which installs the stand-in's desktop
// entry): launching through desktop entries, and the accessibility display
// options from GSettings. With VELMORA_NO_SCHEMAS set, the session has no
// GSettings schemas at all, and only the case for that runs.
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <thread>

#include "Velmora/platform/linux/bus/gdbus_workspace.h"
#include "tests/support/waits.h"

namespace velmora::platform {
namespace {

constexpr const char* kMusic = "com.apple.Music";

// Only the presence of the variable counts, so setting it to an empty string also means no
// schemas.
bool noSchemas() {
    return std::getenv("VELMORA_NO_SCHEMAS") != nullptr;
}

// Turns the asynchronous launch into a blocking call. The promise sits in a shared_ptr because
// std::function needs a copyable callable. This thread sleeps without turning the main context, so
// the callback has to come from another thread or before launchApplication returns, and it may run
// only once, since a second set_value would throw.
LaunchResult launch(DbusWorkspace& workspace, const std::string& identifier) {
    auto promise = std::make_shared<std::promise<LaunchResult>>();
    auto result = promise->get_future();
    workspace.launchApplication(identifier, true,
                                [promise](LaunchResult r) { promise->set_value(std::move(r)); });
    // EXPECT rather than ASSERT, because an ASSERT returns without a value and this function must
    // return one.
    EXPECT_EQ(result.wait_for(std::chrono::duration<double>(waits::scaled(30))), std::future_status::ready);
    return result.get();
}

// Turns the main context until `done` or `seconds` have passed.
bool iterateUntil(const std::function<bool()>& done, double seconds) {
    // Adding a duration<double> gives a time point with a fractional count, which auto keeps
    // without a cast.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(waits::scaled(seconds));
    while (!done()) {
        // The condition is tested before the clock, so one that already holds succeeds without a
        // single iteration, and one that comes true during the last sleep still counts.
        if (std::chrono::steady_clock::now() > deadline) return false;
        // FALSE makes the iteration return at once when nothing is pending. A blocking one could
        // sleep past the deadline if no event came.
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Writes the setting from another process, so the workspace under test has to learn of it through
// a change notification. The value goes into the shell command unquoted and must be one plain
// word. A failed ASSERT leaves only this helper, not the calling test.
void gsettings(const std::string& schema, const std::string& key, const std::string& value) {
    std::string command = "gsettings set " + schema + " " + key + " " + value;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

class DbusWorkspaceDesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so no case of this fixture touches
        // GSettings without schemas.
        if (noSchemas()) GTEST_SKIP() << "no schemas in this session";
    }
};

TEST_F(DbusWorkspaceDesktopTest, LaunchesTheStandInThroughItsDesktopEntry) {
    DbusWorkspace workspace;
    ASSERT_TRUE(workspace.runningApplications(kMusic).empty());
    LaunchResult result = launch(workspace, kMusic);
    ASSERT_TRUE(result.application.has_value()) << result.error;
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(result.application->bundleIdentifier, kMusic);
    auto running = workspace.runningApplications(kMusic);
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(running[0].processIdentifier, result.application->processIdentifier);

    // Once it runs, a launch finds it instead of starting another.
    LaunchResult again = launch(workspace, kMusic);
    ASSERT_TRUE(again.application.has_value());
    EXPECT_EQ(again.application->processIdentifier, result.application->processIdentifier);

    kill(result.application->processIdentifier, SIGTERM);
    EXPECT_TRUE(waits::waitFor([&] { return workspace.runningApplications(kMusic).empty(); }, 10.0));
}

TEST_F(DbusWorkspaceDesktopTest, ALaunchThatCannotHappenSaysWhy) {
    namespace fs = std::filesystem;
    // The session must set XDG_DATA_HOME, as a path cannot be built from a null pointer.
    fs::path applications = fs::path(std::getenv("XDG_DATA_HOME")) / "applications";
    fs::create_directories(applications);
    // An entry whose program never takes its bus name, and one that cannot run.
    std::ofstream(applications / "org.velmora.Sleeper.desktop")
        << "[Desktop Entry]\nType=Application\nName=Sleeper\nExec=sleep 5\n";
    // The stream is a temporary, so the file is flushed and closed at the end of the statement,
    // before GIO looks for it.
    std::ofstream(applications / "org.velmora.Missing.desktop")
        << "[Desktop Entry]\nType=Application\nName=Missing\nExec=/nonexistent/velmora-nothing\n";

    // GIO reads new entries once its monitor of the folder has told it.
    ASSERT_TRUE(iterateUntil(
        [] {
            // Gives null until GIO knows the entry. Any object it returns is owned here and must
            // be released on each try.
            GDesktopAppInfo* info = g_desktop_app_info_new("org.velmora.Sleeper.desktop");
            if (info != nullptr) g_object_unref(info);
            return info != nullptr;
        },
        10.0));

    // Start timeout in seconds, which comes back in the Sleeper's message. It has to stay below
    // the 5 seconds the Sleeper runs, so that the launch fails while the program is still alive.
    DbusWorkspace workspace(1.5);
    const struct {
        const char* identifier;
        const char* says;
    } cases[] = {
        {"org.velmora.NotInstalled",
         "No application with the identifier org.velmora.NotInstalled is installed."},
        {"no dots", "“no dots” is not an application identifier."},
        {"org.velmora.Sleeper", "org.velmora.Sleeper did not start within 1.5 seconds."},
        // An entry whose program is not there is no application either.
        {"org.velmora.Missing", "No application with the identifier org.velmora.Missing is installed."},
    };
    for (const auto& c : cases) {
        LaunchResult result = launch(workspace, c.identifier);
        EXPECT_FALSE(result.application.has_value()) << c.identifier;
        // Looks for the sentence inside the error, so more detail around it is allowed.
        EXPECT_NE(result.error.find(c.says), std::string::npos) << c.identifier << ": " << result.error;
    }
}

TEST_F(DbusWorkspaceDesktopTest, OpensAnAddressInTheApplicationThatHandlesIt) {
    namespace fs = std::filesystem;
    fs::path applications = fs::path(std::getenv("XDG_DATA_HOME")) / "applications";
    fs::path config = std::getenv("XDG_CONFIG_HOME");
    fs::path opened = fs::path(std::getenv("XDG_RUNTIME_DIR")) / "opened-address";
    fs::create_directories(applications);
    // Once the escapes are undone, the shell runs printf %s "$1" > opened-address, with sh as $0
    // and the address as $1. The quotes around $1 keep characters such as ? from being expanded,
    // and printf adds no newline, so the file holds exactly the address.
    std::ofstream(applications / "org.velmora.AddressCatcher.desktop")
        << "[Desktop Entry]\nType=Application\nName=Catcher\nNoDisplay=true\n"
        << "MimeType=x-scheme-handler/x-velmora-test;\n"
        << "Exec=sh -c \"printf %%s \\\"\\$1\\\" > " << opened.string() << "\" sh %u\n";
    // Makes the catcher the default for the scheme. Its MimeType line only says that it can handle
    // it.
    std::ofstream(config / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/x-velmora-test=org.velmora.AddressCatcher.desktop\n";

    DbusWorkspace workspace;
    // The desktop notices new entries a moment after they are written.
    EXPECT_TRUE(waits::waitFor([&] { return workspace.openURL("x-velmora-test://panel/a?b=c"); }, 10.0));
    // The shell creates the file before printf writes to it, so existence alone could mean an
    // empty read.
    ASSERT_TRUE(waits::waitFor([&] { return fs::exists(opened) && fs::file_size(opened) > 0; }, 10.0));
    std::ifstream in(opened);
    std::string address((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(address, "x-velmora-test://panel/a?b=c");

    // Nothing handles these, and nothing happens.
    EXPECT_FALSE(workspace.openURL("x-velmora-nobody:anything"));
    EXPECT_FALSE(workspace.openURL("not an address"));
    EXPECT_FALSE(workspace.openURL(""));
}

TEST_F(DbusWorkspaceDesktopTest, DisplayOptionsFollowTheDesktopSettings) {
    DbusWorkspace workspace;
    // The later steps need this start: animations on and high contrast off, which reads as all
    // false.
    EXPECT_EQ(workspace.accessibilityDisplayOptions(), AccessibilityDisplayOptions{});
    int changes = 0;
    auto observer = workspace.observeAccessibilityDisplayOptions([&] { ++changes; });

    // The setting has the opposite sense of the option: animations off means reduceMotion on.
    gsettings("org.gnome.desktop.interface", "enable-animations", "false");
    ASSERT_TRUE(iterateUntil([&] { return changes > 0; }, 10.0)) << "no change notification";
    EXPECT_TRUE(workspace.accessibilityDisplayOptions().reduceMotion);

    // One write may bring more than one notification, so the next wait asks for growth over this
    // count and not for an exact number.
    int before = changes;
    gsettings("org.gnome.desktop.a11y.interface", "high-contrast", "true");
    ASSERT_TRUE(iterateUntil([&] { return changes > before; }, 10.0));
    EXPECT_TRUE(workspace.accessibilityDisplayOptions().increaseContrast);

    before = changes;
    // The second call changes nothing and must not notify. The count is checked without turning
    // the main context, so the one notification has to arrive during the call itself.
    workspace.setReduceTransparency(true);
    workspace.setReduceTransparency(true);
    EXPECT_EQ(changes, before + 1);
    EXPECT_EQ(workspace.accessibilityDisplayOptions(), (AccessibilityDisplayOptions{true, true, true}));

    observer.cancel();
    gsettings("org.gnome.desktop.interface", "enable-animations", "true");
    gsettings("org.gnome.desktop.a11y.interface", "high-contrast", "false");
    // Turns the context until the workspace itself sees the restored setting. Only then does an
    // unchanged count show that the cancelled observer stayed quiet, and not that the news had yet
    // to arrive.
    iterateUntil([&] { return !workspace.accessibilityDisplayOptions().reduceMotion; }, 5.0);
    EXPECT_EQ(changes, before + 1);
}

// A plain TEST, because the fixture skips exactly the session this case needs. GSettings ends the
// process when asked for a schema that is not installed, so reaching the first expectation is
// already part of the result.
TEST(DbusWorkspaceWithoutSchemasTest, ReadsAllFalseWithoutEndingTheProcess) {
    if (!noSchemas()) GTEST_SKIP() << "this session has its schemas";
    DbusWorkspace workspace;
    EXPECT_EQ(workspace.accessibilityDisplayOptions(), AccessibilityDisplayOptions{});
    int changes = 0;
    auto observer = workspace.observeAccessibilityDisplayOptions([&] { ++changes; });
    // This option is set on the workspace directly, so it must work and notify even without
    // GSettings.
    workspace.setReduceTransparency(true);
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(workspace.accessibilityDisplayOptions().reduceTransparency);
}

}  // namespace
}  // namespace velmora::platform

// Runs inside scripts/desktop-session (without --music): starts and stops the
// stand-in Music itself and watches the workspace follow.
#include "Velmora/platform/linux/bus/gdbus_workspace.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/standin_process.h"

namespace velmora::platform {
namespace {

constexpr const char* kMusic = "com.apple.Music";

TEST(DbusWorkspaceTest, FollowsTheStandInAsItStartsAndQuits) {
    DbusWorkspace workspace;
    ASSERT_TRUE(workspace.runningApplications(kMusic).empty());

    StandInProcess music({"--no-audio"});
    ASSERT_TRUE(waitFor([&] { return !workspace.runningApplications(kMusic).empty(); }, 15.0))
        << "the stand-in never owned its bus name";
    auto running = workspace.runningApplications(kMusic);
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(running[0].processIdentifier, music.pid());
    EXPECT_EQ(running[0].bundleIdentifier, kMusic);

    music.stop();
    EXPECT_TRUE(waitFor([&] { return workspace.runningApplications(kMusic).empty(); }, 5.0))
        << "the workspace still lists a stand-in that has quit";
}

TEST(DbusWorkspaceTest, NamesNobodyOwnsOrNobodyCanOwnAreNotRunning) {
    DbusWorkspace workspace;
    // The first name is well formed but has no owner. The others cannot be well-known bus names:
    // empty, without a dot, in the form of a unique connection name, or with an empty element.
    for (const char* name : {"org.velmora.NobodyHere", "", "no dots", ":1.1", "com..apple"}) {
        EXPECT_TRUE(workspace.runningApplications(name).empty()) << name;
    }
    // The bus daemon owns its own name; it has no pid of a client, but it is
    // certainly running.
    EXPECT_FALSE(workspace.runningApplications("org.freedesktop.DBus").empty());
}

// Four threads query one workspace while the name gains and loses its owner.
TEST(DbusWorkspaceTest, AnswersFromAnyThreadWhileTheOwnerChanges) {
    DbusWorkspace workspace;
    std::atomic<bool> done{false};
    std::vector<std::thread> askers;
    std::atomic<int> sawRunning{0};
    for (int i = 0; i < 4; ++i) {
        askers.emplace_back([&] {
            while (!done) {
                if (!workspace.runningApplications(kMusic).empty()) ++sawRunning;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    {
        StandInProcess music({"--no-audio"});
        // Must stay an EXPECT: an ASSERT would return while the threads are joinable, and
        // destroying a joinable std::thread ends the process.
        EXPECT_TRUE(waitFor([&] { return sawRunning > 0; }, 15.0));
    }
    EXPECT_TRUE(waitFor([&] { return workspace.runningApplications(kMusic).empty(); }, 5.0));
    // Has to come before the joins, as the threads loop until they see it.
    done = true;
    for (auto& t : askers) t.join();
}

}  // namespace
}  // namespace velmora::platform

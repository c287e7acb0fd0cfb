#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Velmora/music/system_music_ax_client.h"
#include "Velmora/platform/linux/accessibility/atspi_accessibility.h"
#include "Velmora/platform/linux/bus/gdbus_workspace.h"
#include "Velmora/platform/linux/runtime/glib_runtime.h"
#include "tests/platform/standin_process.h"
#include "tests/support/waits.h"

namespace velmora::presentation {

// The real desktop services and one stand-in Music per case, started by the
// case and gone before the next one begins.
class StandInTest : public ::testing::Test {
protected:
    platform::LinuxRuntime runtime;
    std::shared_ptr<platform::DbusWorkspace> workspace = std::make_shared<platform::DbusWorkspace>();
    platform::AtspiAccessibility accessibility;
    music::SystemMusicAXClient client{accessibility, *workspace, runtime.clock()};
    std::optional<platform::StandInProcess> standIn;

    // Starts the stand-in without sound and waits until its track display
    // can be read.
    void start(std::vector<std::string> args = {"--paused"}) {
        args.push_back("--no-audio");
        standIn.emplace(args);
        ASSERT_TRUE(waits::waitFor([&] { return client.snapshot(true).trackKey.has_value(); }, 20.0))
            << "the stand-in never became readable";
    }

    void TearDown() override {
        if (standIn) standIn->stop();
        standIn.reset();
        // The next case's stand-in must not hand its start to this one.
        waits::waitFor([&] { return workspace->runningApplications("com.apple.Music").empty(); }, 5.0);
    }
};

}  // namespace velmora::presentation

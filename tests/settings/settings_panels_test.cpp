/*
 * Checks how settings addresses map to desktop panel ids, flattening each optional list into
 * strings so that one equality check covers both whether a list exists and what it holds.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Velmora/settings/settings_controller.h"
#include "Velmora/platform/linux/bus/gdbus_workspace.h"

namespace velmora::platform {
namespace {

// Copying into std::string makes comparisons go by text, not pointer; an empty list stays {},
// while nullopt becomes {"<absent>"}.
std::vector<std::string> names(const std::optional<std::vector<const char*>>& ids) {
    return ids ? std::vector<std::string>(ids->begin(), ids->end()) : std::vector<std::string>{"<absent>"};
}

// The settings window's two addresses reach the desktop's own panels; other
// settings panes open nothing, and other schemes are not settings at all.
TEST(SettingsPanels, ForTheSettingsWindowsAddresses) {
    auto sound = names(settingsPanelsFor(SettingsController::kAudioPermissionsAddress));
    // Stops before front() on an empty vector; an absent result passes here and fails the next
    // comparison instead.
    ASSERT_FALSE(sound.empty());
    EXPECT_EQ(sound.front(), "gnome-sound-panel.desktop");
    auto access = names(settingsPanelsFor(SettingsController::kMusicPermissionsAddress));
    ASSERT_FALSE(access.empty());
    EXPECT_EQ(access.front(), "gnome-universal-access-panel.desktop");

    EXPECT_EQ(names(settingsPanelsFor("x-apple.systempreferences:com.apple.preference.security?Privacy_Camera")),
              std::vector<std::string>{});
    EXPECT_EQ(names(settingsPanelsFor("x-apple.systempreferences:")), std::vector<std::string>{});
    EXPECT_EQ(names(settingsPanelsFor("https://example.org/")), std::vector<std::string>{"<absent>"});
    // Without the colon it is no longer the scheme, so the result is absent, not empty.
    EXPECT_EQ(names(settingsPanelsFor("x-apple.systempreferences")), std::vector<std::string>{"<absent>"});
}

}  // namespace
}  // namespace velmora::platform

/*
 * Drives the launch-at-login check box of a real settings controller against a fake login item,
 * in-memory defaults and a toolkit that records its windows. A test prepares the fake and the
 * stored values, then calls make(), after which the box must already show the right state.
 * Toggling the box goes through the controller to the login item, and the tests compare the
 * requests made, the box, the stored preference and the callbacks.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "Velmora/settings/settings_controller.h"
#include "tests/support/defaults_values.h"
#include "tests/support/fake_login_item.h"
#include "tests/support/memory_defaults.h"
#include "tests/support/recording_settings_toolkit.h"

namespace velmora {
namespace {

using platform::FakeLoginItem;
using platform::stored::boolean;

// The order of the members matters: preferences is built on store, so store comes first. The
// controller is declared last and so destroyed first, while the counters its callbacks write to
// still exist.
struct Fixture {
    std::shared_ptr<platform::MemoryDefaults> store = std::make_shared<platform::MemoryDefaults>();
    std::shared_ptr<AppPreferences> preferences = std::make_shared<AppPreferences>(store);
    platform::RecordingSettingsToolkit toolkit;
    std::shared_ptr<FakeLoginItem> loginItem = std::make_shared<FakeLoginItem>();
    std::vector<std::string> refusals;
    int changes = 0;
    std::unique_ptr<SettingsController> controller;

    // Callbacks are attached after construction, so changes and refusals count only what happens
    // from then on. A second call replaces the controller and leaves the earlier returned
    // reference dangling.
    SettingsController& make(bool withLoginItem = true) {
        controller = std::make_unique<SettingsController>(preferences, toolkit, nullptr, nullptr,
                                                          withLoginItem ? loginItem : nullptr);
        controller->changed = [this] { ++changes; };
        controller->loginItemRefused = [this](const std::string& reason) { refusals.push_back(reason); };
        return *controller;
    }
    const platform::CheckBox& box() { return controller->launchAtLogin(); }
};

TEST(StartAtLogin, IsACheckBoxRowRightAfterTheThreePreferenceBoxes) {
    Fixture f;
    auto& c = f.make();
    auto stack = f.toolkit.windows.back()->content()->document();
    const auto& views = stack->views();
    // Finds a view by address and gives its index. A view that is not in the stack gives
    // views.size(), so if both were absent the + 1 comparison would still fail.
    auto at = [&](const platform::SettingsView& view) {
        return std::find_if(views.begin(), views.end(), [&](auto& v) { return v.get() == &view; }) -
               views.begin();
    };
    EXPECT_EQ(at(c.launchAtLogin()), at(c.automatic()) + 1);
    EXPECT_EQ(c.launchAtLogin().title(), "Start at Login");
    EXPECT_EQ(c.launchAtLogin().tag(), 3);
}

TEST(StartAtLogin, ShowsAndChangesWhatIsRegisteredNotWhatWasStored) {
    Fixture f;
    // A stored choice whose entry has gone (or points at another copy):
    // shown off.
    f.store->values = {{"launchAtLogin", boolean(true)}};
    f.make();
    EXPECT_FALSE(f.box().isOn());
    EXPECT_TRUE(f.box().isEnabled());

    // One toggle from off must make one request for true; box, preference and change count follow
    // from it.
    platform::toggle(f.controller->launchAtLogin());
    EXPECT_EQ(f.loginItem->requests, (std::vector<bool>{true}));
    EXPECT_TRUE(f.box().isOn());
    EXPECT_TRUE(f.preferences->launchAtLogin());
    EXPECT_EQ(f.changes, 1);

    platform::toggle(f.controller->launchAtLogin());
    EXPECT_EQ(f.loginItem->requests, (std::vector<bool>{true, false}));
    EXPECT_FALSE(f.box().isOn());
    EXPECT_FALSE(f.preferences->launchAtLogin());

    // Registered behind the window's back: the next refresh shows it.
    f.loginItem->registered = true;
    // The fake was altered directly, with no request, so the box can only learn of it by asking
    // again.
    f.controller->refresh();
    EXPECT_TRUE(f.box().isOn());
    EXPECT_TRUE(f.refusals.empty());
}

TEST(StartAtLogin, ARefusalIsToldAndChangesNothing) {
    Fixture f;
    f.loginItem->refusal = "This Velmora runs from a build tree.";
    f.make();
    platform::toggle(f.controller->launchAtLogin());
    EXPECT_EQ(f.refusals, (std::vector<std::string>{"This Velmora runs from a build tree."}));
    EXPECT_FALSE(f.box().isOn());
    // The key must be absent altogether: a refused toggle may not even store false.
    EXPECT_FALSE(f.store->values.count("launchAtLogin"));
}

TEST(StartAtLogin, WithoutALoginItemTheBoxIsOffAndDisabled) {
    Fixture f;
    f.store->values = {{"launchAtLogin", boolean(true)}};
    // The stored true is there to tempt the box: with no login item to ask, it must not show
    // through.
    f.make(false);
    EXPECT_FALSE(f.box().isOn());
    EXPECT_FALSE(f.box().isEnabled());
}

}  // namespace
}  // namespace velmora

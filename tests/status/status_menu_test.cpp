// The status menu over the status bar double: its items, what updateMenu
// shows for each state of the shell, and what each item does.
#include "Velmora/app/status_menu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/fake_status_bar.h"
#include "tests/support/recording_status_menu_target.h"

namespace velmora::testing {
namespace {

using platform::ControlState;
using platform::FakeMenu;
using platform::FakeMenuItem;
using platform::MenuItem;
using platform::Packet;

// Each test starts with a menu that is built but not yet updated. Tests that depend on the shell's
// state set the fields of `target` first and then call updateMenu, while a test that reads
// straight after SetUp sees the items as buildMenu left them.
class StatusMenuTest : public ::testing::Test {
protected:
    void SetUp() override { menu.buildMenu(); }

    // The two menus are told apart only by their place in `bar.menus`: the status item's menu
    // comes first and the main menu second. The first test ties both places to their roles by
    // comparing addresses, and the other tests rely on that order.
    FakeMenu& statusMenu() { return *bar.menus.at(0); }
    FakeMenu& mainMenu() { return *bar.menus.at(1); }
    // Searches the status menu only, by the title shown at that moment. The first item must
    // therefore be asked for as "Show Capsule" or "Hide Capsule", whichever the last update left
    // there.
    MenuItem& item(const std::string& title) {
        MenuItem* found = statusMenu().itemWithTitle(title);
        EXPECT_NE(found, nullptr) << title;
        return *found;
    }
    // Both menus agree on every item's title, enabled state and check mark.
    void expectMenusInStep() {
        // The loop uses one index for both menus, so unequal lengths have to end the helper here.
        // ASSERT returns from this helper only; the test that called it carries on.
        ASSERT_EQ(statusMenu().numberOfItems(), mainMenu().numberOfItems());
        for (std::size_t i = 0; i < statusMenu().numberOfItems(); ++i) {
            MenuItem& a = statusMenu().itemAt(i);
            MenuItem& b = mainMenu().itemAt(i);
            EXPECT_EQ(a.title(), b.title()) << i;
            EXPECT_EQ(a.isEnabled(), b.isEnabled()) << i;
            EXPECT_EQ(a.state(), b.state()) << i;
        }
    }

    platform::FakeStatusBar bar;
    RecordingStatusMenuTarget target;
    // Declared last because it is constructed from `bar` and `target`. Members are destroyed in
    // reverse order, so the menu goes first, while both of them still exist.
    StatusMenu menu{bar, target};
};

TEST_F(StatusMenuTest, BuildsTheItemAndFifteenItemsInBothMenus) {
    ASSERT_EQ(bar.items.size(), 1u);
    EXPECT_EQ(bar.items[0]->symbolName, "waveform");
    EXPECT_EQ(bar.items[0]->accessibilityDescription, "Velmora — Music controls");
    EXPECT_EQ(bar.items[0]->toolTip, "Velmora — Music controls");
    ASSERT_EQ(bar.menus.size(), 2u);
    // Compares addresses, not contents: the two menus hold equal items, so only identity shows
    // which one hangs on the status item.
    EXPECT_EQ(bar.items[0]->menu(), &statusMenu());
    EXPECT_EQ(bar.mainMenu.get(), &mainMenu());

    struct Row {
        const char* title;  // nullptr: a separator
        const char* key;
        int tag;
        Packet represented;
        bool checkable;
    };
    // The rows stand in menu order, and other tests use the positions: row 0 is the panel item and
    // row 8 is "Pause visual". The three playback rows share tag 6 and differ in their represented
    // object, which names the command. The first row reads "Hide Capsule" because no update has
    // run yet.
    const std::vector<Row> rows = {
        {"Hide Capsule", "h", 1, nullptr, false},
        {"Expand / Collapse", "", 2, nullptr, false},
        {"Reset Capsule Position", "", 0, nullptr, false},
        {"Settings\u2026", ",", 0, nullptr, false},
        {nullptr, "", 0, nullptr, false},
        {"Check Music Access\u2026", "", 0, nullptr, false},
        {"Start Music Capture", "", 3, nullptr, false},
        {"Stop Capture", "", 4, nullptr, false},
        {"Pause visual", "", 5, nullptr, true},
        {nullptr, "", 0, nullptr, false},
        {"Previous Track", "", 6, "previous", false},
        {"Play / Pause Music", "", 6, "playpause", false},
        {"Next Track", "", 6, "next", false},
        {nullptr, "", 0, nullptr, false},
        {"Quit Velmora", "q", 0, nullptr, false},
    };
    for (FakeMenu* m : {&statusMenu(), &mainMenu()}) {
        ASSERT_EQ(m->numberOfItems(), rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            auto& it = static_cast<FakeMenuItem&>(m->itemAt(i));
            // A separator is checked for being one and nothing else. Skipping the rest also keeps
            // the null title out of the string comparison below.
            if (!rows[i].title) {
                EXPECT_TRUE(it.isSeparator()) << i;
                continue;
            }
            EXPECT_FALSE(it.isSeparator()) << i;
            EXPECT_EQ(it.title(), rows[i].title) << i;
            EXPECT_EQ(it.keyEquivalent(), rows[i].key) << i;
            EXPECT_EQ(it.tag(), rows[i].tag) << i;
            EXPECT_EQ(it.representedObject(), rows[i].represented) << i;
            EXPECT_EQ(it.isCheckable(), rows[i].checkable) << i;
        }
    }
}

TEST_F(StatusMenuTest, CaptureItemsFollowTheCaptureAndTheBusyFlagAtTheNextUpdate) {
    struct Case {
        bool active, busy, start, stop;
    };
    // These are all four combinations of the two flags. Start needs neither flag, Stop needs
    // `active` without `busy`, so while busy both are disabled whether or not a capture runs.
    for (const Case c : {Case{false, false, true, false}, Case{true, false, false, true},
                         Case{false, true, false, false}, Case{true, true, false, false}}) {
        target.active = c.active;
        target.busy = c.busy;
        menu.updateMenu();
        EXPECT_EQ(item("Start Music Capture").isEnabled(), c.start) << c.active << c.busy;
        EXPECT_EQ(item("Stop Capture").isEnabled(), c.stop) << c.active << c.busy;
        expectMenusInStep();
    }
    // Between updates nothing changes by itself.
    target.busy = false;
    target.active = false;
    // The last case had both flags true, so Start was left disabled. With both now false an update
    // would enable it; that it stays disabled shows the menu reads the target only in updateMenu.
    EXPECT_FALSE(item("Start Music Capture").isEnabled());
}

TEST_F(StatusMenuTest, ItemsWithoutStateStayEnabledWhateverTheShellDoes) {
    target.busy = true;
    target.connecting = true;
    // A hidden panel also retitles the first item, which is why the list below asks for "Show
    // Capsule".
    target.visible = false;
    menu.updateMenu();
    for (const char* title : {"Expand / Collapse", "Reset Capsule Position", "Settings\u2026",
                              "Check Music Access\u2026", "Pause visual", "Quit Velmora", "Show Capsule"})
        EXPECT_TRUE(item(title).isEnabled()) << title;
}

TEST_F(StatusMenuTest, PauseVisualShowsTheEffectivePauseAndChoosingItTogglesIt) {
    // No updateMenu call follows the choices below, so the refresh of the check mark is hooked to
    // the target's change callback.
    target.changed = [this] { menu.updateMenu(); };
    target.paused = true;
    menu.updateMenu();
    EXPECT_EQ(item("Pause visual").state(), ControlState::on);
    item("Pause visual").performAction();
    EXPECT_EQ(target.calls, (std::vector<std::string>{"toggleVisualPause"}));
    EXPECT_EQ(item("Pause visual").state(), ControlState::off);
    expectMenusInStep();
    // Index 8 is "Pause visual" in the main menu, reached by position because item() searches only
    // the status menu. This second toggle takes the pause from off back to on, and both menus must
    // show it.
    mainMenu().itemAt(8).performAction();
    EXPECT_EQ(item("Pause visual").state(), ControlState::on);
    expectMenusInStep();
}

TEST_F(StatusMenuTest, PlaybackItemsNeedTheCommandOfferedAndMusicNotConnecting) {
    struct Case {
        const char* name;
        Packet music;
        bool connecting;
        bool previous, playpause, next;
    };
    const Packet all = {{"capabilities", {{"previous", true}, {"playpause", true}, {"next", true}}}};
    // An entry counts as offered only when it is the boolean true: the number 1, the string
    // "true", null and a missing entry all leave the item disabled. Each command is judged alone,
    // so a packet offering just "playpause" enables only the middle item. Connecting overrides
    // everything, even with all three offered.
    const std::vector<Case> cases = {
        {"all offered", all, false, true, true, true},
        {"next false",
         {{"capabilities", {{"previous", true}, {"playpause", true}, {"next", false}}}},
         false,
         true,
         true,
         false},
        {"connecting", all, true, false, false, false},
        {"no capabilities", Packet::object(), false, false, false, false},
        {"an entry missing", {{"capabilities", {{"playpause", true}}}}, false, false, true, false},
        {"not booleans",
         {{"capabilities", {{"previous", 1}, {"playpause", "true"}, {"next", nullptr}}}},
         false,
         false,
         false,
         false},
        {"capabilities not an object", {{"capabilities", {true, true, true}}}, false, false, false, false},
        {"no packet at all", nullptr, false, false, false, false},
    };
    for (const auto& c : cases) {
        target.music = c.music;
        target.connecting = c.connecting;
        menu.updateMenu();
        EXPECT_EQ(item("Previous Track").isEnabled(), c.previous) << c.name;
        EXPECT_EQ(item("Play / Pause Music").isEnabled(), c.playpause) << c.name;
        EXPECT_EQ(item("Next Track").isEnabled(), c.next) << c.name;
        expectMenusInStep();
    }
}

TEST_F(StatusMenuTest, TheFirstItemNamesWhatTogglingThePanelWillDo) {
    target.visible = false;
    menu.updateMenu();
    // The item is reached by index because its title is what changes. The title names the coming
    // action, not the present state: a hidden panel gives "Show Capsule", and choosing it calls
    // showPanel.
    EXPECT_EQ(statusMenu().itemAt(0).title(), "Show Capsule");
    EXPECT_EQ(mainMenu().itemAt(0).title(), "Show Capsule");
    statusMenu().itemAt(0).performAction();
    EXPECT_EQ(target.calls, (std::vector<std::string>{"showPanel"}));

    // Set explicitly, so this half does not depend on what showPanel did to the double.
    target.visible = true;
    menu.updateMenu();
    EXPECT_EQ(statusMenu().itemAt(0).title(), "Hide Capsule");
    target.calls.clear();
    statusMenu().itemAt(0).performAction();
    EXPECT_EQ(target.calls, (std::vector<std::string>{"hidePanel"}));
}

TEST_F(StatusMenuTest, EachItemRunsItsOperationOnce) {
    const Packet all = {{"capabilities", {{"previous", true}, {"playpause", true}, {"next", true}}}};
    target.music = all;
    // Stop is enabled only during a capture and Start only without one, so the table covers Stop
    // and Start gets its own update after the loop.
    target.active = true;
    menu.updateMenu();
    struct Case {
        const char* title;
        std::vector<std::string> calls;
    };
    // The lists are compared in order and in full. Settings must first collapse the capsule and
    // then open the window, and an extra or repeated call fails the row.
    const std::vector<Case> cases = {
        {"Hide Capsule", {"hidePanel"}},
        {"Expand / Collapse", {"setExpanded true"}},
        {"Reset Capsule Position", {"resetCapsulePosition"}},
        {"Settings\u2026", {"setExpanded false", "openSettings"}},
        {"Check Music Access\u2026", {"connectMusic"}},
        {"Stop Capture", {"stopCapture"}},
        {"Previous Track", {"performMusic previous"}},
        {"Play / Pause Music", {"performMusic playpause"}},
        {"Next Track", {"performMusic next"}},
        {"Quit Velmora", {"quit"}},
    };
    for (const auto& c : cases) {
        target.calls.clear();
        item(c.title).performAction();
        EXPECT_EQ(target.calls, c.calls) << c.title;
    }
    target.active = false;
    menu.updateMenu();
    target.calls.clear();
    item("Start Music Capture").performAction();
    EXPECT_EQ(target.calls, (std::vector<std::string>{"startCapture"}));

    // No updateMenu follows this change, so the item has to read `expanded` when it is chosen and
    // ask for the opposite.
    target.expanded = true;
    target.calls.clear();
    item("Expand / Collapse").performAction();
    EXPECT_EQ(target.calls, (std::vector<std::string>{"setExpanded false"}));

    // A playback item whose command is not a name does nothing.
    target.calls.clear();
    // The music packet still offers "next", so the item was enabled at the last update, and the
    // silence comes from the represented object alone.
    item("Next Track").setRepresentedObject(7);
    item("Next Track").performAction();
    EXPECT_TRUE(target.calls.empty());
}

TEST_F(StatusMenuTest, KeyEquivalentsOfTheMainMenuCallTheSameOperations) {
    struct Case {
        const char* key;
        std::vector<std::string> calls;
    };
    // The keys are those of the item table, and updateMenu has not run, so "h" still belongs to
    // the item built as "Hide Capsule".
    for (const Case& c :
         {Case{"h", {"hidePanel"}}, Case{",", {"setExpanded false", "openSettings"}}, Case{"q", {"quit"}}}) {
        target.calls.clear();
        EXPECT_TRUE(mainMenu().pressKeyEquivalent(c.key)) << c.key;
        EXPECT_EQ(target.calls, c.calls) << c.key;
    }
}

// Does without the fixture because the menu has to be destroyed while the bar and the target live
// on.
TEST(StatusMenuLifetime, RemovedOnceAndSilentAfterItIsGone) {
    platform::FakeStatusBar bar;
    RecordingStatusMenuTarget target;
    {
        StatusMenu menu(bar, target);
        menu.updateMenu();  // nothing built yet: nothing happens
        EXPECT_TRUE(bar.items.empty());
        menu.buildMenu();
        menu.buildMenu();  // once only
        ASSERT_EQ(bar.items.size(), 1u);
        EXPECT_EQ(bar.menus.size(), 2u);
        menu.remove();
        EXPECT_TRUE(bar.items[0]->removed);
    }
    // The status bar still holds the main menu: its items do nothing now.
    ASSERT_TRUE(bar.mainMenu);
    // With a living menu "q" records "quit", as the test above shows. An empty list here means the
    // action no longer reaches the target once its StatusMenu is destroyed.
    static_cast<FakeMenu&>(*bar.mainMenu).pressKeyEquivalent("q");
    EXPECT_TRUE(target.calls.empty());
}

}  // namespace
}  // namespace velmora::testing

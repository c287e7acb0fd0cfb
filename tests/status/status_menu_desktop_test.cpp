// The status menu on the real status item, read and clicked over the session
// bus as a panel would, and its key equivalents in a window of ours.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <vector>

#include "Velmora/app/status_menu.h"
#include "Velmora/platform/linux/status/appindicator_status_bar.h"
#include "tests/status/status_watcher_stub.h"
#include "tests/support/gtk_test.h"
#include "tests/support/recording_status_menu_target.h"

namespace velmora::testing {
namespace {

using Node = StatusWatcherStub::MenuNode;

// Puts a StatusMenu on a real status bar with a target that records the calls it gets. SetUp()
// finds the item on the bus and keeps its properties, so the tests can read the menu and click it
// by path.
class StatusMenuDesktopTest : public GtkTest {
protected:
    // One panel for the whole suite, as on a desktop: each test's item
    // registers with it under an id of its own.
    static void SetUpTestSuite() {
        GtkTest::SetUpTestSuite();
        // The watcher outlives any single test, so it cannot borrow a fixture's loop. Being
        // static, this one needs no capture and stays valid as long as the watcher.
        static platform::GLibMainThread loop;
        watcher = new StatusWatcherStub(
            [](const std::function<bool()>& done, double seconds) { return loop.runUntil(done, seconds); });
    }

    static void TearDownTestSuite() {
        delete watcher;
        watcher = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(watcher->ready()) << watcher->failure;
        // Next is switched off so that one transport entry must come out disabled while Previous
        // stays enabled.
        target.music = {{"capabilities", {{"previous", true}, {"playpause", true}, {"next", false}}}};
        // Looks up menu only when called, so it may be set before the menu exists, provided that
        // the target reports nothing until the next line has run.
        target.changed = [this] { menu->updateMenu(); };
        menu = std::make_unique<StatusMenu>(bar, target);
        menu->buildMenu();
        // The panel is shared, so its list may hold items of other tests; this one is picked by
        // path. The first fixture gets "/org/ayatana/NotificationItem/velmora_menu_1".
        const std::string path = "/org/ayatana/NotificationItem/" + id;
        ASSERT_TRUE(waitFor([&] {
            for (const auto& registered : watcher->items()) {
                if (registered.objectPath == path) {
                    item = registered;
                    return true;
                }
            }
            return false;
        })) << path;
        std::map<std::string, GVariant*> properties;
        ASSERT_TRUE(waitFor([&] {
            properties = watcher->itemProperties(item);
            return properties.count("Title") && properties.count("Menu");
        })) << watcher->lastError;
        title = g_variant_get_string(properties["Title"], nullptr);
        icon = g_variant_get_string(properties["IconName"], nullptr);
        menuPath = g_variant_get_string(properties["Menu"], nullptr);
    }

    void TearDown() override {
        // The menu goes while bar and target still exist; then the loop turns for a while, so that
        // the removal is dealt with before the next test registers.
        menu.reset();
        settle(0.3);
    }

    Node readMenu(const std::function<bool(const Node&)>& ready) {
        std::optional<Node> layout;
        waitFor([&] {
            layout = watcher->menuLayout(item, menuPath);
            // The count is checked before ready is called, so the predicates may index entries 0
            // to 14 freely. As a time-out returns the last layout read or an empty node, the tests
            // still have to check what they get.
            if (layout && layout->children.size() == 15 && ready(*layout)) return true;
            settle(0.05);
            return false;
        });
        return layout.value_or(Node{});
    }

    static inline int made = 0;
    static inline StatusWatcherStub* watcher = nullptr;  // lives for the suite, like a panel
    // The counter rises with each fixture, which keeps the ids distinct on the shared panel. id
    // must stay declared before bar, which is constructed from it.
    std::string id = "velmora_menu_" + std::to_string(++made);
    platform::AppIndicatorStatusBar bar{VELMORA_ICON_DIR, id};
    RecordingStatusMenuTarget target;
    std::unique_ptr<StatusMenu> menu;
    StatusWatcherStub::Item item;
    std::string title, icon, menuPath;
};

TEST_F(StatusMenuDesktopTest, PanelsReadTheFifteenEntriesWithTheirState) {
    EXPECT_EQ(title, "Velmora — Music controls");
    EXPECT_EQ(icon, "velmora-waveform");
    const Node layout = readMenu([](const Node&) { return true; });
    ASSERT_EQ(layout.children.size(), 15u);
    std::vector<std::string> labels;
    // Twelve items and three separators make the fifteen; separators go into the list as "-" so
    // that one comparison covers order and grouping.
    int separators = 0;
    for (const auto& entry : layout.children) {
        if (entry.text("type") == "separator") {
            ++separators;
            labels.push_back("-");
        } else {
            labels.push_back(entry.text("label"));
        }
    }
    EXPECT_EQ(separators, 3);
    EXPECT_EQ(labels, (std::vector<std::string>{
                          "Hide Capsule", "Expand / Collapse", "Reset Capsule Position", "Settings…", "-",
                          "Check Music Access…", "Start Music Capture", "Stop Capture", "Pause visual", "-",
                          "Previous Track", "Play / Pause Music", "Next Track", "-", "Quit Velmora"}));
    const auto& e = layout.children;
    // Indices count the separators: with one at 4, Check Music Access is 5 and Start is 6.
    EXPECT_TRUE(e[6].flag("enabled", true));    // Start
    EXPECT_FALSE(e[7].flag("enabled", true));   // Stop
    EXPECT_TRUE(e[10].flag("enabled", true));   // Previous
    EXPECT_FALSE(e[12].flag("enabled", true));  // Next, not offered
    EXPECT_EQ(e[8].text("toggle-type"), "checkmark");
    EXPECT_EQ(e[8].number("toggle-state", 0), 0);
    EXPECT_EQ(e[0].shortcut(), "Control+h");
    EXPECT_EQ(e[3].shortcut(), "Control+comma");
    EXPECT_EQ(e[14].shortcut(), "Control+q");
}

TEST_F(StatusMenuDesktopTest, HideCapsuleClickedHidesAndTheItemThenOffersToShow) {
    Node layout = readMenu([](const Node&) { return true; });
    ASSERT_TRUE(watcher->click(item, menuPath, layout.children[0].id)) << watcher->lastError;
    ASSERT_TRUE(waitFor([&] { return !target.calls.empty(); }));
    EXPECT_EQ(target.calls, (std::vector<std::string>{"hidePanel"}));
    // The test does not call updateMenu() itself, so the new label has to come out of the click.
    layout = readMenu([](const Node& root) { return root.children[0].text("label") == "Show Capsule"; });
    EXPECT_EQ(layout.children[0].text("label"), "Show Capsule");
}

TEST_F(StatusMenuDesktopTest, PauseVisualClickedTogglesOnceThoughUpdatingTheCheckMarkActivatesTheItem) {
    Node layout = readMenu([](const Node&) { return true; });
    ASSERT_TRUE(watcher->click(item, menuPath, layout.children[8].id)) << watcher->lastError;
    ASSERT_TRUE(waitFor([&] { return !target.calls.empty(); }));
    // The wait above ends at the first call. Turning the loop a little longer gives a second,
    // unwanted call time to arrive before the list is compared.
    settle(0.3);
    // The update that sets the check mark must not choose the item again
    // (which would pause and at once un-pause).
    EXPECT_EQ(target.calls, (std::vector<std::string>{"toggleVisualPause"}));
    EXPECT_TRUE(target.paused);
    layout = readMenu([](const Node& root) { return root.children[8].number("toggle-state", 0) == 1; });
    EXPECT_EQ(layout.children[8].number("toggle-state", 0), 1);

    // A shell change that clears the mark runs nothing either.
    target.calls.clear();
    // Set on the target directly, which reports nothing, so updateMenu() has to be called by hand.
    target.paused = false;
    menu->updateMenu();
    layout = readMenu([](const Node& root) { return root.children[8].number("toggle-state", 0) == 0; });
    EXPECT_EQ(layout.children[8].number("toggle-state", 0), 0);
    EXPECT_TRUE(target.calls.empty());
}

TEST_F(StatusMenuDesktopTest, CtrlKeysInOurWindowsCallTheMenuOperations) {
    // A window made after the menu carries its accelerators once realised;
    // an alert does not.
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_realize(window);
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "x");
    gtk_widget_realize(dialog);
    target.calls.clear();
    // Had the dialog received the accelerators, Ctrl+Q would leave a "quit" in the list.
    gtk_accel_groups_activate(G_OBJECT(dialog), GDK_KEY_q, GDK_CONTROL_MASK);
    EXPECT_TRUE(target.calls.empty());
    gtk_widget_destroy(dialog);
    struct Key {
        guint keyval;
        const char* call;
    };
    // The rows depend on their order: the first Ctrl+H hides the capsule, so the second must show
    // it again.
    for (const Key k : {Key{GDK_KEY_h, "hidePanel"}, Key{GDK_KEY_h, "showPanel"},
                        Key{GDK_KEY_comma, "setExpanded false"}, Key{GDK_KEY_q, "quit"}}) {
        target.calls.clear();
        gtk_accel_groups_activate(G_OBJECT(window), k.keyval, GDK_CONTROL_MASK);
        ASSERT_FALSE(target.calls.empty()) << k.call;
        // Only the first call is compared, so a key may lead to further calls, but this one has to
        // come first.
        EXPECT_EQ(target.calls.front(), k.call);
    }
    gtk_widget_destroy(window);
}

}  // namespace
}  // namespace velmora::testing

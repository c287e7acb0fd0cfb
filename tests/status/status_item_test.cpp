// The status item as a panel sees it over the session bus, its menu's
// accelerators in our windows, and the modal alert.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Velmora/platform/linux/status/gtk_alert_dialogs.h"
#include "Velmora/platform/linux/status/appindicator_status_bar.h"
#include "tests/status/status_watcher_stub.h"
#include "tests/support/gtk_test.h"

namespace velmora::testing {
namespace {

using platform::ControlState;
using platform::MenuItem;
using platform::MenuItemSpec;

// Given as both image description and tooltip, and expected back as the item's Title and
// IconAccessibleDesc.
constexpr const char* kDescription = "Velmora — Music controls";

// Plays both ends of the status item: the tests build it through the platform classes, and the
// watcher reads and clicks it as a panel. Menu actions append to chosen, so an empty list proves
// that nothing ran.
class StatusItemTest : public GtkTest {
protected:
    void SetUp() override {
        // The watcher waits for bus replies by turning this test's main loop, so it is handed a
        // function that runs the loop until done or until the scaled time is up.
        watcher =
            std::make_unique<StatusWatcherStub>([this](const std::function<bool()>& done, double seconds) {
                return main->runUntil(done, waits::scaled(seconds));
            });
        ASSERT_TRUE(watcher->ready()) << watcher->failure;
    }

    void TearDown() override {
        // A released indicator lets go of its menu on later turns of the loop.
        settle(0.3);
        // The watcher goes last, so the panel's end is still there while the indicator is being
        // released.
        watcher.reset();
    }

    // The fifteen-item status menu's shape, shortened: every kind of item.
    std::shared_ptr<platform::Menu> buildMenu(platform::StatusBar& bar) {
        // Entries are numbered with the separators included: Hide 0, Settings 1, separator 2,
        // Pause 3, Next 4, separator 5, Quit 6. The tests use these indices both in itemAt() and
        // in the layout read back.
        auto menu = bar.makeMenu();
        // Title and tag are read when the action runs, so Pause Visual with tag 5 is noted as
        // "Pause Visual/5". The lambda holds this, so the menu must not run actions after the
        // fixture is gone.
        auto record = [this](MenuItem& item) {
            chosen.push_back(item.title() + "/" + std::to_string(item.tag()));
        };
        menu->addItem({"Hide Capsule", record, "h", 1, nullptr});
        menu->addItem({"Settings…", record, ",", 0, nullptr});
        menu->addSeparator();
        menu->addItem({"Pause Visual", record, "", 5, nullptr, true});
        menu->addItem({"Next Track", record, "", 6, "next"});
        menu->addSeparator();
        menu->addItem({"Quit Velmora", record, "q", 0, nullptr});
        return menu;
    }

    // The menu as the panel reads it, once it has `entries` entries that satisfy `ready`.
    StatusWatcherStub::MenuNode readMenu(
        const StatusWatcherStub::Item& item, const std::string& path,
        const std::function<bool(const StatusWatcherStub::MenuNode&)>& ready) {
        // The result of waitFor is dropped on purpose of the return value: on a time-out the
        // caller gets the last layout read, even one that ready turned down, or an empty node if
        // none was read. Check the number of children before indexing.
        std::optional<StatusWatcherStub::MenuNode> layout;
        waitFor([&] {
            layout = watcher->menuLayout(item, path);
            if (layout && ready(*layout)) return true;
            settle(0.05);
            return false;
        });
        return layout.value_or(StatusWatcherStub::MenuNode{});
    }

    std::unique_ptr<StatusWatcherStub> watcher;
    std::vector<std::string> chosen;
};

TEST_F(StatusItemTest, RegistersAndItsMenuReadsBackOverTheBus) {
    platform::AppIndicatorStatusBar bar(VELMORA_ICON_DIR);
    auto status = bar.makeStatusItem();
    status->setImage("waveform", kDescription);
    status->setToolTip(kDescription);
    auto menu = buildMenu(bar);
    status->setMenu(menu);
    // Disabled before the panel has read anything, so the first layout must already carry the
    // state.
    menu->itemAt(4).setEnabled(false);

    ASSERT_TRUE(waitFor([&] { return !watcher->items().empty(); }));
    const auto item = watcher->items().front();
    std::map<std::string, GVariant*> properties;
    ASSERT_TRUE(waitFor([&] {
        // An item can be listed before its properties can be read, so the read is repeated until
        // both keys are there. Indexing the map with a missing key would insert a null pointer.
        properties = watcher->itemProperties(item);
        return properties.count("Title") && properties.count("Menu");
    })) << watcher->lastError;
    EXPECT_STREQ(g_variant_get_string(properties["Title"], nullptr), kDescription);
    EXPECT_STREQ(g_variant_get_string(properties["IconAccessibleDesc"], nullptr), kDescription);
    EXPECT_STREQ(g_variant_get_string(properties["Status"], nullptr), "Active");
    const std::string icon = g_variant_get_string(properties["IconName"], nullptr);
    const std::string themePath = g_variant_get_string(properties["IconThemePath"], nullptr);
    // The icon travels as a name and a directory, not as pixels; joined with ".svg" they must lead
    // to a file on disk, or a panel would have nothing to draw.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(themePath) / (icon + ".svg")))
        << themePath << " " << icon;
    const std::string menuPath = g_variant_get_string(properties["Menu"], nullptr);

    // Five items and two separators make seven entries.
    auto layout = readMenu(item, menuPath, [](const auto& root) { return root.children.size() == 7; });
    ASSERT_EQ(layout.children.size(), 7u);
    const auto& entries = layout.children;
    EXPECT_EQ(entries[0].text("label"), "Hide Capsule");
    EXPECT_EQ(entries[0].shortcut(), "Control+h");
    EXPECT_EQ(entries[1].text("label"), "Settings…");
    // The comma comes back under its key name, not as the character given in buildMenu().
    EXPECT_EQ(entries[1].shortcut(), "Control+comma");
    EXPECT_EQ(entries[2].text("type"), "separator");
    EXPECT_EQ(entries[3].text("label"), "Pause Visual");
    EXPECT_EQ(entries[3].text("toggle-type"), "checkmark");
    EXPECT_EQ(entries[3].number("toggle-state", 0), 0);
    EXPECT_EQ(entries[4].text("label"), "Next Track");
    EXPECT_FALSE(entries[4].flag("enabled", true));
    EXPECT_TRUE(entries[0].flag("enabled", true));
    EXPECT_EQ(entries[4].text("toggle-type"), "");
    EXPECT_EQ(entries[6].text("label"), "Quit Velmora");

    // What the menu update does: a new title, a check mark, an item enabled.
    menu->itemAt(0).setTitle("Show Capsule");
    menu->itemAt(3).setState(ControlState::on);
    menu->itemAt(4).setEnabled(true);
    // A read may catch the menu between updates, so the wait asks for all three changes in one
    // layout.
    layout = readMenu(item, menuPath, [](const auto& root) {
        return root.children.size() == 7 && root.children[0].text("label") == "Show Capsule" &&
               root.children[3].number("toggle-state", 0) == 1 && root.children[4].flag("enabled", true);
    });
    EXPECT_EQ(layout.children[0].text("label"), "Show Capsule");
    EXPECT_EQ(layout.children[3].number("toggle-state", 0), 1);
    EXPECT_TRUE(layout.children[4].flag("enabled", true));
    // In GTK, changing a check item's state emits the same activate signal as a click, so an
    // update could run the action by mistake.
    EXPECT_TRUE(chosen.empty()) << "setting a check mark or a title ran an action";

    // The panel reports a click: the action runs with its item, and the
    // check mark stays what the application last set.
    ASSERT_TRUE(watcher->click(item, menuPath, layout.children[3].id)) << watcher->lastError;
    ASSERT_TRUE(waitFor([&] { return !chosen.empty(); }));
    EXPECT_EQ(chosen, (std::vector<std::string>{"Pause Visual/5"}));
    // A GTK check item flips itself when clicked, which would turn 1 into 0 here. The recording
    // action sets no state, so the mark has to be still on, in the menu and on the bus.
    EXPECT_EQ(menu->itemAt(3).state(), ControlState::on);
    layout = readMenu(item, menuPath, [](const auto& root) { return root.children.size() == 7; });
    EXPECT_EQ(layout.children[3].number("toggle-state", 0), 1);
    EXPECT_EQ(menu->itemAt(4).representedObject(), "next");

    // Removed at shutdown: the item is gone from the bus.
    status->removeFromStatusBar();
    // Asking twice is part of the test: the second removal must do no harm.
    status->removeFromStatusBar();
    EXPECT_TRUE(waitFor([&] { return watcher->itemProperties(item).empty(); }));
}

TEST_F(StatusItemTest, MainMenuKeyEquivalentsWorkInOurWindowsWithCtrl) {
    platform::AppIndicatorStatusBar bar(VELMORA_ICON_DIR);
    // A menu that is not the main menu keeps its equivalents to itself.
    auto statusMenu = buildMenu(bar);
    // Both menus have the same keys and write to the same list; setMainMenu() decides whose keys
    // count.
    auto mainMenu = buildMenu(bar);
    bar.setMainMenu(mainMenu);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // The window is never shown. gtk_accel_groups_activate() looks up the groups attached to the
    // object, so no focus or real key press is needed.
    gtk_window_add_accel_group(GTK_WINDOW(window), platform::AppIndicatorStatusBar::mainMenuAccelerators());
    struct Key {
        guint keyval;
        GdkModifierType modifiers;
        const char* chosen;  // nullptr: nothing
    };
    const Key keys[] = {
        {GDK_KEY_h, GDK_CONTROL_MASK, "Hide Capsule/1"},
        {GDK_KEY_comma, GDK_CONTROL_MASK, "Settings…/0"},
        {GDK_KEY_q, GDK_CONTROL_MASK, "Quit Velmora/0"},
        {GDK_KEY_h, GdkModifierType(0), nullptr},  // Command is Ctrl, and only Ctrl
        {GDK_KEY_h, GDK_MOD1_MASK, nullptr},
        {GDK_KEY_n, GDK_CONTROL_MASK, nullptr},  // no such equivalent
    };
    for (const auto& key : keys) {
        // Cleared for each row, so that a key is judged only by what it ran itself.
        chosen.clear();
        gtk_accel_groups_activate(G_OBJECT(window), key.keyval, key.modifiers);
        if (key.chosen) {
            EXPECT_EQ(chosen, (std::vector<std::string>{key.chosen})) << key.keyval;
        } else {
            EXPECT_TRUE(chosen.empty()) << key.keyval;
        }
    }
    // A disabled item's equivalent does nothing.
    mainMenu->itemAt(0).setEnabled(false);
    chosen.clear();
    // The same item in statusMenu is still enabled, so an empty list also shows that its Ctrl+H is
    // not listening.
    gtk_accel_groups_activate(G_OBJECT(window), GDK_KEY_h, GDK_CONTROL_MASK);
    EXPECT_TRUE(chosen.empty());
    gtk_widget_destroy(window);
}

TEST_F(StatusItemTest, AnAlertRunsModallyWhileTimersKeepFiring) {
    int ticks = 0;
    // Here and below, -1 means not yet; the watch timer uses both values as its state.
    int ticksWhenShown = -1;
    int ticksWhenDismissed = -1;
    const platform::TimerId timer = main->every(1.0 / 60, [&] { ++ticks; });
    // Half a second after the alert is up, the user presses Return on it.
    const platform::TimerId watch = main->every(0.05, [&] {
        // Once Return has been sent, later turns do nothing, so the key is not pressed twice.
        if (ticksWhenDismissed >= 0) return;
        // The caller owns the list but not the windows in it: g_list_delete_link() frees the
        // current link and returns the next.
        for (GList* l = gtk_window_list_toplevels(); l; l = g_list_delete_link(l, l)) {
            if (!GTK_IS_MESSAGE_DIALOG(l->data) || !gtk_widget_get_mapped(GTK_WIDGET(l->data))) continue;
            if (ticksWhenShown < 0) ticksWhenShown = ticks;
            // At 60 ticks a second, 30 ticks are about half a second. An alert first seen at tick
            // 12 is left alone until tick 42.
            if (ticks - ticksWhenShown < 30) continue;
            int x = 0, y = 0;
            // The origin is in root window coordinates, as xdotool expects. An alert at 100, 50
            // gives "mousemove 120 70", a point inside it.
            gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(l->data)), &x, &y);
            const std::string command =
                "xdotool mousemove " + std::to_string(x + 20) + " " + std::to_string(y + 20) + " key Return";
            // Noted before the command starts. The command runs asynchronously, because the loop
            // must keep turning for the alert to receive the key.
            ticksWhenDismissed = ticks;
            g_spawn_command_line_async(command.c_str(), nullptr);
        }
    });
    // A stalled loop would never reach the thirty ticks, and the alert would stay.
    main->after(patience, [] {
        for (GList* l = gtk_window_list_toplevels(); l; l = g_list_delete_link(l, l)) {
            // Ends a modal run that would otherwise hang the test. If the thirty ticks were never
            // reached, ticksWhenDismissed is still -1 and the assertion below fails.
            if (GTK_IS_MESSAGE_DIALOG(l->data))
                gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_DELETE_EVENT);
        }
    });
    platform::AlertDialogs alerts;
    // Blocks until the alert is answered, so the timers have to be set up beforehand; they fire
    // from inside this call.
    const int answer = alerts.runModal(
        {"Velmora Could Not Load",
         "Local resources are unavailable. Quit and reopen the app. If the problem continues, copy "
         "the complete .app bundle again.",
         {"Quit"}});
    // Both callbacks refer to locals of this test, so they must be cancelled before it returns.
    main->cancel(timer);
    main->cancel(watch);
    ASSERT_GE(ticksWhenShown, 0) << "the alert never showed";
    ASSERT_GE(ticksWhenDismissed, ticksWhenShown + 30);
    EXPECT_EQ(answer, 0) << "dismissed by Return, on the default button";
}

}  // namespace
}  // namespace velmora::testing

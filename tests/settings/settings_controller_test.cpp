#include "Velmora/settings/settings_controller.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>

#include "tests/support/defaults_values.h"
#include "tests/support/fake_screens.h"
#include "tests/support/fake_workspace.h"
#include "tests/support/memory_defaults.h"
#include "tests/support/recording_settings_toolkit.h"

namespace velmora::platform {
// Readable failures.
void PrintTo(const PopUpItem& item, std::ostream* out) {
    *out << "{\"" << item.title << "\", " << item.tag << "}";
}
}  // namespace velmora::platform

namespace velmora {
namespace {

using platform::ControlKind;
using platform::DefaultsValue;
using platform::MemoryDefaults;
using platform::PopUp;
using platform::PopUpItem;
using platform::RecordingSettingsToolkit;

using platform::stored::boolean;
using platform::stored::integer;
using platform::stored::real;
using platform::stored::text;

// The connector is set apart from the name because the display menu falls back on it for nameless
// screens and uses it to tell equal names apart.
platform::Screen screen(std::int64_t number, std::string name, std::string connector) {
    platform::Screen s = platform::FakeScreens::standard(number, name);
    s.connector = std::move(connector);
    return s;
}

std::string selectedTitle(const PopUp& popUp) {
    // An empty selection is a legal state, for instance when the stored screen is unplugged, so it
    // gets a readable word of its own.
    auto index = popUp.selectedIndex();
    return index ? popUp.item(*index).title : "<none>";
}

std::vector<PopUpItem> items(const PopUp& popUp) {
    std::vector<PopUpItem> out;
    for (std::size_t i = 0; i < popUp.itemCount(); ++i) out.push_back(popUp.item(i));
    return out;
}

// Everything one test needs, built afresh for each. Construction and make() are separate steps so
// that a test can fill the store or plug in screens before the controller reads them.
struct Fixture {
    std::shared_ptr<MemoryDefaults> store = std::make_shared<MemoryDefaults>();
    std::shared_ptr<AppPreferences> preferences = std::make_shared<AppPreferences>(store);
    RecordingSettingsToolkit toolkit;
    std::shared_ptr<platform::FakeScreens> screens =
        std::make_shared<platform::FakeScreens>(std::vector<platform::Screen>{});
    std::shared_ptr<platform::FakeWorkspace> workspace = std::make_shared<platform::FakeWorkspace>();
    int changes = 0;
    int connects = 0;
    // Declared last and so destroyed first, while the toolkit and the other members it was given
    // still exist.
    std::unique_ptr<SettingsController> controller;

    Fixture& make() {
        controller = std::make_unique<SettingsController>(preferences, toolkit, screens, workspace);
        // The callbacks hold `this`, so the fixture must stay where it is once make() has run. A
        // test may replace `changed`, but then `changes` no longer counts.
        controller->changed = [this] { ++changes; };
        controller->connectMusic = [this] { ++connects; };
        return *this;
    }

    SettingsController& c() { return *controller; }
    // Valid only after make(), which creates the window; before that the list is empty.
    RecordingSettingsToolkit::Window& window() { return *toolkit.windows.back(); }
    // In tag order: sensitivity, intensity, roughness, lighting, opacity. Tests compare all five
    // at once, so an unexpected change in a neighbour shows up too.
    std::vector<std::string> readouts() {
        std::vector<std::string> out;
        for (std::size_t tag = 0; tag < SettingsController::kSliderCount; ++tag)
            out.push_back(c().value(tag).text());
        return out;
    }
    platform::Button& button(const std::string& title) {
        auto* view = platform::findTitled(window(), ControlKind::button, title);
        // Throwing makes a missing button fail the test with its title, where returning a
        // reference would need an object to refer to.
        if (!view) throw std::runtime_error("no button " + title);
        return static_cast<platform::Button&>(*view);
    }
};

TEST(SettingsController, EmptyStoreShowsTheDefaults) {
    Fixture f;
    f.make();
    EXPECT_EQ(selectedTitle(f.c().shapePopup()), "Fluid");
    EXPECT_EQ(selectedTitle(f.c().qualityPopup()), "Full detail");
    EXPECT_EQ(selectedTitle(f.c().displayPopup()), "Main display");
    EXPECT_EQ(f.readouts(), (std::vector<std::string>{"2.0×", "85%", "0.060", "1.000", "10%"}));
    EXPECT_DOUBLE_EQ(f.c().slider(0).value(), 2.0);
    EXPECT_DOUBLE_EQ(f.c().slider(4).value(), 0.1);
    EXPECT_FALSE(f.c().base().isOn());
    EXPECT_FALSE(f.c().paused().isOn());
    EXPECT_FALSE(f.c().automatic().isOn());
    EXPECT_FALSE(f.window().isVisible());
    EXPECT_TRUE(f.window().events.empty());
    // Defaults are shown but never written, so the store stays empty until the user changes
    // something.
    EXPECT_EQ(f.store->writes, 0);
}

TEST(SettingsController, BuildsTheWindowAsLaidOut) {
    Fixture f;
    f.make();
    auto& window = f.window();
    EXPECT_EQ(window.spec().title, "Velmora — Settings");
    EXPECT_EQ(window.spec().minimumContentHeight, 240);

    auto scroll = window.content();
    ASSERT_TRUE(scroll);
    auto stack = scroll->document();
    ASSERT_TRUE(stack);
    EXPECT_EQ(stack->spec().spacing, 14);
    EXPECT_EQ(stack->spec().alignment, platform::StackSpec::Alignment::leading);
    // The document is as tall as the controls, and the window opens that
    // tall: nothing is left below the first view of it.
    EXPECT_DOUBLE_EQ(scroll->documentHeight(), stack->fittingHeight() + 44);
    EXPECT_EQ(window.contentSize(), (platform::Size{500, stack->fittingHeight() + 44}));

    // Nine rows of a 142-point label and a 252-point control, 12 apart.
    std::vector<std::string> rowTitles;
    // at() throws if there are fewer views than rows expected, so a missing row fails the test and
    // does not read past the end.
    for (std::size_t i = 0; i < 9; ++i) {
        auto& row = static_cast<platform::Stack&>(*stack->views().at(i));
        ASSERT_EQ(row.kind(), ControlKind::stack);
        EXPECT_EQ(row.spec().spacing, 12);
        auto& label = static_cast<platform::Label&>(*row.views().at(0));
        rowTitles.push_back(label.text());
        EXPECT_EQ(label.fixedWidth(), 142);
        EXPECT_EQ(row.views().at(1)->fixedWidth(), 252);
    }
    EXPECT_EQ(rowTitles,
              (std::vector<std::string>{"Sculpture", "Rendering quality", "Display", "Audio sensitivity",
                                        "Intensity", "Surface roughness", "Material lighting",
                                        "Capsule opacity", "Player"}));

    // Each slider sits 8 apart from its 46-point read-out in tabular digits.
    auto& sliderRow =
        static_cast<platform::Stack&>(*static_cast<platform::Stack&>(*stack->views().at(3)).views()[1]);
    EXPECT_EQ(sliderRow.spec().spacing, 8);
    EXPECT_EQ(sliderRow.views().at(1)->fixedWidth(), 46);
    EXPECT_TRUE(f.c().value(0).style().tabularDigits);
    EXPECT_EQ(f.c().value(0).style().fontSize, 12);

    struct Range {
        double minimum, maximum;
    };
    const Range ranges[] = {{0.25, 8}, {0, 1}, {0.02, 0.25}, {0.25, 2}, {0, 1}};
    for (std::size_t tag = 0; tag < 5; ++tag) {
        const auto& spec = f.c().slider(tag).spec();
        EXPECT_EQ(spec.tag, static_cast<std::int64_t>(tag));
        EXPECT_EQ(spec.minimum, ranges[tag].minimum);
        EXPECT_EQ(spec.maximum, ranges[tag].maximum);
        EXPECT_TRUE(spec.continuous);
        // The sliders fill rows 3 to 7, so tag 0 is labelled "Audio sensitivity" and tag 4
        // "Capsule opacity". A screen reader thus hears the same words the row shows.
        EXPECT_EQ(spec.accessibilityLabel, rowTitles[3 + tag]);
        // Compares addresses: looking a slider up by tag must give the very object the controller
        // uses.
        EXPECT_EQ(window.findSlider(static_cast<std::int64_t>(tag)), &f.c().slider(tag));
    }

    // The tags are the numbers stored for the shapes, not positions in the menu. There is no 3, so
    // "Black Hole" is the fourth item but carries 4.
    EXPECT_EQ(items(f.c().shapePopup()),
              (std::vector<PopUpItem>{
                  {"Fluid", 0}, {"Fusion", 1}, {"Fold", 2}, {"Black Hole", 4}, {"Möbius Strip", 5}}));
    EXPECT_EQ(items(f.c().qualityPopup()), (std::vector<PopUpItem>{{"Full detail", 0}, {"Compact", 1}}));

    std::vector<std::string> boxes;
    for (auto* box : {&f.c().base(), &f.c().paused(), &f.c().automatic()}) boxes.push_back(box->title());
    EXPECT_EQ(boxes, (std::vector<std::string>{"Idle motion", "Pause visual", "Listen when Velmora starts"}));
    EXPECT_EQ(f.c().automatic().tag(), 2);

    for (const char* title :
         {"Reset Roughness and Lighting", "Sound Settings…", "Connect Music", "Accessibility…"}) {
        EXPECT_NO_THROW(f.button(title)) << title;
    }
    // Found by its complete text, so any change of wording gives null here.
    auto* explanation =
        platform::findTitled(window, ControlKind::label,
                             "Opacity applies only to the collapsed capsule. Music's controls and track "
                             "information come through the accessibility bus; Accessibility… opens the "
                             "desktop's accessibility settings, where High Contrast keeps the background "
                             "opaque. Velmora hears only the player, through PulseAudio or PipeWire (Sound "
                             "Settings…), and takes Music's artwork from its window.");
    ASSERT_NE(explanation, nullptr);
    auto style = static_cast<platform::Label*>(explanation)->style();
    EXPECT_TRUE(style.secondary);
    EXPECT_EQ(style.wrappingWidth, 420);
}

TEST(SettingsController, RefreshAndOpenOnlyRead) {
    Fixture f;
    // Written straight into the map, which bypasses the write counter. Shape 2 makes light.2 the
    // lighting that counts, and the opacity of 5 lies outside its range on purpose.
    f.store->values = {{"shape", integer(2)},         {"quality", text("compact")},
                       {"sensitivity", real(3.5)},    {"light.2", real(1.75)},
                       {"baseMotion", boolean(true)}, {"autoCapture", boolean(true)},
                       {"capsuleOpacity", real(5)}};
    f.make();
    auto before = f.store->values;
    f.c().refresh();
    f.c().open();
    f.c().refresh();
    EXPECT_EQ(f.store->values, before);
    EXPECT_EQ(f.store->writes, 0);
    EXPECT_EQ(f.store->removals, 0);
    EXPECT_EQ(f.changes, 0);
    // The refreshes before and after leave no trace here; these three events come from the one
    // call to open().
    EXPECT_EQ(f.window().events, (std::vector<std::string>{"centre", "show", "present"}));
    EXPECT_TRUE(f.window().isKey());

    EXPECT_EQ(selectedTitle(f.c().shapePopup()), "Fold");
    EXPECT_EQ(selectedTitle(f.c().qualityPopup()), "Compact");
    // The opacity of 5 is limited to 1 when read and shown as 100%, while the comparison above
    // proves the store still holds 5. Intensity and roughness.2 are not stored, so they show their
    // defaults.
    EXPECT_EQ(f.readouts(), (std::vector<std::string>{"3.5×", "85%", "0.060", "1.750", "100%"}));
    EXPECT_TRUE(f.c().base().isOn());
    EXPECT_FALSE(f.c().paused().isOn());
    EXPECT_TRUE(f.c().automatic().isOn());
}

TEST(SettingsController, OpenShowsValuesChangedWhileClosed) {
    Fixture f;
    f.make();
    f.c().open();
    f.c().window().close();
    // A preference set from elsewhere does not reach the controls by itself; the box stays off
    // until the next open().
    f.preferences->set("visualPaused", true);
    f.preferences->set("intensity", 0.5);
    EXPECT_FALSE(f.c().paused().isOn());
    f.c().open();
    EXPECT_TRUE(f.c().paused().isOn());
    EXPECT_EQ(f.c().value(1).text(), "50%");
    // Closing keeps the window, and opening again reuses it.
    EXPECT_EQ(f.toolkit.windows.size(), 1u);
}

// One user action each: what lands in the store and how often the shell hears.
TEST(SettingsController, Actions) {
    // `stored` is the entire content expected in the store, not just the key of interest, so a
    // stray write to another key fails the case.
    struct Case {
        const char* name;
        std::function<void(Fixture&)> act;
        std::map<std::string, DefaultsValue> stored;
        int changes;
    };
    // Roughness and lighting are stored per sculpture, and an empty store means sculpture 0, hence
    // the ".0" keys. The reset counts as a change even when there was nothing to remove. The
    // buttons that connect or open other settings change nothing and count none.
    const Case cases[] = {
        {"shape", [](Fixture& f) { select(f.c().shapePopup(), "Fusion"); }, {{"shape", integer(1)}}, 1},
        {"quality",
         [](Fixture& f) { select(f.c().qualityPopup(), "Compact"); },
         {{"quality", text("compact")}},
         1},
        {"quality back",
         [](Fixture& f) {
             select(f.c().qualityPopup(), "Compact");
             // Going back to the default stores "detail" explicitly; the key is not removed.
             select(f.c().qualityPopup(), "Full detail");
         },
         {{"quality", text("detail")}},
         2},
        {"display",
         [](Fixture& f) {
             f.screens->setScreens({screen(77, "Studio", "DP-1")});
             // Screens plugged in after make() enter the menu only on a refresh, and selecting
             // "Studio" before it would find no such item.
             f.c().refresh();
             select(f.c().displayPopup(), "Studio");
         },
         {{"displayID", integer(77)}},
         1},
        {"sensitivity",
         [](Fixture& f) {
             // Each position sends an action of its own, so two positions mean two changes, and
             // the last value stays in the store.
             drag(f.c().slider(0), {1.0, 4.25});
         },
         {{"sensitivity", real(4.25)}},
         2},
        {"intensity", [](Fixture& f) { drag(f.c().slider(1), {0.4}); }, {{"intensity", real(0.4)}}, 1},
        {"roughness", [](Fixture& f) { drag(f.c().slider(2), {0.2}); }, {{"roughness.0", real(0.2)}}, 1},
        {"light", [](Fixture& f) { drag(f.c().slider(3), {1.5}); }, {{"light.0", real(1.5)}}, 1},
        {"opacity", [](Fixture& f) { drag(f.c().slider(4), {0.65}); }, {{"capsuleOpacity", real(0.65)}}, 1},
        {"player",
         [](Fixture& f) { select(f.c().sourcePopup(), "Music"); },
         {{"musicSource", text("music")}},
         1},
        {"base motion", [](Fixture& f) { toggle(f.c().base()); }, {{"baseMotion", boolean(true)}}, 1},
        {"pause",
         [](Fixture& f) {
             // Two clicks return to the start but leave an explicit false in the store, which
             // differs from having no key.
             toggle(f.c().paused());
             toggle(f.c().paused());
         },
         {{"visualPaused", boolean(false)}},
         2},
        {"auto capture", [](Fixture& f) { toggle(f.c().automatic()); }, {{"autoCapture", boolean(true)}}, 1},
        {"restore", [](Fixture& f) { press(f.button("Reset Roughness and Lighting")); }, {}, 1},
        {"connect", [](Fixture& f) { press(f.button("Connect Music")); }, {}, 0},
        {"audio permission", [](Fixture& f) { press(f.button("Sound Settings…")); }, {}, 0},
        {"accessibility", [](Fixture& f) { press(f.button("Accessibility…")); }, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture per case, so no stored value or count carries over to the next one.
        Fixture f;
        f.make();
        c.act(f);
        EXPECT_EQ(f.store->values, c.stored);
        EXPECT_EQ(f.changes, c.changes);
    }
}

TEST(SettingsController, PlayerMenuOffersAutomaticMusicAndEachRunningPlayer) {
    Fixture f;
    // Each entry pairs the title shown in the menu with the name that is stored, and the two may
    // differ in case.
    std::vector<SettingsController::SourceChoice> running{{"mpv", "mpv"}, {"Rhythmbox", "rhythmbox"}};
    f.make();
    // Without a `players` callback the menu still offers its two fixed choices.
    EXPECT_EQ(items(f.c().sourcePopup()), (std::vector<PopUpItem>{{"Automatic", 0}, {"Music", 1}}));
    EXPECT_EQ(selectedTitle(f.c().sourcePopup()), "Automatic");

    // Captures the list by reference, so assigning to `running` below changes what the controller
    // gets at its next query.
    f.c().players = [&] { return running; };
    f.c().open();
    EXPECT_EQ(items(f.c().sourcePopup()),
              (std::vector<PopUpItem>{{"Automatic", 0}, {"Music", 1}, {"mpv", 2}, {"Rhythmbox", 3}}));
    ASSERT_TRUE(select(f.c().sourcePopup(), "Rhythmbox"));
    // The stored value is the second half of the pair, not the title that was clicked.
    EXPECT_EQ(f.preferences->musicSource(), "rhythmbox");
    EXPECT_EQ(f.changes, 1);

    // The chosen player quits: the menu keeps showing what is stored.
    running = {{"mpv", "mpv"}};
    f.c().refreshPlayers();
    EXPECT_EQ(items(f.c().sourcePopup()),
              (std::vector<PopUpItem>{{"Automatic", 0}, {"Music", 1}, {"mpv", 2}, {"rhythmbox", 3}}));
    // With the player gone its title is unknown, so the stored name takes its place as an extra
    // item. Dropping it would leave the menu with nothing selected although a choice is stored.
    EXPECT_EQ(selectedTitle(f.c().sourcePopup()), "rhythmbox");
    EXPECT_EQ(f.c().sources().back(), "rhythmbox");

    // A second instance under the same name is one choice, and a player may
    // not pass itself off as Automatic or Music.
    running = {{"mpv", "mpv"}, {"mpv", "mpv"}, {"Fake", ""}, {"Fake", "music"}};
    // Replacing the stored choice also removes the extra item for the player that quit. Setting it
    // through the preferences does not call `changed`, so the count below stays at 1.
    f.preferences->set("musicSource", "mpv");
    f.c().refreshPlayers();
    EXPECT_EQ(items(f.c().sourcePopup()),
              (std::vector<PopUpItem>{{"Automatic", 0}, {"Music", 1}, {"mpv", 2}}));
    EXPECT_EQ(selectedTitle(f.c().sourcePopup()), "mpv");
    EXPECT_EQ(f.changes, 1) << "rebuilding the menu is no change of the user's";

    // The sculpture menu is untouched by all this.
    EXPECT_EQ(f.c().shapePopup().itemCount(), 5u);
}

TEST(SettingsController, ConnectAndPermissionButtonsReachTheShellAndTheWorkspace) {
    Fixture f;
    f.make();
    press(f.button("Connect Music"));
    press(f.button("Sound Settings…"));
    press(f.button("Accessibility…"));
    EXPECT_EQ(f.connects, 1);
    // Connecting goes through the controller's callback; the other two buttons go through the
    // workspace, which records the addresses in the order of the presses.
    EXPECT_EQ(f.workspace->openedURLs,
              (std::vector<std::string>{
                  "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture",
                  "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"}));
    EXPECT_EQ(f.changes, 0);
}

TEST(SettingsController, ChangedComesAfterTheWriteAndTheRefresh) {
    Fixture f;
    f.store->values = {{"roughness.4", real(0.2)}};
    f.make();
    std::string seen;
    // Samples the read-out and the stored shape at the moment of the call. If `changed` came
    // before the refresh, the text would still be the 0.060 of sculpture 0; before the write, the
    // number would not yet be 4.
    f.c().changed = [&] { seen = f.c().value(2).text() + " " + std::to_string(f.preferences->shape()); };
    select(f.c().shapePopup(), "Black Hole");
    EXPECT_EQ(seen, "0.200 4");
}

TEST(SettingsController, BlackHoleStoresFourAndShowsItsMaterial) {
    Fixture f;
    f.store->values = {{"roughness.4", real(0.15)}, {"light.4", real(1.25)}, {"roughness.0", real(0.03)}};
    f.make();
    // No shape is stored, so the material of sculpture 0 is shown first, and the later 0.150 can
    // only come from the switch.
    EXPECT_EQ(f.c().value(2).text(), "0.030");
    ASSERT_TRUE(select(f.c().shapePopup(), "Black Hole"));
    EXPECT_EQ(f.store->values.at("shape"), integer(4));
    // Choosing a sculpture moves the two material sliders as well as their read-outs, unlike
    // dragging a slider, which rewrites the read-outs alone.
    EXPECT_DOUBLE_EQ(f.c().slider(2).value(), 0.15);
    EXPECT_DOUBLE_EQ(f.c().slider(3).value(), 1.25);
    EXPECT_EQ(f.c().value(2).text(), "0.150");
    EXPECT_EQ(f.c().value(3).text(), "1.250");
}

TEST(SettingsController, RestoreResetsOnlyTheCurrentSculpture) {
    Fixture f;
    f.store->values = {{"shape", integer(2)},
                       {"roughness.2", real(0.2)},
                       {"light.2", real(1.8)},
                       {"roughness.4", real(0.1)},
                       {"light.4", real(0.5)}};
    f.make();
    EXPECT_EQ(f.c().value(3).text(), "1.800");
    press(f.button("Reset Roughness and Lighting"));
    // The reset removes the keys and does not write default numbers into them. The values below,
    // 0.06 and 1.0, are what the preferences give when nothing is stored.
    EXPECT_FALSE(f.store->values.contains("roughness.2"));
    EXPECT_FALSE(f.store->values.contains("light.2"));
    EXPECT_EQ(f.store->values.at("roughness.4"), real(0.1));
    EXPECT_EQ(f.store->values.at("light.4"), real(0.5));
    EXPECT_DOUBLE_EQ(f.c().slider(2).value(), 0.06);
    EXPECT_DOUBLE_EQ(f.c().slider(3).value(), 1.0);
    EXPECT_EQ(f.c().value(2).text(), "0.060");
    EXPECT_EQ(f.c().value(3).text(), "1.000");
}

// A drag writes the slider's value; every read-out shows the stored, clamped
// preferences and no slider is moved.
TEST(SettingsController, SliderActionRewritesReadoutsNotSliders) {
    Fixture f;
    f.make();
    f.store->values["intensity"] = real(0.3);  // another writer, unseen by the window yet
    // Moving the slider and sending its action are separate steps in the toolkit; nothing is
    // stored until the second.
    f.c().slider(0).setValue(5);
    f.c().slider(0).sendAction();
    EXPECT_EQ(f.c().value(0).text(), "5.0×");
    EXPECT_EQ(f.c().value(1).text(), "30%");
    // Still the default it was built with, although its read-out already shows the other writer's
    // 30%.
    EXPECT_DOUBLE_EQ(f.c().slider(1).value(), 0.85);
}

// Locale-independent formatting, the percentage truncated.
TEST(SettingsController, Readouts) {
    struct Case {
        std::int64_t tag;
        double value;
        const char* text;
    };
    // 0.25 is exact in binary, so with one decimal it is a true tie, which goes to the even digit:
    // 0.2. In double arithmetic 0.29 * 100 is 28.999999999999996, so simply cutting that product
    // would show 28%; the expected text is 29%. The percentage must still not round up: 0.2999
    // stays at 29% and 0.999 at 99%.
    const Case cases[] = {
        {0, 0.25, "0.2×"},  {0, 8, "8.0×"},     {0, 2, "2.0×"},     {1, 0, "0%"},       {1, 1, "100%"},
        {4, 0.29, "29%"},   {4, 0.57, "57%"},   {4, 0.58, "58%"},   {4, 0.2999, "29%"}, {1, 0.999, "99%"},
        {2, 0.02, "0.020"}, {2, 0.25, "0.250"}, {3, 0.25, "0.250"}, {3, 2, "2.000"},    {3, 1.2345, "1.234"},
    };
    // A lambda, so that the same table runs once under the locale in force and once under a
    // decimal comma.
    auto check = [&] {
        for (const auto& c : cases) {
            EXPECT_EQ(SettingsController::readout(c.tag, c.value), c.text) << c.tag << " " << c.value;
        }
    };
    check();

    // Again under a decimal comma, made for the test so that no installed
    // locale is needed.
    auto folder = std::filesystem::temp_directory_path() / ("velmora-locale-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    std::string command =
        "localedef -i de_DE -f UTF-8 '" + (folder / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
    int made = std::system(command.c_str());
    const char* previous = std::getenv("LOCPATH");
    // Tells the C library where to look for locales, so it has to be set before setlocale is
    // called.
    setenv("LOCPATH", folder.c_str(), 1);
    bool comma = made == 0 && std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    if (comma) {
        char probe[16];
        // Proves the comma is really in force. Without this the second check could pass simply
        // because the locale had no effect.
        std::snprintf(probe, sizeof probe, "%.1f", 2.0);
        EXPECT_STREQ(probe, "2,0");
        check();
        // Builds a whole window under the comma too, so the read-outs on the controls are covered
        // and not just the static function.
        Fixture f;
        f.make();
        EXPECT_EQ(f.readouts(), (std::vector<std::string>{"2.0×", "85%", "0.060", "1.000", "10%"}));
    }
    // Locale and environment belong to the whole process, so both are put back before any other
    // test runs.
    std::setlocale(LC_ALL, "C");
    if (previous) {
        setenv("LOCPATH", previous, 1);
    } else {
        // A variable that was not set must be removed again; setting it to an empty text would not
        // be the same state.
        unsetenv("LOCPATH");
    }
    std::filesystem::remove_all(folder);
    // Comes last because it leaves the function: the clean-up is done by then, and the first check
    // has already run in either case.
    if (!comma) GTEST_SKIP() << "could not make a de_DE locale with localedef";
}

TEST(SettingsController, DisplayMenu) {
    Fixture f;
    // One screen with both names, one without a display name, which is listed by its connector,
    // and one without a connector.
    f.screens->setScreens(
        {screen(412, "DELL U2720Q", "DP-1"), screen(413, "", "HDMI-1"), screen(7, "Built-in", "")});
    f.store->values["displayID"] = integer(413);
    f.make();
    EXPECT_EQ(items(f.c().displayPopup()),
              (std::vector<PopUpItem>{
                  {"Main display", 0}, {"DELL U2720Q", 412}, {"HDMI-1", 413}, {"Built-in", 7}}));
    EXPECT_EQ(selectedTitle(f.c().displayPopup()), "HDMI-1");

    // Rebuilt on every refresh: a second monitor of one model is told apart.
    f.screens->setScreens({screen(412, "DELL U2720Q", "DP-1"), screen(500, "DELL U2720Q", "DP-2")});
    // The connector is added to both equal names, not just the newcomer. With a single screen of
    // that name above, the title stayed plain.
    f.c().refresh();
    EXPECT_EQ(items(f.c().displayPopup()),
              (std::vector<PopUpItem>{
                  {"Main display", 0}, {"DELL U2720Q (DP-1)", 412}, {"DELL U2720Q (DP-2)", 500}}));

    // The stored screen is gone: nothing is selected and nothing is written.
    EXPECT_EQ(f.c().displayPopup().selectedIndex(), std::nullopt);
    EXPECT_EQ(f.store->writes, 0);
    EXPECT_EQ(f.store->values.at("displayID"), integer(413));

    // A display action with nothing selected stores nothing.
    f.c().displayChanged();
    // The stored number survives while its screen is away, so the choice is not lost by unplugging
    // it.
    EXPECT_EQ(f.store->values.at("displayID"), integer(413));
}

TEST(SettingsController, ShowsTheStoresSentenceUnderTheButtonsWhileThereIsOne) {
    Fixture f;
    f.make();
    auto stack = f.window().content()->document();
    // Compares the object itself, not its text, since the label exists even while it has nothing
    // to say.
    ASSERT_EQ(stack->views().back().get(), &f.c().problem()) << "the last line of the window";
    EXPECT_EQ(f.c().problem().text(), "");

    struct Step {
        const char* name;
        platform::DefaultsStatus state;
        std::string shown;
    };
    platform::DefaultsStatus failing;
    failing.persisted = false;
    failing.lastError = "Could not save the settings to /s.json (create the folder: Not a directory); "
                        "changes are kept in memory only.";
    // `persisted` keeps its initial value here: the notice about a moved file has to appear
    // without any failed save.
    platform::DefaultsStatus movedAside;
    movedAside.keptAsideNotice = "The settings file /s.json could not be read and was moved to /s.json.corrupt-1.";
    // The steps run in order on one window, so the empty third step shows that an old sentence is
    // cleared and not merely left unchanged.
    const Step steps[] = {
        {"a save fails", failing, failing.lastError},
        {"it fails again", failing, failing.lastError},
        {"the next save works", {}, ""},
        {"a file was moved aside", movedAside, movedAside.keptAsideNotice},
    };
    for (const auto& step : steps) {
        f.store->state = step.state;
        // Reads the store's status at the time of the call; changing `state` alone does not alter
        // the label.
        f.c().showProblem();
        EXPECT_EQ(f.c().problem().text(), step.shown) << step.name;
    }
    // Opening the window shows the sentence of the moment too.
    f.store->state = failing;
    f.c().open();
    EXPECT_EQ(f.c().problem().text(), failing.lastError);
    EXPECT_EQ(f.changes, 0) << "showing a problem is no change of a setting";
    EXPECT_EQ(f.store->writes, 0);
}

// Every word the window shows: label texts, titles and menu items.
std::vector<std::string> shownWords(const platform::SettingsWindow& window) {
    std::vector<std::string> words;
    // Covers the views inside the window, so the window's own title is not part of the result. The
    // kind is checked before each cast, because the cast itself checks nothing.
    for (auto* view : window.allViews()) {
        switch (view->kind()) {
            case ControlKind::label:
                words.push_back(static_cast<platform::Label*>(view)->text());
                break;
            case ControlKind::button:
                words.push_back(static_cast<platform::Button*>(view)->title());
                break;
            case ControlKind::checkBox:
                words.push_back(static_cast<platform::CheckBox*>(view)->title());
                break;
            case ControlKind::popUp:
                // Takes all items of a menu, not just the selected one, since the user sees them
                // all on opening it.
                for (auto& item : items(*static_cast<PopUp*>(view))) words.push_back(item.title);
                break;
            default:
                break;
        }
    }
    return words;
}

// What the window says names what this desktop has: no other system's
// permission panes or controls the window does not have.
TEST(SettingsController, NamesNothingThisDesktopLacks) {
    Fixture f;
    f.make();
    const auto words = shownWords(f.window());
    // Guards the loops below: with an empty or nearly empty list they would find nothing and pass
    // without having tested anything.
    ASSERT_GT(words.size(), 20u);
    for (const char* foreign : {"Screen Recording", "Reduce Transparency", "Permission", "authorized",
                                "System Settings", "Privacy", "Apple", "Reference Material"}) {
        // Looks for the phrase anywhere inside a text, with case respected, so it is also found in
        // the middle of the long explanation.
        for (const auto& word : words) EXPECT_EQ(word.find(foreign), std::string::npos) << word;
    }
}

std::string readFile(const char* path) {
    std::ifstream in(path);
    EXPECT_TRUE(in) << path;
    // An unreadable file is reported above and gives an empty text; the searches then fail one by
    // one with their patterns shown.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string firstMatch(const std::string& text, const std::string& pattern) {
    std::smatch match;
    // A miss returns a sentence that no control has as its title, so the comparison fails and
    // names the pattern. Patterns need one group, because the first group is what is returned.
    if (!std::regex_search(text, match, std::regex(pattern))) return "<not on the page: " + pattern + ">";
    return match[1];
}

// One name per setting: where the panel and the window both offer a
// setting, they call it the same.
TEST(SettingsController, TheWindowNamesEachSettingAsThePanelDoes) {
    Fixture f;
    f.make();
    const std::string page = readFile(VELMORA_COMPANION_DIR "/index.html");
    const std::string script = readFile(VELMORA_COMPANION_DIR "/main.js");
    auto& c = f.c();
    // Searches by tag and not by position, as the panel's buttons carry the same numbers in
    // data-shape and 3 is absent.
    auto shape = [&](std::int64_t tag) {
        for (auto& item : items(c.shapePopup()))
            if (item.tag == tag) return item.title;
        return std::string("<no item>");
    };
    auto rowTitle = [&](std::size_t index) {
        auto& row = static_cast<platform::Stack&>(*f.window().content()->document()->views().at(index));
        return static_cast<platform::Label&>(*row.views().at(0)).text();
    };
    struct Case {
        const char* key;
        std::string panel;
        std::string window;
    };
    // The panel's words are cut out of its source by pattern, so a change to the markup around
    // them fails here as well. The raw strings use the delimiter "re" because the patterns
    // themselves contain a parenthesis followed by a quote, which would end a plain raw string.
    const Case cases[] = {
        {"shape (group)", firstMatch(page, R"re(class="quick" role="group" aria-label="([^"]+)")re"), rowTitle(0)},
        {"shape 0", firstMatch(page, R"re(data-shape="0">([^<]+)<)re"), shape(0)},
        {"shape 1", firstMatch(page, R"re(data-shape="1">([^<]+)<)re"), shape(1)},
        {"shape 2", firstMatch(page, R"re(data-shape="2">([^<]+)<)re"), shape(2)},
        {"shape 4", firstMatch(page, R"re(data-shape="4">([^<]+)<)re"), shape(4)},
        {"shape 5", firstMatch(page, R"re(data-shape="5">([^<]+)<)re"), shape(5)},
        {"intensity", firstMatch(page, R"re(<span>([^<]+)</span>\s*<input id="intensity")re"),
         c.slider(1).spec().accessibilityLabel},
        {"baseMotion", firstMatch(page, R"re(id="base-motion"[^>]*>([^<]+)<)re"), c.base().title()},
        {"visualPaused", firstMatch(page, R"re(id="visual-pause"[^>]*>([^<]+)<)re"), c.paused().title()},
        // The page renames the button as the pause changes; unpaused it
        // offers the setting by its name.
        {"visualPaused (script)", firstMatch(script, R"re(paused \? '[^']+' : '([^']+)')re"), c.paused().title()},
    };
    for (const auto& test : cases) EXPECT_EQ(test.window, test.panel) << test.key;
    // The one action both offer: a button of the panel's title.
    const auto connect = firstMatch(page, R"re(id="connect"[^>]*>([^<]+)<)re");
    // The title comes from the page and is then looked up among the window's buttons, so renaming
    // it on one side alone gives null.
    EXPECT_NE(platform::findTitled(f.window(), ControlKind::button, connect), nullptr) << connect;
}

}  // namespace
}  // namespace velmora

/*
 * Runs the client against hand-built accessibility trees and checks the snapshots and presses that
 * come out. Small builders make nodes for menus, texts, sliders and windows, and the fixture hangs
 * them under a fake process id. A snapshot then goes from the running-application lookup to the
 * application node, its Controls menu and, in the tests that pass true, the track display in the
 * window. The trees, the workspace and the clock are mutable fakes, so a test changes the world
 * between two calls by writing to them. The press test hands an earlier snapshot back to the
 * client after such changes.
 */
#include "Velmora/music/system_music_ax_client.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/support/fake_accessibility.h"
#include "tests/support/fake_workspace.h"
#include "tests/support/manual_runtime.h"

namespace velmora::music {
namespace {

using platform::AXElement;
using platform::AXValue;
using platform::fakeNode;
using platform::FakeNodePtr;
using platform::Point;
using Availability = MusicAXSnapshot::Availability;
using Playback = MusicAXSnapshot::Playback;

constexpr int kPid = 4242;
// The default actions of item(), so a menu item can be pressed unless a test passes another list
// or nullopt.
const std::vector<std::string> kPress = {"AXPress"};

// Enabled state and action list are separate arguments because the client needs both: an enabled
// item without AXPress in its list is reported as not usable.
FakeNodePtr item(const std::string& title, bool enabled = true,
                 std::optional<std::vector<std::string>> actions = kPress) {
    return fakeNode({{"AXRole", "AXMenuItem"}, {"AXTitle", title}, {"AXEnabled", enabled}}, {}, actions);
}
FakeNodePtr menu(const std::string& title, std::vector<FakeNodePtr> items) {
    return fakeNode({{"AXRole", "AXMenu"}, {"AXTitle", title}}, std::move(items));
}
// A node without title or description. It serves as a plain window, as a wrapper that adds one
// level of depth, and as a filler that costs one visit.
FakeNodePtr group(std::vector<FakeNodePtr> children = {}) {
    return fakeNode({{"AXRole", "AXGroup"}}, std::move(children));
}
// Only the height varies, since the track key is ordered by it. A smaller y is higher up: the text
// at 20 comes before the one at 40.
FakeNodePtr text(const std::string& value, double y) {
    return fakeNode({{"AXRole", "AXStaticText"}, {"AXValue", value}, {"AXPosition", Point{10, y}}});
}
// The description decides whether the client takes the slider as progress. The default qualifies,
// while "volume" in the tests below does not.
FakeNodePtr slider(double value, double min, double max, const std::string& description = "progress bar") {
    return fakeNode({{"AXRole", "AXSlider"},
                     {"AXDescription", description},
                     {"AXValue", value},
                     {"AXMinValue", min},
                     {"AXMaxValue", max}});
}
// The description is what marks this group as the track display. Without it the node would look
// like any other group to the search.
FakeNodePtr display(std::vector<FakeNodePtr> children) {
    return fakeNode({{"AXRole", "AXGroup"}, {"AXDescription", "LCD section"}}, std::move(children));
}
FakeNodePtr application(const FakeNodePtr& menuBar, std::vector<FakeNodePtr> windows) {
    platform::FakeAXNode::Attributes attributes{{"AXRole", "AXApplication"}};
    // A null menu bar leaves the attribute out altogether, which is different from a menu bar that
    // has no menus.
    if (menuBar) attributes["AXMenuBar"] = AXElement(menuBar);
    std::vector<AXElement> list;
    for (auto& w : windows) list.emplace_back(w);
    attributes["AXWindows"] = list;
    return fakeNode(std::move(attributes));
}

// The client is declared last because members are initialised in order of declaration and it is
// built from the three fakes above it.
class SystemMusicAXClientTest : public ::testing::Test {
protected:
    platform::FakeAccessibility accessibility;
    platform::FakeWorkspace workspace;
    platform::ManualClock clock;
    SystemMusicAXClient client{accessibility, workspace, clock};

    // Music running as kPid with this menu bar and one window.
    void run(std::vector<FakeNodePtr> menus, FakeNodePtr window = nullptr) {
        // An empty group stands in for the window, so tests of the menu alone have no display to
        // find and expect no track key.
        if (!window) window = group();
        workspace.setRunning("com.apple.Music", {kPid});
        // Replaces the whole application node, so one client can be run through many trees in a
        // loop and each snapshot has to come from the tree set last.
        accessibility.applications[kPid] =
            application(fakeNode({{"AXRole", "AXMenuBar"}}, std::move(menus)), {window});
    }
    // Music with a full Controls menu and this track display in its window.
    void runWithDisplay(FakeNodePtr window) {
        run({menu("Controls", {item("Pause"), item("Next Track"), item("Previous Track")})},
            std::move(window));
    }
    // The window holding only this display.
    static FakeNodePtr windowWith(FakeNodePtr lcd) { return group({group({lcd})}); }
};

// Every reason Music cannot be read has a sentence of its own, and the
// English-labels one is left to a Music that answers without the menu.
TEST(SystemMusicAXClientFaultTest, EachCauseCarriesItsOwnSentenceAndNothingElse) {
    // Each case gets fakes of its own, since the set-up functions break trust, the registry or the
    // nodes and that damage must not reach the next case.
    struct Rig {
        platform::FakeAccessibility accessibility;
        platform::FakeWorkspace workspace;
        platform::ManualClock clock;
        SystemMusicAXClient client{accessibility, workspace, clock};
        // The bare application has neither a menu bar nor windows. Left as it is, it answers
        // requests but has nothing to offer, which is the last case in the table.
        FakeNodePtr music = fakeNode({{"AXRole", "AXApplication"}});

        Rig() {
            workspace.setRunning("com.apple.Music", {kPid});
            accessibility.applications[kPid] = music;
        }
    };
    struct Case {
        const char* name;
        std::function<void(Rig&)> setUp;
        Availability availability;
        const char* detail;
    };
    const Case cases[] = {
        {"no accessibility bus",
         [](Rig& r) {
             // Two settings work together: trusted says that access is refused, distrust says why.
             // Both refusals give permissionMissing, and only the detail text tells them apart.
             r.accessibility.trusted = false;
             r.accessibility.distrust = platform::AXTrust::busMissing;
         },
         Availability::permissionMissing, detail::kBusMissing},
        {"accessibility switched off",
         [](Rig& r) {
             r.accessibility.trusted = false;
             r.accessibility.distrust = platform::AXTrust::switchedOff;
         },
         Availability::permissionMissing, detail::kSwitchedOff},
        {"not running", [](Rig& r) { r.workspace.setRunning("com.apple.Music", {}); }, Availability::notRunning,
         detail::kNotRunning},
        {"registry gone", [](Rig& r) { r.accessibility.registryAnswers = false; }, Availability::unavailable,
         detail::kRegistryMissing},
        // Running by its bus name but not (yet) an accessible application.
        {"not registered", [](Rig& r) { r.accessibility.applications.clear(); }, Availability::unavailable,
         detail::kNotRegistered},
        {"frozen", [](Rig& r) { r.music->gone = true; }, Availability::unavailable, detail::kNotResponding},
        {"frozen after its menu bar was read",
         [](Rig& r) {
             // The application must still hand out its menu bar and then fall silent. The first
             // request to the bar marks all three nodes as gone, so the failure comes in the
             // middle of the reading and must be told as not responding, not as a missing menu.
             auto controls = menu("Controls", {item("Pause")});
             auto bar = fakeNode({{"AXRole", "AXMenuBar"}}, {controls});
             r.music->attributes["AXMenuBar"] = AXElement(bar);
             // Raw pointers: the tree owns the nodes, and the bar must not own itself.
             bar->onRequest = [nodes = std::vector{bar.get(), controls.get(), r.music.get()}](
                                  const platform::FakeAXNode&, std::string_view) {
                 for (auto* node : nodes) node->gone = true;
             };
         },
         Availability::unavailable, detail::kNotResponding},
        {"answers without a menu bar", [](Rig&) {}, Availability::unavailable, detail::kUnavailable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        c.setUp(rig);
        auto s = rig.client.snapshot(true);
        EXPECT_EQ(s.availability, c.availability);
        EXPECT_EQ(s.detail, c.detail);
        // Among these cases trust is denied only in the two that expect permissionMissing. A Music
        // that is absent or silent still leaves the snapshot trusted.
        const bool trusted = c.availability != Availability::permissionMissing;
        EXPECT_EQ(s.trusted, trusted);
        // The process id is filled in once the process has been found, even if its tree cannot be
        // read. Refused permission and a Music that is not running both leave it at 0.
        EXPECT_EQ(s.pid, c.availability == Availability::unavailable ? kPid : 0);
        EXPECT_FALSE(s.trackKey);
        EXPECT_FALSE(s.target);
        EXPECT_FALSE(s.playback);
        EXPECT_TRUE(s.navigationTargets.empty());
    }
}

TEST_F(SystemMusicAXClientTest, ReadsTheControlsMenu) {
    // In navigation a key means that the item was found and its value whether it can be pressed.
    // An item that is missing has no entry, so absent and disabled stay distinct.
    struct Case {
        const char* name;
        std::vector<FakeNodePtr> menus;
        Availability availability;
        std::optional<Playback> playback;
        bool enabled;
        const char* detail;
        std::map<std::string, bool> navigation;
    };
    // Playback is read backwards from the item's title: the menu offers the opposite of the
    // present state, so "Pause" means playing and "Play" means paused. Where both are present, the
    // later one sets the state and also the enabled flag, hence playing but disabled in the third
    // case.
    std::vector<Case> cases = {
        {"playing",
         {menu("File", {item("Pause")}),
          menu("Controls", {item("Pause"), item("Next Track"), item("Previous Track")})},
         Availability::ready,
         Playback::playing,
         true,
         detail::kReady,
         {{"next", true}, {"previous", true}}},
        {"paused, no previous item",
         {menu("Controls", {item("Play"), item("Next Track")})},
         Availability::ready,
         Playback::paused,
         true,
         detail::kReady,
         {{"next", true}}},
        {"the later of Play and Pause decides",
         {menu("Controls", {item("Play"), item("Pause", false)})},
         Availability::ready,
         Playback::playing,
         false,
         detail::kPlaybackDisabled,
         {}},
        {"enabled without AXPress is not usable",
         {menu("Controls", {item("Play", true, std::vector<std::string>{"AXShowMenu"}),
                            item("Next Track", true, std::nullopt)})},
         Availability::ready,
         Playback::paused,
         false,
         detail::kPlaybackDisabled,
         {{"next", false}}},
        {"disabled item",
         {menu("Controls", {item("Play", false), item("Next Track")})},
         Availability::ready,
         Playback::paused,
         false,
         detail::kPlaybackDisabled,
         {{"next", true}}},
        {"no Play or Pause",
         {menu("Controls", {item("Next Track"), item("Stop")})},
         Availability::unavailable,
         std::nullopt,
         false,
         detail::kUnavailable,
         {{"next", true}}},
        {"localised menu title",
         {menu("Steuerung", {item("Play"), item("Next Track")})},
         Availability::unavailable,
         std::nullopt,
         false,
         detail::kUnavailable,
         {}},
        {"items of another role",
         {menu("Controls",
               {fakeNode({{"AXRole", "AXButton"}, {"AXTitle", "Play"}, {"AXEnabled", true}}, {}, kPress)})},
         Availability::unavailable,
         std::nullopt,
         false,
         detail::kUnavailable,
         {}},
        // A menu whose items sit one level down, as on platforms that wrap
        // them: found among the children of the first two candidates.
        {"items one level down",
         {menu("Controls", {menu("", {item("Pause"), item("Previous Track")})})},
         Availability::ready,
         Playback::playing,
         true,
         detail::kReady,
         {{"previous", true}}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        run(c.menus);
        auto s = client.snapshot(false);
        EXPECT_EQ(s.availability, c.availability);
        EXPECT_EQ(s.pid, kPid);
        EXPECT_EQ(s.playback, c.playback);
        EXPECT_EQ(s.enabled, c.enabled);
        EXPECT_EQ(s.detail, c.detail);
        EXPECT_EQ(s.navigationEnabled, c.navigation);
        // A target is kept for each item found, also for one that cannot be pressed: {"next",
        // false} still counts as one target.
        EXPECT_EQ(s.navigationTargets.size(), c.navigation.size());
        // The play or pause target goes with the playback state and not with enabled, so a
        // disabled item leaves a target behind too.
        EXPECT_EQ(s.target.has_value(), c.playback.has_value());
        EXPECT_FALSE(s.trackKey);
    }
}

TEST_F(SystemMusicAXClientTest, ALaterMatchOverwritesTheTarget) {
    auto play = item("Play");
    auto pause = item("Pause");
    run({menu("Controls", {play, pause})});
    auto s = client.snapshot();
    ASSERT_TRUE(s.target);
    // Compares node identity, because two items built alike could otherwise pass for each other.
    // The target has to be the same item that decided the playback state.
    EXPECT_TRUE(s.target->sameNode(AXElement(pause)));
}

TEST_F(SystemMusicAXClientTest, EveryReadIsBoundedByTheReadersTimeOut) {
    auto controls = menu("Controls", {item("Pause")});
    run({controls});
    client.snapshot();
    // Checks the menu and then the item inside it, so the limit has to be set on child elements as
    // well. The comparison is made in float, where 0.35 held as a float or as a double gives the
    // same number.
    EXPECT_FLOAT_EQ(static_cast<float>(controls->lastTimeout), 0.35f);
    EXPECT_FLOAT_EQ(static_cast<float>(controls->children_[0]->lastTimeout), 0.35f);
}

TEST_F(SystemMusicAXClientTest, BuildsTheTrackKeyFromTheDisplayOrderedByHeight) {
    struct Case {
        const char* name;
        std::vector<FakeNodePtr> texts;
        std::optional<std::string> key;
    };
    // Neither NaN nor infinity may take part in the ordering. NaN has no place in an order, and
    // minus infinity would put X above T and make it the title.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<Case> cases = {
        {"title above artist and album",
         {text("A \u2014 B \u2014 C", 40), text("T", 20)},
         "T | A | B \u2014 C"},
        {"same height keeps the visiting order",
         {text("T", 20), text("U", 20), text("A \u2014 B", 30)},
         "T | A | B"},
        {"separator at the end leaves the album empty", {text("T", 20), text("A \u2014 ", 30)}, "T | A | "},
        {"a single text", {text("T", 20)}, std::nullopt},
        {"only the first text has the separator", {text("A \u2014 B", 20), text("T", 30)}, std::nullopt},
        {"an empty text is no text", {text("", 10), text("T", 20), text("A \u2014 B", 30)}, "T | A | B"},
        {"a height that is not a number counts as no position",
         {text("T", 20), text("X", nan), text("A \u2014 B", 30), text("Y", nan)},
         "T | A | B"},
        {"an infinite height too",
         {text("X", -std::numeric_limits<double>::infinity()), text("T", 20), text("A \u2014 B", 30)},
         "T | A | B"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto texts = c.texts;
        // The slider gives (30 - 0) / (120 - 0) = 0.25 in each case, also where no key can be
        // built: progress does not depend on the track key.
        texts.push_back(slider(30, 0, 120));
        runWithDisplay(windowWith(display(texts)));
        auto s = client.snapshot(true);
        EXPECT_EQ(s.trackKey, c.key);
        EXPECT_EQ(s.progressFraction, 0.25);
    }
}

// The limit counts characters as a reader sees them. 301 thumbs are 2408 bytes and must shrink to
// 2400. Cutting by code point would leave 150 of them, and cutting by byte could split one in the
// middle.
TEST_F(SystemMusicAXClientTest, CutsEachTextToItsFirst300Characters) {
    // Thumbs up with a skin tone: one character of eight bytes.
    const std::string thumbs = "\U0001F44D\U0001F3FD";
    std::string long301;
    for (int i = 0; i < 301; ++i) long301 += thumbs;
    runWithDisplay(windowWith(display({text(long301, 20), text("A \u2014 B", 30)})));
    auto s = client.snapshot(true);
    ASSERT_TRUE(s.trackKey);
    // The title ends at the first " | ", and the emoji text contains no such sequence, so the
    // search cannot stop inside the title.
    std::string title = s.trackKey->substr(0, s.trackKey->find(" | "));
    EXPECT_EQ(title.size(), 300 * thumbs.size());
    EXPECT_EQ(title, long301.substr(0, 300 * thumbs.size()));
}

// The fraction is (value - min) / (max - min): 15 in 10..30 gives 5 / 20 = 0.25. Equal limits
// would divide by zero, and a value outside its range is dropped, not clamped.
TEST_F(SystemMusicAXClientTest, TakesTheProgressOnlyFromAQualifyingSlider) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<FakeNodePtr> sliders;
        std::optional<double> progress;
    };
    std::vector<Case> cases = {
        {"in range", {slider(15, 10, 30)}, 0.25},
        {"at the ends", {slider(30, 10, 30)}, 1.0},
        {"minimum equals maximum", {slider(1, 1, 1)}, std::nullopt},
        {"inverted range", {slider(5, 10, 0)}, std::nullopt},
        {"above the range", {slider(31, 10, 30)}, std::nullopt},
        {"below the range", {slider(9, 10, 30)}, std::nullopt},
        {"value not a number", {slider(nan, 0, 1)}, std::nullopt},
        {"limit not a number", {slider(0.5, nan, 1)}, std::nullopt},
        {"another slider", {slider(0.5, 0, 1, "volume")}, std::nullopt},
        {"a later qualifying slider replaces",
         {slider(0.5, 0, 1), slider(0.75, 0, 1), slider(0.1, 0, 1, "volume")},
         0.75},
        {"a text value is not a number",
         {fakeNode({{"AXRole", "AXSlider"},
                    {"AXDescription", "progress bar"},
                    {"AXValue", "half"},
                    {"AXMinValue", 0.0},
                    {"AXMaxValue", 1.0}})},
         std::nullopt},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto children = c.sliders;
        // One text alone yields no track key, so these cases show that the progress is read
        // without one.
        children.insert(children.begin(), text("T", 10));
        runWithDisplay(windowWith(display(children)));
        EXPECT_EQ(client.snapshot(true).progressFraction, c.progress);
    }
}

// A window whose display is `depth` levels below it.
FakeNodePtr displayAtDepth(int depth) {
    FakeNodePtr node = display({text("T", 10), text("A \u2014 B", 20)});
    // Each turn adds one parent above the display. The outermost group becomes the window, so the
    // count of turns equals the display's depth below it.
    for (int i = 0; i < depth; ++i) node = group({node});
    return node;
}

// A window whose display is the `visits`-th element the search visits
// (depth first, the window first); `tables` of the fillers are tables with
// children of their own, which are skipped but still cost a visit each.
FakeNodePtr displayAtVisit(int visits, int tables = 0) {
    std::vector<FakeNodePtr> windowChildren;
    int used = 1;  // the window
    // One block is a group with 39 leaves, 40 visits in all. Blocks are added while 40 or more
    // visits still have to be spent before the display.
    while (visits - used - 1 >= 40) {
        std::vector<FakeNodePtr> leaves(39);
        for (auto& leaf : leaves) leaf = group();
        windowChildren.push_back(group(leaves));
        used += 40;
    }
    std::vector<FakeNodePtr> rest;
    // The 2 stands for the group around these fillers and for the display itself. With 130 visits,
    // three blocks and the window use 121, the group is the 122nd, seven fillers reach 129 and the
    // display is the 130th.
    for (int i = 0; i < visits - used - 2; ++i) {
        rest.push_back(i < tables
                           ? fakeNode({{"AXRole", "AXTable"}}, {group(), group(), display({text("X", 1)})})
                           : group());
    }
    windowChildren.push_back(group(rest));
    windowChildren.push_back(display({text("T", 10), text("A \u2014 B", 20)}));
    return group(windowChildren);
}

TEST_F(SystemMusicAXClientTest, TheDisplaySearchHasADepthAndAVisitLimit) {
    struct Case {
        const char* name;
        FakeNodePtr window;
        bool found;
    };
    // The displays hidden in the menu bar, the outline and the text field come first and hold a
    // complete track. If the search went into one of them, the key would be "X | Y | Z" and not "T
    // | A | B".
    std::vector<Case> cases = {
        {"depth 7", displayAtDepth(7), true},
        {"depth 8", displayAtDepth(8), false},
        {"visit 130", displayAtVisit(130), true},
        {"visit 131", displayAtVisit(131), false},
        {"a skipped table still costs its visit", displayAtVisit(131, 3), false},
        {"tables are not searched", displayAtVisit(100, 5), true},
        {"the menu bar inside the window is not searched",
         group({fakeNode({{"AXRole", "AXMenuBar"}}, {display({text("X", 1), text("Y \u2014 Z", 2)})}),
                display({text("T", 10), text("A \u2014 B", 20)})}),
         true},
        {"skipped outline and text field",
         group({fakeNode({{"AXRole", "AXOutline"}}, {display({text("X", 1), text("Y \u2014 Z", 2)})}),
                fakeNode({{"AXRole", "AXTextField"}}, {display({text("X", 1), text("Y \u2014 Z", 2)})}),
                display({text("T", 10), text("A \u2014 B", 20)})}),
         true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        runWithDisplay(c.window);
        EXPECT_EQ(client.snapshot(true).trackKey,
                  c.found ? std::optional<std::string>("T | A | B") : std::nullopt);
    }
}

TEST_F(SystemMusicAXClientTest, TheDisplayReadingHasADepthAndAVisitLimit) {
    // Texts deeper than 6 below the display, or met after 60 visits, are not read.
    FakeNodePtr deep = text("A \u2014 B", 20);
    // Six wrappers put the text seven levels below the display, one past the limit. T is still
    // within reach, but a title alone makes no key.
    for (int i = 0; i < 6; ++i) deep = group({deep});
    runWithDisplay(windowWith(display({text("T", 10), deep})));
    EXPECT_FALSE(client.snapshot(true).trackKey);

    std::vector<FakeNodePtr> fillers(39);
    for (auto& f : fillers) f = group();
    // display (1) + T (1) + fillers (1 + 39) + more (1 + 16): the artist's
    // line is the 60th visit, and the 61st with one more filler.
    std::vector<FakeNodePtr> more(16);
    for (auto& f : more) f = group();
    runWithDisplay(windowWith(display({text("T", 10), group(fillers), group(more), text("A \u2014 B", 20)})));
    EXPECT_TRUE(client.snapshot(true).trackKey);
    // One more leaf moves the artist's line from the 60th visit to the 61st. Nothing else differs
    // between the two windows, so the changed result comes from the visit limit alone.
    more.push_back(group());
    runWithDisplay(windowWith(display({text("T", 10), group(fillers), group(more), text("A \u2014 B", 20)})));
    EXPECT_FALSE(client.snapshot(true).trackKey);
}

// Calls f on a node before its children, and so reaches the given node and everything below it.
void forEachNode(const FakeNodePtr& node, const std::function<void(const FakeNodePtr&)>& f) {
    f(node);
    for (auto& child : node->children_) forEachNode(child, f);
}

TEST_F(SystemMusicAXClientTest, ASlowMusicEndsTheTrackReadingAfterOneSecond) {
    auto window = windowWith(display({text("T", 10), text("A \u2014 B", 20), slider(0.5, 0, 1)}));
    runWithDisplay(window);
    // Every request inside the window costs 0.1 s: the search reaches the
    // display after 0.8 s, and the budget runs out before its first text.
    // The display's children's roles are asked together (here one after
    // the other, 0.3 s), so the reading ends within that batch of the budget.
    forEachNode(window, [&](const FakeNodePtr& n) {
        // Only nodes of the window get the hook. Reading the menu costs no time, which is why the
        // snapshot is still ready although the track is given up.
        n->onRequest = [&](const platform::FakeAXNode&, std::string_view) { clock.advance(0.1); };
    });
    double start = clock.uptime();
    auto s = client.snapshot(true);
    EXPECT_EQ(s.availability, Availability::ready);
    EXPECT_FALSE(s.trackKey);
    EXPECT_FALSE(s.progressFraction);
    // 1.0 s of budget plus one batch of three requests at 0.1 s each. The tiny extra absorbs the
    // rounding from adding 0.1 again and again.
    EXPECT_LE(clock.uptime() - start, 1.3 + 1e-9);
}

// A snapshot may be old when it is used, so press checks trust and the running process again and
// compares the process id with the one in the snapshot. A refused press returns kInvalidUIElement
// and does not reach the node. Otherwise the node's own result is passed back.
TEST_F(SystemMusicAXClientTest, PressesOnlyWhatIsStillSafeToPress) {
    auto pause = item("Pause");
    auto next = item("Next Track");
    run({menu("Controls", {pause, next})});
    auto s = client.snapshot();

    EXPECT_EQ(client.press(s, "playpause"), 0);
    EXPECT_EQ(pause->presses, 1);
    next->pressResult = platform::ax::kCannotComplete;
    EXPECT_EQ(client.press(s, "next"), platform::ax::kCannotComplete);
    EXPECT_EQ(client.press(s, "previous"), platform::ax::kInvalidUIElement);  // no target
    // Action names are matched exactly: "Next" differs from "next" and finds no target.
    EXPECT_EQ(client.press(s, "Next"), platform::ax::kInvalidUIElement);

    accessibility.trusted = false;
    EXPECT_EQ(client.press(s, "playpause"), platform::ax::kInvalidUIElement);
    accessibility.trusted = true;
    workspace.setRunning("com.apple.Music", {kPid + 1});  // Music restarted
    EXPECT_EQ(client.press(s, "playpause"), platform::ax::kInvalidUIElement);
    workspace.setRunning("com.apple.Music", {});
    EXPECT_EQ(client.press(s, "playpause"), platform::ax::kInvalidUIElement);
    EXPECT_EQ(pause->presses, 1);
    // The press that ended in kCannotComplete did reach the node and is counted. The refused ones
    // add nothing to either item.
    EXPECT_EQ(next->presses, 1);
}

}  // namespace
}  // namespace velmora::music

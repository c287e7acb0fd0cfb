/*
 * Checks how an inspection of the Music window turns a tree of fake accessibility elements into a
 * packet of nodes, artwork frames and track metadata. The helpers build elements placed against
 * one fixed window, `run` hangs the windows under a fake application, and `refreshed` starts an
 * inspection, drains the hand-driven runtime and returns the packet. The cases then pin down what
 * is visited, recorded and counted as artwork, and what is published when no window can be read.
 * Work waits until the runtime is run, so a case can also look at the state between a request and
 * its publication.
 */
#include "Velmora/presentation/music_presentation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "Velmora/music/system_music_ax_client.h"
#include "tests/support/fake_accessibility.h"
#include "tests/support/fake_workspace.h"
#include "tests/support/manual_runtime.h"

namespace velmora::presentation {
namespace {

using platform::AXElement;
using platform::fakeNode;
using platform::FakeNodePtr;
using platform::Packet;
using platform::Point;
using platform::Rect;
using platform::Size;

constexpr int kPid = 4321;
// The window's top edge is at 50, so the band ends at 220.
const Rect kWindow{100, 50, 900, 600};
// An em dash between two spaces, the separator between artist and album in the track display.
const std::string kDash = " \u2014 ";

// Attributes that are not given are left out rather than set empty: without a frame the element
// has neither AXPosition nor AXSize, which is how a case makes a window or group of unknown place.
FakeNodePtr element(const std::string& role, std::optional<Rect> frame, const std::string& title = "",
                    std::vector<FakeNodePtr> children = {}) {
    platform::FakeAXNode::Attributes attributes{{"AXRole", role}};
    if (!title.empty()) attributes["AXTitle"] = title;
    if (frame) {
        attributes["AXPosition"] = frame->origin;
        attributes["AXSize"] = frame->size;
    }
    return fakeNode(std::move(attributes), std::move(children));
}
// Without a title a group leaves no node in the packet, yet it still costs a visit and adds a
// level of depth for its children.
FakeNodePtr group(std::vector<FakeNodePtr> children, std::optional<Rect> frame = std::nullopt) {
    return element("AXGroup", frame, "", std::move(children));
}
// A named button at `y` (a point below the window's top edge when relative).
FakeNodePtr button(const std::string& title, double below = 10) {
    // With the default of 10 the button sits at (110, 60). At 30 x 20 its sides differ by 10, so
    // it does not become an artwork candidate by accident.
    return element("AXButton", Rect{kWindow.minX() + 10, kWindow.minY() + below, 30, 20}, title);
}
FakeNodePtr text(const std::string& value, std::optional<Rect> frame) {
    auto node = element("AXStaticText", frame);
    // A text carries its words in AXValue, not in the title, so `titles` shows an empty string for
    // it.
    node->attributes["AXValue"] = value;
    return node;
}
// The description set here is what makes a group the track display. The default frame spans x 300
// to 700 and y 70 to 130, and texts must lie within it to count as metadata.
FakeNodePtr display(std::vector<FakeNodePtr> children, Rect frame = {300, 70, 400, 60}) {
    auto node = group(std::move(children), frame);
    node->attributes["AXDescription"] = std::string("LCD section");
    return node;
}
// `count` buttons inside a group: 1 + count visits.
FakeNodePtr buttons(const std::string& prefix, int count) {
    std::vector<FakeNodePtr> kids;
    for (int i = 0; i < count; ++i) kids.push_back(button(prefix + std::to_string(i)));
    return group(std::move(kids));
}

FakeNodePtr window(std::vector<FakeNodePtr> children, Rect frame = kWindow) {
    return element("AXWindow", frame, "Music", std::move(children));
}

// Keeps the order of the nodes, which is the visiting order, so comparing the whole list checks
// order and selection together.
std::vector<std::string> titles(const Packet& value) {
    std::vector<std::string> out;
    for (const auto& node : value.at("nodes")) out.push_back(node.at("title").get<std::string>());
    return out;
}
bool recorded(const Packet& value, const std::string& title) {
    auto all = titles(value);
    return std::find(all.begin(), all.end(), title) != all.end();
}

// The members are public because the case tables hold functions taking a MusicPresentationTest&.
// TEST_F runs in a derived class, which may not reach protected members through a reference to the
// base.
class MusicPresentationTest : public ::testing::Test {
public:
    platform::ManualRuntime runtime;
    platform::FakeAccessibility accessibility;
    platform::FakeWorkspace workspace;
    MusicPresentation presentation{runtime, accessibility, workspace};
    int changes = 0;

    void SetUp() override {
        presentation.onChange = [this] { ++changes; };
    }

    // Replaces whatever Music was there before, so one case can run several trees in turn. Two
    // processes are reported but only the first gets an application element: an inspection that
    // picked the second would find no window.
    void run(std::vector<FakeNodePtr> windows) {
        std::vector<AXElement> list;
        for (auto& w : windows) list.emplace_back(w);
        workspace.setRunning("com.apple.Music", {kPid, kPid + 1});
        accessibility.applications[kPid] = fakeNode({{"AXWindows", list}});
    }
    void runWith(std::vector<FakeNodePtr> children) { run({window(std::move(children))}); }

    // Every refresh also checks that what the presentation decides on is
    // what it published for the page.
    const Packet& refreshed() {
        presentation.refresh();
        // Runs the walk on its queue and then the publication on the main thread, so the value
        // read next is the new one.
        runtime.runUntilIdle();
        const Packet& value = presentation.value();
        const auto& published = presentation.published();
        EXPECT_EQ(value.at("revision"), published.revision);
        EXPECT_EQ(value.at("state"), MusicPresentation::nameOf(published.state));
        auto metadata = value.find("metadata");
        // Metadata is absent when there is no window and an empty object when no track could be
        // read; in both cases the published key must be nullopt.
        if (metadata != value.end() && metadata->contains("trackKey")) {
            EXPECT_EQ(published.trackKey, metadata->at("trackKey").get<std::string>());
        } else {
            EXPECT_EQ(published.trackKey, std::nullopt);
        }
        return value;
    }
};

TEST_F(MusicPresentationTest, StartsWaiting) {
    // The first packet has no "revision" entry at all, although revision() already answers 0; the
    // entry comes with the first publication.
    EXPECT_EQ(presentation.value(),
              (Packet{{"state", "waiting"}, {"nodes", Packet::array()}, {"images", Packet::array()}}));
    EXPECT_EQ(presentation.revision(), 0);
    EXPECT_EQ(presentation.published().state, MusicPresentation::WindowState::waiting);
    EXPECT_EQ(presentation.published().trackKey, std::nullopt);
}

TEST_F(MusicPresentationTest, AReadyWindowGivesTheWholePacket) {
    auto art = element("AXImage", Rect{150, 80, 48, 48}, "Artwork");
    // The texts touch neither each other nor the display's edge: y 75 to 92 and 95 to 112, within
    // 70 to 130.
    auto lcd = display(
        {text("Song", Rect{310, 75, 300, 17}), text("Artist" + kDash + "Album", Rect{310, 95, 300, 17})});
    runWith({group({button("Play"), art, lcd})});
    const Packet& value = refreshed();
    EXPECT_EQ(value.at("state"), "ready");
    EXPECT_EQ(value.at("pid"), kPid);
    EXPECT_EQ(value.at("windowFrame"), Packet::array({100, 50, 900, 600}));
    EXPECT_EQ(value.at("revision"), 1);
    EXPECT_EQ(value.at("images"), Packet::array({Packet::array({150, 80, 48, 48})}));
    ASSERT_EQ(presentation.images().size(), 1u);
    EXPECT_EQ(presentation.images()[0], (Rect{150, 80, 48, 48}));
    EXPECT_EQ(value.at("metadata"), (Packet{{"title", "Song"},
                                            {"artist", "Artist"},
                                            {"album", "Album"},
                                            {"trackKey", "Song | Artist | Album"}}));
    // Visiting order; the unnamed group is left out, the texts are kept.
    const Packet& nodes = value.at("nodes");
    // Five are Play, the artwork, the display and its two texts. The window itself is no node
    // either.
    ASSERT_EQ(nodes.size(), 5u);
    // Compared as a whole, so a button that is no candidate must lack "imageIndex", and one
    // without a value must lack "value". Its depth is 1 because the window's direct child, the
    // group, is depth 0.
    EXPECT_EQ(nodes[0], (Packet{{"role", "AXButton"},
                                {"title", "Play"},
                                {"description", ""},
                                {"depth", 1},
                                {"frame", Packet::array({110, 60, 30, 20})}}));
    EXPECT_EQ(nodes[1].at("imageIndex"), 0);
    EXPECT_EQ(nodes[2].at("description"), "LCD section");
    EXPECT_EQ(nodes[3].at("value"), "Song");
    // One level below the display, which is at depth 1 like the Play button.
    EXPECT_EQ(nodes[3].at("depth"), 2);
    EXPECT_EQ(changes, 1);
}

TEST_F(MusicPresentationTest, EveryRequestIsBoundedByAQuarterSecond) {
    auto lcd = display({text("Song", Rect{310, 75, 300, 17})});
    auto tree = group({button("Play"), lcd});
    runWith({tree});
    refreshed();
    auto app = accessibility.applications[kPid];
    auto win = std::get<std::vector<AXElement>>(app->attributes["AXWindows"]).front();
    // One element of each kind on the way down: application, window, group, track display and
    // text. One level that missed the limit could hold up the whole inspection when Music hangs.
    std::vector<const platform::AXNode*> reached{app.get(), win.node(), tree.get(), lcd.get(),
                                                 lcd->children_[0].get()};
    for (const auto* any : reached) {
        const auto* node = static_cast<const platform::FakeAXNode*>(any);
        // Without a request the timeout below would say nothing about the inspection.
        EXPECT_GT(node->requests, 0);
        EXPECT_DOUBLE_EQ(node->lastTimeout, 0.25);
    }
}

TEST_F(MusicPresentationTest, TheWalkRunsOnItsQueueAndPublishesOnTheMainThread) {
    bool onQueue = true;
    auto probe = button("Probe");
    probe->onRequest = [&](const platform::FakeAXNode&, std::string_view) {
        // The conjunction keeps the first failure, so a later request on the right queue cannot
        // hide an earlier one elsewhere.
        onQueue = onQueue && runtime.queue(MusicPresentation::kQueueLabel)->isCurrent();
    };
    runWith({probe});
    presentation.refresh();
    // The walk is queued but has not run, so the old value must still stand while the presentation
    // is busy.
    EXPECT_TRUE(presentation.isBusy());
    EXPECT_EQ(presentation.value().at("state"), "waiting");
    runtime.runUntilIdle();
    EXPECT_TRUE(onQueue);
    EXPECT_FALSE(presentation.isBusy());
    EXPECT_EQ(presentation.value().at("state"), "ready");
}

TEST_F(MusicPresentationTest, ARefreshAskedForWhileOneRunsIsDropped) {
    int walks = 0;
    auto probe = button("Probe");
    probe->onRequest = [&](const platform::FakeAXNode&, std::string_view what) {
        // The role is asked for once per visit, which makes its requests a count of walks over
        // this one button.
        if (what == "AXRole") ++walks;
    };
    runWith({probe});
    presentation.refresh();
    presentation.refresh();
    presentation.refresh();
    runtime.runUntilIdle();
    // The two extra requests are dropped and not kept for later: one walk, one revision, one
    // onChange.
    EXPECT_EQ(walks, 1);
    EXPECT_EQ(presentation.revision(), 1);
    EXPECT_EQ(changes, 1);
    // Being busy must end with the publication, or this request would be dropped like the others.
    EXPECT_EQ(refreshed().at("revision"), 2);
    EXPECT_EQ(walks, 2);
}

TEST_F(MusicPresentationTest, TheFirstWindowIsTheMainWindow) {
    auto main = window({button("Main")});
    // Order in the window list decides, not place or size; this one lies to the right of the main
    // window and starts above it.
    auto mini = window({button("Mini")}, Rect{1100, 0, 320, 64});
    run({main, mini});
    const Packet& value = refreshed();
    EXPECT_EQ(value.at("windowFrame"), Packet::array({100, 50, 900, 600}));
    EXPECT_EQ(titles(value), std::vector<std::string>{"Main"});
}

TEST_F(MusicPresentationTest, TheBudgetOf130VisitsCountsSkippedAndBandCutElements) {
    // 1 (group) + 1 (table) + 1 (cut) + 3 x (1 + 35) = 111 visits; the table's
    // rows and the cut element's children are never visited. Every subgroup
    // holds 36 buttons, of which the walk reads 35.
    auto table = element("AXTable", Rect{100, 60, 100, 100}, "Songs", {button("row")});
    // At 200 below the window's top it is past the limit of 170. Its child sits at the default 10
    // below and would pass by itself, so its absence shows that the whole subtree is cut.
    auto cut = element("AXButton", Rect{100, 50 + 200, 30, 30}, "Cut", {button("under cut")});
    auto first = group({table, cut, buttons("a", 36), buttons("b", 36), buttons("c", 36), buttons("d", 30)});
    // The walk goes down before it goes across: "late" is a direct child of the window but comes
    // after everything in the first group, when the budget is spent.
    runWith({first, button("late")});
    const Packet& value = refreshed();
    auto all = titles(value);
    // 111 + 1 (group d) leaves 18 buttons of d.
    ASSERT_EQ(all.size(), 3u * 35 + 18);
    // The eighteenth button of d counting from 0, and the 130th visit: 111 + 1 + 18.
    EXPECT_EQ(all.back(), "d17");
    // The 36th child of its group, beyond the 35 that are read.
    EXPECT_FALSE(recorded(value, "a35"));
    for (const char* absent : {"Songs", "row", "Cut", "under cut", "late"})
        EXPECT_FALSE(recorded(value, absent));
}

TEST_F(MusicPresentationTest, ElementsDeeperThanSevenAreNotVisitedAndCostNothing) {
    // A chain from depth 0 to 7; the depth-7 element has 35 children at depth 8.
    std::vector<FakeNodePtr> deepest;
    // These are named and within the band, so nothing but their depth can keep them out.
    for (int i = 0; i < 35; ++i) deepest.push_back(button("deep" + std::to_string(i)));
    FakeNodePtr chain = element("AXGroup", std::nullopt, "depth7", deepest);
    // Wraps from the inside out, so the element named depth0 ends up as the window's direct child.
    for (int depth = 6; depth >= 0; --depth) {
        chain = element("AXGroup", std::nullopt, "depth" + std::to_string(depth), {chain});
    }
    // 8 visits for the chain leave 122: 3 x 36 + 14.
    runWith(
        {chain, buttons("a", 35), buttons("b", 35), buttons("c", 35), buttons("d", 13), button("beyond")});
    const Packet& value = refreshed();
    EXPECT_TRUE(recorded(value, "depth7"));
    EXPECT_FALSE(recorded(value, "deep0"));
    // The last visit the budget allows: 8 + 3 x 36 + 1 + 13 = 130. Had even one of the deep
    // buttons cost a visit, this one would be missing.
    EXPECT_TRUE(recorded(value, "d12"));
    EXPECT_FALSE(recorded(value, "beyond"));
    // Every link of the chain has a title and is visited before its siblings' groups, so the
    // eighth node is the one at depth 7.
    EXPECT_EQ(value.at("nodes")[7].at("depth"), 7);
}

TEST_F(MusicPresentationTest, TheBandRuleAndItsToolbarException) {
    struct Case {
        const char* name;
        FakeNodePtr tree;
        std::vector<std::string> expected;
    };
    // Its top is at 250, which is 30 past the band's end at 220.
    auto low = [](const std::string& title, std::vector<FakeNodePtr> kids = {}) {
        return element("AXButton", Rect{120, 50 + 200, 30, 30}, title, std::move(kids));
    };
    auto toolbar = [](std::optional<Rect> frame, std::vector<FakeNodePtr> kids) {
        return element("AXToolbar", frame, "Toolbar", std::move(kids));
    };
    // The "child" under the first low button lies within the band itself and still goes with its
    // parent. Exactly 170 below is kept, as the cut begins past the limit. The toolbar exception
    // reaches down through an unnamed group and a nested button, and it covers the toolbar's own
    // place too.
    std::vector<Case> cases{
        {"plain, 200 below the top", group({low("low", {button("child")}), button("next")}), {"next"}},
        {"exactly 170 below is still in the band", group({button("edge", 170)}), {"edge"}},
        {"inside a toolbar",
         toolbar(Rect{100, 50, 900, 40}, {group({low("low", {low("lower")})})}),
         {"Toolbar", "low", "lower"}},
        {"the toolbar itself, 200 below", toolbar(Rect{100, 250, 900, 40}, {low("low")}), {"Toolbar", "low"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        runWith({c.tree});
        EXPECT_EQ(titles(refreshed()), c.expected);
    }
}

TEST_F(MusicPresentationTest, ArtworkCandidates) {
    struct Case {
        const char* name;
        Rect frame;
        bool candidate;
    };
    const double top = kWindow.minY();
    // The sides must reach 24 and differ by less than 8: 180 x 187 differs by 7 and passes, 40 x
    // 48 differs by 8 and fails. That pair also shows that a height above 180 alone does not rule
    // a frame out, while 181 x 181 is too large. The top must be less than 170 below the window's,
    // and the frame must lie within the window, where touching its edge counts as inside.
    const std::vector<Case> cases{
        {"24 x 24", {200, top + 20, 24, 24}, true},
        {"180 x 187", {200, top + 10, 180, 187}, true},
        {"23 x 23", {200, top + 20, 23, 23}, false},
        {"181 x 181", {200, top + 10, 181, 181}, false},
        {"40 x 48 (differ by 8)", {200, top + 20, 40, 48}, false},
        {"40 x 30", {200, top + 20, 40, 30}, false},
        {"200 x 200", {200, top + 10, 200, 200}, false},
        {"top exactly 170 below", {200, top + 170, 40, 40}, false},
        {"top 169 below", {200, top + 169, 40, 40}, true},
        {"touching the window's left edge", {kWindow.minX(), top + 20, 40, 40}, true},
        {"partly outside the window", {kWindow.minX() - 10, top + 20, 40, 40}, false},
        {"above the window", {200, top - 20, 40, 40}, false},
        {"not a number", {200, std::numeric_limits<double>::quiet_NaN(), 40, 40}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runWith({element("AXImage", c.frame, "Artwork")});
        const Packet& value = refreshed();
        EXPECT_EQ(presentation.images().size(), c.candidate ? 1u : 0u);
        EXPECT_EQ(value.at("images").size(), c.candidate ? 1u : 0u);
        // Failing as artwork does not remove an element. Even the one exactly 170 below stays a
        // node, since the band includes that edge and the artwork rule does not; so does the one
        // whose y is not a number.
        ASSERT_EQ(value.at("nodes").size(), 1u);
        EXPECT_EQ(value.at("nodes")[0].contains("imageIndex"), c.candidate);
    }
}

TEST_F(MusicPresentationTest, ACandidateInAToolbarBelowTheBandIsRecordedButNoCandidate) {
    auto toolbar = element("AXToolbar", Rect{100, 50, 900, 300}, "Toolbar",
                           {element("AXImage", Rect{200, 50 + 180, 40, 40}, "Art")});
    runWith({toolbar});
    const Packet& value = refreshed();
    EXPECT_EQ(titles(value), (std::vector<std::string>{"Toolbar", "Art"}));
    EXPECT_TRUE(presentation.images().empty());
}

TEST_F(MusicPresentationTest, AnUnnamedCandidateCountsButIsNoNode) {
    // A square of 40 x 40 within the band counts by its shape alone; neither the role nor a title
    // is needed.
    auto unnamed = element("AXGroup", Rect{150, 60, 40, 40});
    auto named = element("AXButton", Rect{250, 60, 44, 44}, "Cover");
    runWith({unnamed, named});
    const Packet& value = refreshed();
    ASSERT_EQ(value.at("nodes").size(), 1u);
    // The index points into the images and not into the nodes: the unnamed group took 0, so the
    // only node has 1.
    EXPECT_EQ(value.at("nodes")[0].at("imageIndex"), 1);
    EXPECT_EQ(value.at("images"),
              Packet::array({Packet::array({150, 60, 40, 40}), Packet::array({250, 60, 44, 44})}));
}

TEST_F(MusicPresentationTest, StringsAreCutTo300UserPerceivedCharacters) {
    std::string accented;
    // One letter to the reader, but two code points and three bytes in UTF-8, so a cut by either
    // of those would leave a different length.
    for (int i = 0; i < 310; ++i) accented += "e\u0301";  // e + combining acute
    auto node = element("AXButton", Rect{110, 60, 30, 20}, accented);
    node->attributes["AXDescription"] = std::string(400, 'd');
    runWith({node});
    const Packet& first = refreshed().at("nodes")[0];
    // 300 letters of three bytes are 900 of the original 930; cutting at 300 code points would
    // leave 150 letters, or 450 bytes.
    EXPECT_EQ(first.at("title").get<std::string>().size(), 300u * 3);
    EXPECT_EQ(first.at("description").get<std::string>().size(), 300u);
}

// The key must be the one the Music reader builds from the same display.
TEST_F(MusicPresentationTest, MetadataOfTheTrackDisplay) {
    const Rect lcd{300, 70, 400, 60};
    // 295 + 7 = 302 characters in 309 bytes, as each accented letter takes two. The cut to 300
    // characters drops two of them, hence the 4 bytes taken off in the expected title, which
    // leaves 305.
    const std::string longTitle = std::string(295, 'x') + "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9";
    struct Case {
        const char* name;
        std::vector<FakeNodePtr> texts;
        Packet expected;
        std::vector<FakeNodePtr> beside = {};  // next to the display
    };
    // At the default x of 310 the texts end at 510, well within the display's 300 to 700; the
    // height of 17 keeps even the one at y 110 above its lower edge at 130.
    auto at = [](double y, double x = 310) { return Rect{x, y, 200, 17}; };
    auto meta = [](std::string t, std::string a, std::string b) {
        return Packet{{"title", t}, {"artist", a}, {"album", b}, {"trackKey", t + " | " + a + " | " + b}};
    };
    // The texts are sorted by height and the topmost becomes the title, whatever it holds. The
    // first text after it with the separator gives the artist before the first dash and the album
    // after it, so "A — B — C" is artist A and album "B — C". "0:00" has no separator and is
    // passed over. Without such a later text there is no metadata at all, even when the title
    // holds a dash.
    std::vector<Case> cases{
        {"read top to bottom", {text("A" + kDash + "B", at(95)), text("T", at(75))}, meta("T", "A", "B")},
        {"a title may hold the separator",
         {text("One" + kDash + "Two", at(75)), text("A" + kDash + "B", at(95))},
         meta("One" + kDash + "Two", "A", "B")},
        {"the album is the remaining pieces rejoined",
         {text("T", at(75)), text("A" + kDash + "B" + kDash + "C", at(95))},
         meta("T", "A", "B" + kDash + "C")},
        {"the first later text with the separator",
         {text("T", at(75)), text("0:00", at(85)), text("A" + kDash + "B", at(95)),
          text("X" + kDash + "Y", at(110))},
         meta("T", "A", "B")},
        {"same height keeps visiting order",
         {text("First", at(75)), text("Second", at(75, 400)), text("A" + kDash + "B", at(95))},
         meta("First", "A", "B")},
        {"touching edges count as inside",
         {text("T", Rect{300, 70, 400, 17}), text("A" + kDash + "B", Rect{300, 113, 400, 17})},
         meta("T", "A", "B")},
        {"texts outside the display and empty texts are dropped",
         {text("", at(72)), text("T", at(75)), text("A" + kDash + "B", at(95))},
         meta("T", "A", "B"),
         {text("Outside", Rect{310, 60, 200, 17}), text("Below" + kDash + "B", Rect{310, 140, 200, 17})}},
        {"an artist without album", {text("T", at(75)), text("A" + kDash, at(95))}, meta("T", "A", "")},
        {"cut like the reader cuts",
         {text(longTitle, at(75)), text("A" + kDash + "B", at(95))},
         meta(longTitle.substr(0, longTitle.size() - 2 * 2), "A", "B")},
        {"no text with the separator", {text("T", at(75)), text("A", at(95))}, Packet::object()},
        {"only the title holds the separator", {text("A" + kDash + "B", at(75))}, Packet::object()},
        {"no texts", {}, Packet::object()},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto band = group({display(c.texts, lcd)});
        // Placed before the display, so these are visited first. "Outside" at y 60 would also sort
        // above "T" and become the title if the display's frame did not keep it out.
        band->children_.insert(band->children_.begin(), c.beside.begin(), c.beside.end());
        auto win = window({band});
        run({win});
        const Packet& value = refreshed();
        EXPECT_EQ(value.at("metadata"), c.expected);
        std::size_t texts = 0;
        for (const auto& n : value.at("nodes")) texts += n.at("role") == "AXStaticText";
        // Texts stay in the packet as nodes even when they are empty or outside the display; only
        // the metadata leaves them out.
        EXPECT_EQ(texts, c.texts.size() + c.beside.size());

        platform::ManualClock clock;
        // A new reader for each case reads the very tree just inspected, so nothing carries over
        // from the case before.
        music::SystemMusicAXClient reader(accessibility, workspace, clock);
        auto [key, progress] = reader.readTrack(AXElement(accessibility.applications[kPid]));
        // Where the packet has an empty metadata object, the reader must give no key, not an empty
        // one.
        if (c.expected.empty()) {
            EXPECT_FALSE(key.has_value());
        } else {
            EXPECT_EQ(key, c.expected.at("trackKey").get<std::string>());
        }
    }
}

TEST_F(MusicPresentationTest, NoTrackDisplayGivesNoMetadata) {
    // The same two texts that make a track inside a display; here the group around them lacks the
    // description, so they count for nothing.
    runWith({group({text("T", Rect{310, 75, 200, 17}), text("A" + kDash + "B", Rect{310, 95, 200, 17})})});
    EXPECT_EQ(refreshed().at("metadata"), Packet::object());
}

TEST_F(MusicPresentationTest, StatesWithoutAWindow) {
    struct Case {
        const char* name;
        std::function<void(MusicPresentationTest&)> setup;
        const char* state;
    };
    // Takes any accessibility value, so the same setup can hand over an empty list, a string in
    // place of a list, or a window without a frame. The value is copied into the returned
    // function, which runs later.
    auto withWindows = [](platform::AXValue windows) {
        return [windows](MusicPresentationTest& t) {
            t.workspace.setRunning("com.apple.Music", {kPid});
            t.accessibility.applications[kPid] = fakeNode({{"AXWindows", windows}});
        };
    };
    // Without permission or a running process the state is "unavailable". With a process but
    // nothing usable behind it, whether the application element, the list or the frame is missing,
    // it is "noWindow".
    std::vector<Case> cases{
        {"untrusted",
         [](MusicPresentationTest& t) {
             // A window that could be read is put up on purpose, so that the missing trust alone
             // decides the state.
             t.runWith({button("Play")});
             t.accessibility.trusted = false;
         },
         "unavailable"},
        {"no Music", [](MusicPresentationTest& t) { t.workspace.setRunning("com.apple.Music", {}); },
         "unavailable"},
        {"no application element",
         [](MusicPresentationTest& t) {
             t.workspace.setRunning("com.apple.Music", {kPid});
             t.accessibility.applications.clear();
         },
         "noWindow"},
        {"no windows", withWindows(std::vector<AXElement>{}), "noWindow"},
        {"windows not a list", withWindows(std::string("Music")), "noWindow"},
        {"a window without a frame",
         withWindows(std::vector<AXElement>{AXElement(element("AXWindow", std::nullopt))}), "noWindow"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A successful refresh first, so that the candidates must be emptied.
        accessibility.trusted = true;
        runWith({element("AXImage", Rect{150, 60, 40, 40}, "Art")});
        refreshed();
        ASSERT_EQ(presentation.images().size(), 1u);
        // Read after the good refresh and before the failing one, which has to add exactly one.
        long long before = presentation.revision();
        c.setup(*this);
        const Packet& value = refreshed();
        // Nothing of the good refresh may remain: pid, windowFrame and metadata have to be gone,
        // not left at their old values.
        EXPECT_EQ(value, (Packet{{"state", c.state},
                                 {"nodes", Packet::array()},
                                 {"images", Packet::array()},
                                 {"revision", before + 1}}));
        EXPECT_TRUE(presentation.images().empty());
    }
}

// Each inspection points Music's notifications at the Music it found: the
// one that runs (the first of its processes), none once it cannot be read.
TEST_F(MusicPresentationTest, TheNotificationsFollowTheMusicInspected) {
    accessibility.notifies = true;
    struct Step {
        const char* name;
        std::function<void(MusicPresentationTest&)> setup;
        std::int32_t followed;
    };
    // The steps run in order on one presentation, and each starts from what the one before it
    // left. "No window yet" changes just the application and relies on the process set before;
    // "trusted again" relies on the window still being there.
    const Step steps[] = {
        {"a window", [](MusicPresentationTest& t) { t.runWith({button("Play")}); }, kPid},
        {"no window yet: its application tells when one comes",
         [](MusicPresentationTest& t) {
             t.accessibility.applications[kPid] = fakeNode({{"AXWindows", std::vector<AXElement>{}}});
         },
         kPid},
        {"Music started again",
         [](MusicPresentationTest& t) {
             t.workspace.setRunning("com.apple.Music", {kPid + 7});
             t.accessibility.applications[kPid + 7] = fakeNode({{"AXWindows", std::vector<AXElement>{}}});
         },
         kPid + 7},
        {"not registered", [](MusicPresentationTest& t) { t.accessibility.applications.clear(); }, 0},
        {"a window again", [](MusicPresentationTest& t) { t.runWith({button("Play")}); }, kPid},
        {"untrusted", [](MusicPresentationTest& t) { t.accessibility.trusted = false; }, 0},
        {"trusted again", [](MusicPresentationTest& t) { t.accessibility.trusted = true; }, kPid},
        {"Music quit", [](MusicPresentationTest& t) { t.workspace.setRunning("com.apple.Music", {}); }, 0},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.setup(*this);
        refreshed();
        // 0 stands for following nobody.
        EXPECT_EQ(presentation.changes().followedPid(), step.followed);
        EXPECT_EQ(presentation.changes().observing(), step.followed != 0);
        // Also checked after the move from one process to another, where a count of 2 would mean
        // the old observer was left behind.
        EXPECT_EQ(accessibility.observerCount(), step.followed != 0 ? 1u : 0u);
    }
}

TEST_F(MusicPresentationTest, AMinimisedWindowStillReportsItsElements) {
    auto win = window({button("Play"), element("AXImage", Rect{150, 60, 40, 40}, "Art")});
    // The one difference from a ready window: the tree is walked as usual and just the state
    // changes.
    win->attributes["AXMinimized"] = true;
    run({win});
    const Packet& value = refreshed();
    EXPECT_EQ(value.at("state"), "minimized");
    EXPECT_EQ(titles(value), (std::vector<std::string>{"Play", "Art"}));
    EXPECT_EQ(presentation.images().size(), 1u);
}

TEST_F(MusicPresentationTest, NothingIsPublishedOnceThePresentationIsGone) {
    runWith({button("Play")});
    // A second presentation, held by pointer so that it can be destroyed in the middle of a
    // refresh; the fixture's own stays idle and its onChange is counted separately.
    auto other = std::make_unique<MusicPresentation>(runtime, accessibility, workspace);
    int calls = 0;
    other->onChange = [&] { ++calls; };
    other->refresh();
    // Destroyed after the walk was queued and before anything ran, so the pending work meets an
    // object that no longer exists. It must neither touch it nor call its onChange.
    other.reset();
    runtime.runUntilIdle();
    EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace velmora::presentation

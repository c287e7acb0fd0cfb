/*
 * Checks where PanelGeometry places the panel, which points of its rounded shape take the mouse,
 * when a movement counts as a drag and which screen a dropped panel belongs to. A table of
 * Placement rows feeds one parameterised test that compares whole rectangles exactly; the other
 * tests call the functions directly with values on either side of a limit. The origin is at the
 * bottom left, so a larger y is higher up.
 */
#include "Velmora/panel/panel_geometry.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velmora {
namespace {

using platform::Point;
using platform::Rect;
using platform::Size;

const Rect S{0, 0, 1440, 900};
const Rect V{0, 0, 1440, 875};

// Without an anchor the panel is centred on the screen and hangs 8 below the visible top: (1440 -
// 220) / 2 = 610 and 875 - 8 - 80 = 787. An anchor is the middle of the panel's top edge:
// Point{1400, 500} asks for x 1290 and y 420, and x is pulled back to 1440 - 12 - 220 = 1208.
struct Placement {
    std::string name;
    Rect screen;
    Rect visible;
    // Height kept free at the screen's top. In the notch row 982 - 38 = 944 is lower than the
    // visible top of 957, so y is 944 - 8 - 80 = 856.
    double safeTop;
    Size size;
    std::optional<Point> anchor;
    Rect expected;
};

class PlacementTable : public ::testing::TestWithParam<Placement> {};

TEST_P(PlacementTable, PlacesThePanel) {
    const Placement& c = GetParam();
    EXPECT_EQ(PanelGeometry::frame(c.screen, c.visible, c.safeTop, c.size, c.anchor), c.expected);
}

const Size collapsed = PanelGeometry::collapsedSize;
const Size expanded = PanelGeometry::expandedSize;

// A side that does not fit shrinks to the visible length less 24, as in 575 - 24 = 551. For
// visible70High, 70 - 24 = 46 is raised to 56; the top gap would then put y at 6, but the bottom
// margin of 12 wins.
INSTANTIATE_TEST_SUITE_P(
    Frames, PlacementTable,
    ::testing::Values(
        Placement{"defaultCollapsed", S, V, 0, collapsed, std::nullopt, {610, 787, 220, 80}},
        Placement{"defaultExpanded", S, V, 0, expanded, std::nullopt, {440, 207, 560, 660}},
        Placement{"anchorCollapsed", S, V, 0, collapsed, Point{1400, 500}, {1208, 420, 220, 80}},
        Placement{"anchorExpanded", S, V, 0, expanded, Point{1400, 500}, {868, 12, 560, 660}},
        Placement{"anchorAboveTheAllowedTop", S, V, 0, collapsed, Point{720, 2000}, {610, 787, 220, 80}},
        Placement{
            "notch", {0, 0, 1512, 982}, {0, 0, 1512, 957}, 38, collapsed, std::nullopt, {646, 856, 220, 80}},
        // A Dock on the left does not move the default centre.
        Placement{
            "centredOnTheFullFrame", S, {70, 0, 1370, 875}, 0, collapsed, std::nullopt, {610, 787, 220, 80}},
        Placement{"visible230Wide",
                  {0, 0, 230, 900},
                  {0, 0, 230, 875},
                  0,
                  collapsed,
                  std::nullopt,
                  {12, 787, 206, 80}},
        // Narrower than 224: 200 wide, and the right bound wins over the left.
        Placement{"visible210Wide",
                  {0, 0, 210, 900},
                  {0, 0, 210, 875},
                  0,
                  collapsed,
                  std::nullopt,
                  {-2, 787, 200, 80}},
        Placement{"visible70High", S, {0, 0, 1440, 70}, 0, collapsed, std::nullopt, {610, 12, 220, 56}},
        Placement{"smallScreenExpanded",
                  {0, 0, 800, 600},
                  {0, 0, 800, 575},
                  0,
                  expanded,
                  std::nullopt,
                  {120, 16, 560, 551}},
        Placement{"screenLeftOfAndAbovePrimary",
                  {-1280, 900, 1280, 1024},
                  {-1280, 900, 1280, 1000},
                  0,
                  collapsed,
                  std::nullopt,
                  {-750, 1812, 220, 80}},
        Placement{"anchorOffTheScreenIsPulledBack", S, V, 0, collapsed, Point{-500, -500}, {12, 12, 220, 80}},
        // The left bound holds "at or below": exactly at the margin stays there.
        Placement{"leftBoundAtTheMargin", S, V, 0, collapsed, Point{122, 500}, {12, 420, 220, 80}},
        // A work area of nothing, or one beside the screen, gives way to the screen.
        Placement{"emptyVisibleFrame", S, {0, 0, 0, 0}, 0, collapsed, std::nullopt, {610, 812, 220, 80}},
        Placement{"visibleFrameOffItsScreen",
                  S,
                  {3000, 0, 800, 600},
                  0,
                  collapsed,
                  std::nullopt,
                  {610, 812, 220, 80}}),
    [](const ::testing::TestParamInfo<Placement>& info) { return info.param.name; });

TEST(PanelGeometry, EmptyVisibleFrameKeepsThePanelOnItsScreen) {
    Rect frame = PanelGeometry::frame(S, {0, 0, 0, 0}, 0, collapsed, std::nullopt);
    // Rules out an empty frame, for which the next equality would hold as 0 = 0.
    EXPECT_GT(PanelGeometry::intersectionArea(S, frame), 0);
    EXPECT_EQ(PanelGeometry::intersectionArea(S, frame), frame.width() * frame.height());
}

struct Hit {
    Point point;
    bool inside;
};

TEST(PanelGeometry, HitShapeOfTheCapsule) {
    // Radius 40 centres the round ends on (40, 40) and (180, 40). (2, 2) is about 53.7 from the
    // first, so outside; (0, 40) is exactly 40 away and inside. The left and bottom edges belong
    // to the shape, the right and top edges do not.
    const Rect capsule{0, 0, 220, 80};
    const std::vector<Hit> hits{
        {{2, 2}, false},    {{40, 40}, true},   {{2, 40}, true},    {{0, 40}, true},   {{110, 0}, true},
        {{218, 78}, false}, {{220, 40}, false}, {{110, 80}, false}, {{-1, 40}, false},
    };
    for (const Hit& h : hits) {
        SCOPED_TRACE(::testing::Message() << "(" << h.point.x << ", " << h.point.y << ")");
        EXPECT_EQ(PanelGeometry::contains(h.point, capsule, 40), h.inside);
        EXPECT_EQ(PanelGeometry::ignoresMouseEvents(false, h.point, capsule), !h.inside);
        // A true first argument keeps the panel receiving the mouse even at the points outside its
        // shape.
        EXPECT_FALSE(PanelGeometry::ignoresMouseEvents(true, h.point, capsule));
    }
}

TEST(PanelGeometry, RadiusIsCappedByHalfTheSides) {
    // A 20-high rectangle rounds with at most 10: (1, 10) is on the rounded end.
    EXPECT_TRUE(PanelGeometry::contains({1, 10}, {0, 0, 100, 20}, 40));
    EXPECT_FALSE(PanelGeometry::contains({1, 1}, {0, 0, 100, 20}, 40));
}

TEST(PanelGeometry, DragStartsAtFourPoints) {
    EXPECT_FALSE(PanelGeometry::isDrag({0, 0}, {3, 0}));
    EXPECT_TRUE(PanelGeometry::isDrag({0, 0}, {4, 0}));
    // The distance is measured diagonally: neither axis reaches 4, but the root of 18 is about
    // 4.24.
    EXPECT_TRUE(PanelGeometry::isDrag({0, 0}, {3, 3}));
    EXPECT_TRUE(PanelGeometry::isDrag({10, 10}, {10, 6}));
}

struct Drop {
    std::string name;
    std::vector<Rect> screens;
    Rect panel;
    std::optional<std::size_t> expected;
};

TEST(PanelGeometry, DropScreen) {
    const Rect left{0, 0, 1440, 900};
    const Rect right{1440, 0, 1920, 1080};
    // Overlap decides, not the position in the list. At x 1330 the panel has 110 on each screen,
    // so the first wins; at 1400 it is 40 against 180; at 1300 it is 140 against 80, and left wins
    // from index 1.
    const std::vector<Drop> drops{
        {"equalOverlapGoesToTheFirst", {left, right}, {1330, 500, 220, 80}, 0},
        {"largerOverlapWins", {left, right}, {1400, 500, 220, 80}, 1},
        {"noOverlapGoesToTheFirst", {left, right}, {5000, 5000, 220, 80}, 0},
        {"largerOverlapWinsWhenListedFirst", {right, left}, {1300, 500, 220, 80}, 1},
        {"noScreens", {}, {0, 0, 220, 80}, std::nullopt},
    };
    for (const Drop& d : drops) {
        SCOPED_TRACE(d.name);
        EXPECT_EQ(PanelGeometry::dropScreenIndex(d.screens, d.panel), d.expected);
    }
}

}  // namespace
}  // namespace velmora

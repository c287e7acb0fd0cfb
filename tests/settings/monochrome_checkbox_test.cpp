/*
 * Compares the shapes and shades computed for a checkbox with exact numbers, without drawing
 * anything. The input is the bounds followed by three flags: ticked, enabled and focused.
 */
#include "Velmora/settings/monochrome_checkbox.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using platform::CheckBoxLook;
using platform::Point;
using platform::Rect;
using platform::Shade;

TEST(MonochromeCheckbox, BoxIsCentredAtTheLeft) {
    for (double height : {18.0, 21.0, 30.0}) {
        auto d = MonochromeCheckbox::drawing({{200, height}, false, true, false});
        // The vertical position is not rounded to whole points: heights 18, 21 and 30 put the box
        // at 2, 3.5 and 8.
        EXPECT_EQ(d.box, Rect(1, (height - 14) / 2, 14, 14)) << height;
        EXPECT_EQ(d.cornerRadius, 3);
        EXPECT_EQ(d.boxFill, (Shade{0, 1}));
        EXPECT_EQ(d.boxStroke, (Shade{0.65, 1}));
        EXPECT_EQ(d.boxLineWidth, 1);
        EXPECT_TRUE(d.tick.empty());
        EXPECT_EQ(d.titleX, 22);
        EXPECT_EQ(d.titleShade, (Shade{1, 1}));
        EXPECT_FALSE(d.focusRing);
    }
}

TEST(MonochromeCheckbox, TickRunsDownThenUpInsideTheBox) {
    auto d = MonochromeCheckbox::drawing({{200, 20}, true, true, false});
    // Box from (1, 3) to (15, 17); y grows downwards.
    ASSERT_EQ(d.tick.size(), 3u);
    // From the box's corner (1, 3) the points lie at (3, 7), (6, 11) and (12, 3).
    EXPECT_EQ(d.tick[0], (Point{4, 10}));
    EXPECT_EQ(d.tick[1], (Point{7, 14}));
    EXPECT_EQ(d.tick[2], (Point{13, 6}));
    EXPECT_GT(d.tick[1].y, d.tick[0].y);
    EXPECT_LT(d.tick[2].y, d.tick[0].y);
    EXPECT_EQ(d.tickShade, (Shade{1, 1}));
    EXPECT_DOUBLE_EQ(d.tickLineWidth, 1.7);
    for (auto p : d.tick) EXPECT_TRUE(d.box.contains(p));
}

TEST(MonochromeCheckbox, DisabledAndFocused) {
    auto disabled = MonochromeCheckbox::drawing({{120, 20}, true, false, false});
    EXPECT_EQ(disabled.boxStroke, (Shade{0.65, 0.4}));
    EXPECT_LT(disabled.titleShade.alpha, 1);
    // Disabling fades the stroke and title but keeps the tick, so the state stays readable.
    EXPECT_EQ(disabled.tick.size(), 3u);

    auto focused = MonochromeCheckbox::drawing({{120, 20}, false, true, true});
    ASSERT_TRUE(focused.focusRing);
    // The ring is inset half a point on every side, so 120 by 20 becomes 119 by 19.
    EXPECT_EQ(*focused.focusRing, Rect(0.5, 0.5, 119, 19));
    EXPECT_EQ(focused.focusRingRadius, 4);
    EXPECT_EQ(focused.focusRingShade, (Shade{1, 1}));
}

}  // namespace
}  // namespace velmora

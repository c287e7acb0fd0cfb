/*
 * Checks the conversions between X11 root coordinates, where y grows downwards, and global ones,
 * where y grows upwards from the bottom left corner of the primary screen. Each rectangle row is
 * converted in both directions, so one table covers a function and its inverse. Points and window
 * positions follow the same flip, with the screen or window height as the base.
 */
#include "Velmora/platform/linux/desktop/x11_coordinates.h"

#include <gtest/gtest.h>

namespace velmora::platform {
namespace {

struct Case {
    const char* what;
    Rect primary;  // root coordinates
    Rect root;
    Rect global;
};

TEST(CoordinatesTest, RootAndGlobalRectanglesTranslateBothWays) {
    // The global y is the primary's bottom edge less the rectangle's bottom edge: 900 - (33 + 80)
    // = 787 for the capsule. With the primary at (1920, 300) the left screen gets x = 0 - 1920 and
    // y = 300 + 900 - 1080 = 120. The fractions are exact in binary, so plain equality holds.
    const Case cases[] = {
        {"the capsule at the top of a 1440 x 900 screen",
         {0, 0, 1440, 900},
         {610, 33, 220, 80},
         {610, 787, 220, 80}},
        {"a rectangle touching the bottom edge", {0, 0, 1440, 900}, {0, 820, 100, 80}, {0, 0, 100, 80}},
        {"the whole primary screen", {0, 0, 1440, 900}, {0, 0, 1440, 900}, {0, 0, 1440, 900}},
        // A second screen to the left of and above the primary one.
        {"a primary screen away from the root's origin",
         {1920, 300, 1440, 900},
         {1920, 300, 1440, 900},
         {0, 0, 1440, 900}},
        {"a screen left of and above the primary one",
         {1920, 300, 1440, 900},
         {0, 0, 1920, 1080},
         {-1920, 120, 1920, 1080}},
        {"a screen below the primary one", {0, 0, 1440, 900}, {0, 900, 1280, 1024}, {0, -1024, 1280, 1024}},
        {"fractional points", {0, 0, 1440, 900}, {10.5, 20.25, 0.5, 0.75}, {10.5, 879, 0.5, 0.75}},
    };
    for (const auto& c : cases) {
        Coordinates coordinates(c.primary);
        EXPECT_EQ(coordinates.globalFromRoot(c.root), c.global) << c.what;
        EXPECT_EQ(coordinates.rootFromGlobal(c.global), c.root) << c.what;
    }
}

TEST(CoordinatesTest, PointsAreRectanglesWithoutHeight) {
    Coordinates coordinates({0, 0, 1440, 900});
    EXPECT_EQ(coordinates.globalFromRoot(Point{0, 0}), (Point{0, 900}));
    EXPECT_EQ(coordinates.globalFromRoot(Point{100, 900}), (Point{100, 0}));
    EXPECT_EQ(coordinates.rootFromGlobal(Point{720, 450}), (Point{720, 450}));
    Coordinates offset({1920, 300, 1440, 900});
    // The primary's bottom edge lies at 300 + 900 = 1200 in root coordinates, which is global 0.
    EXPECT_EQ(offset.globalFromRoot(Point{1920, 1200}), (Point{0, 0}));
    EXPECT_EQ(offset.rootFromGlobal(Point{-1920, 1200}), (Point{0, 0}));
}

// Only the window's height matters here, not the screen: y becomes height - y, so 78 in a window
// 80 high gives 2. The same subtraction leads back.
TEST(CoordinatesTest, WindowPointsCountFromTheBottomLeft) {
    const struct {
        Point topLeft;
        double height;
        Point window;
    } cases[] = {
        {{0, 0}, 80, {0, 80}},
        {{110, 40}, 80, {110, 40}},
        {{2, 78}, 80, {2, 2}},
        {{5, 660}, 660, {5, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Coordinates::windowFromTopLeft(c.topLeft, c.height), c.window);
        EXPECT_EQ(Coordinates::topLeftFromWindow(c.window, c.height), c.topLeft);
    }
}

}  // namespace
}  // namespace velmora::platform

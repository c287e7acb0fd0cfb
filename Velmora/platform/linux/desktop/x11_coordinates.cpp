/*
 * Moves rectangles and points between the root window's y-down axes and the global y-up ones by
 * flipping y about the primary monitor's bottom edge.
 */
#include "Velmora/platform/linux/desktop/x11_coordinates.h"

namespace velmora::platform {

// A rectangle's origin changes from its top to its bottom edge, hence maxY: on a 1920 by 1080
// primary at (0, 0), root y 100 with height 200 becomes 1080 - 300 = 780.
Rect Coordinates::globalFromRoot(const Rect& root) const {
    return {root.minX() - primary_.minX(), primary_.maxY() - root.maxY(), root.width(), root.height()};
}

// The same formula read backwards: it is its own inverse up to the signs.
Rect Coordinates::rootFromGlobal(const Rect& global) const {
    return {global.minX() + primary_.minX(), primary_.maxY() - global.maxY(), global.width(),
            global.height()};
}

Point Coordinates::globalFromRoot(Point root) const {
    return globalFromRoot(Rect{root, Size{}}).origin;
}

Point Coordinates::rootFromGlobal(Point global) const {
    return rootFromGlobal(Rect{global, Size{}}).origin;
}

Point Coordinates::windowFromTopLeft(Point topLeft, double windowHeight) {
    return {topLeft.x, windowHeight - topLeft.y};
}

Point Coordinates::topLeftFromWindow(Point window, double windowHeight) {
    return {window.x, windowHeight - window.y};
}

}  // namespace velmora::platform

/*
 * Computes the panel's rectangle and answers the hit and overlap questions around it, without
 * keeping state. `frame` first settles the usable area, then the size, then the position, since
 * the clamps on x and y need the final width and height. `ignoresMouseEvents` builds on the
 * rounded `contains`, and `dropScreenIndex` on `intersectionArea`.
 */
#include "Velmora/panel/panel_geometry.h"

#include <algorithm>
#include <cmath>

namespace velmora::PanelGeometry {

Rect usableVisibleFrame(const Rect& screen, const Rect& visible) {
    if (visible.isEmpty() || !(intersectionArea(screen, visible) > 0)) return screen;
    return visible;
}

Rect frame(const Rect& screen, const Rect& rawVisible, double safeTop, Size size,
           std::optional<Point> anchor) {
    const Rect visible = usableVisibleFrame(screen, rawVisible);
    // 8 points below the menu bar or the camera housing, whichever reaches lower.
    const double top = std::min(screen.maxY() - safeTop, visible.maxY()) - gapBelowSafeTop;
    const double anchorX = anchor ? anchor->x : screen.midX();
    const double anchorTop = anchor ? anchor->y : top;

    // The lower limit can exceed the room: a visible width of 200 leaves 176, is raised to 200,
    // and the collapsed 220 becomes 200.
    const double width = std::min(std::max(visible.width() - 2 * margin, smallestWidth), size.width);
    const double height = std::min(std::max(visible.height() - 2 * margin, smallestHeight), size.height);

    double x = anchorX - width / 2;
    if (x <= visible.minX() + margin) x = visible.minX() + margin;
    // Last, so that the right edge wins where the two bounds cross.
    x = std::min(x, visible.maxX() - width - margin);

    // An anchor above the limit is pulled down to it; a lower one is kept.
    double y = std::min(top, anchorTop) - height;
    // Applied last, so on a very short screen the bottom margin wins over the top gap.
    if (y < visible.minY() + margin) y = visible.minY() + margin;
    return {x, y, width, height};
}

bool isDrag(Point from, Point to) {
    return std::hypot(to.x - from.x, to.y - from.y) >= dragThreshold;
}

bool contains(Point point, const Rect& rect, double radius) {
    if (!rect.contains(point)) return false;
    const double r = std::min({radius, rect.width() / 2, rect.height() / 2});
    // The nearest point of the inner rectangle. For a 220 by 80 capsule at the origin, (2, 2)
    // gives (40, 40), about 53.7 away and beyond the radius of 40, so it is outside.
    const double cx = std::min(std::max(point.x, rect.minX() + r), rect.maxX() - r);
    const double cy = std::min(std::max(point.y, rect.minY() + r), rect.maxY() - r);
    return r >= std::hypot(point.x - cx, point.y - cy);
}

bool ignoresMouseEvents(bool expanded, Point point, const Rect& frame) {
    if (expanded) return false;
    return !contains(point, frame, collapsedCornerRadius);
}

double intersectionArea(const Rect& a, const Rect& b) {
    const double width = std::min(a.maxX(), b.maxX()) - std::max(a.minX(), b.minX());
    const double height = std::min(a.maxY(), b.maxY()) - std::max(a.minY(), b.minY());
    // Written as a negation so that NaN also counts as no overlap.
    if (!(width > 0) || !(height > 0)) return 0;
    return width * height;
}

std::optional<std::size_t> dropScreenIndex(const std::vector<Rect>& screens, const Rect& panel) {
    if (screens.empty()) return std::nullopt;
    std::size_t best = 0;
    double bestArea = intersectionArea(screens[0], panel);
    for (std::size_t i = 1; i < screens.size(); ++i) {
        const double area = intersectionArea(screens[i], panel);
        if (area > bestArea) {
            best = i;
            bestArea = area;
        }
    }
    return best;
}

}  // namespace velmora::PanelGeometry

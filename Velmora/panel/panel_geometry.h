#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "Velmora/platform/geometry.h"

namespace velmora {

// Where the capsule goes and which of its points take the pointer. Pure
// functions over global coordinates (origin at the bottom left of the primary
// screen, y up); nothing here knows a window system.
namespace PanelGeometry {

using platform::Point;
using platform::Rect;
using platform::Size;

inline constexpr Size collapsedSize{220, 80};
inline constexpr Size expandedSize{560, 660};
inline constexpr double gapBelowSafeTop = 8;
inline constexpr double margin = 12;
inline constexpr double smallestWidth = 200;
inline constexpr double smallestHeight = 56;
inline constexpr double collapsedCornerRadius = 40;
inline constexpr double expandedCornerRadius = 26;
inline constexpr double dragThreshold = 4;

// The visible area a placement may use. One without area, or one that does
// not meet its screen (a desktop that reports a work area of nothing), would
// put the panel off every screen: the screen's own frame stands in for it.
Rect usableVisibleFrame(const Rect& screen, const Rect& visible);

// The panel rectangle of `size` on a screen. `anchor` is the custom position:
// x the panel's horizontal centre, y its top edge.
Rect frame(const Rect& screen, const Rect& visible, double safeTop, Size size, std::optional<Point> anchor);

// True from a distance of 4 points on.
bool isDrag(Point from, Point to);

// Whether `point` lies inside `rect` with its corners rounded by `radius`.
bool contains(Point point, const Rect& rect, double radius);

// Whether the window lets the pointer through to what lies behind it.
bool ignoresMouseEvents(bool expanded, Point point, const Rect& frame);

// The area both rectangles cover; 0 when they do not meet.
double intersectionArea(const Rect& a, const Rect& b);

// The screen a panel dropped at `panel` belongs to: the one it overlaps most,
// the earlier one on equal overlap (so the first when it overlaps none).
// Nothing when there are no screens.
std::optional<std::size_t> dropScreenIndex(const std::vector<Rect>& screens, const Rect& panel);

}  // namespace PanelGeometry
}  // namespace velmora

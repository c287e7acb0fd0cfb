#pragma once

#include "Velmora/platform/geometry.h"

namespace velmora::platform {

// The one translation between global coordinates (origin at the bottom left
// of the primary screen, y up) and those of the X11 root window (origin at its
// top left, y down). Accessibility extents and capture rectangles stay in
// root coordinates; windows, screens and the pointer speak global ones.
//
// With P the primary monitor in root coordinates:
//   x_global = x_root - P.x
//   y_global = (P.y + P.height) - (y_root + height)
class Coordinates {
public:
    // `primary`: the primary monitor's rectangle in root coordinates.
    explicit Coordinates(const Rect& primary) : primary_(primary) {}

    Rect globalFromRoot(const Rect& root) const;
    Rect rootFromGlobal(const Rect& global) const;
    Point globalFromRoot(Point root) const;
    Point rootFromGlobal(Point global) const;

    // Window-local points: X11 measures them from the window's top left,
    // our windows from their bottom left.
    static Point windowFromTopLeft(Point topLeft, double windowHeight);
    static Point topLeftFromWindow(Point window, double windowHeight);

private:
    Rect primary_;
};

}  // namespace velmora::platform

#pragma once

namespace velmora::platform {

// Plain geometry in points (doubles). Which way y grows depends on the space a
// value belongs to: accessibility extents and capture rectangles use the root
// window's space (origin at the top left, y down); window frames and screens
// use global coordinates (origin at the bottom left of the primary screen,
// y up). The conversion lives in one place of the desktop layer.
struct Point {
    double x = 0;
    double y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
    double width = 0;
    double height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
    Point origin;
    Size size;

    Rect() = default;
    Rect(Point o, Size s) : origin(o), size(s) {}
    Rect(double x, double y, double width, double height) : origin{x, y}, size{width, height} {}

    double minX() const { return origin.x; }
    double minY() const { return origin.y; }
    double maxX() const { return origin.x + size.width; }
    double maxY() const { return origin.y + size.height; }
    double midX() const { return origin.x + size.width / 2; }
    double midY() const { return origin.y + size.height / 2; }
    double width() const { return size.width; }
    double height() const { return size.height; }
    bool isEmpty() const { return !(size.width > 0) || !(size.height > 0); }
    // Half-open on the far edges, as point-in-rectangle tests usually are.
    bool contains(Point p) const { return p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY(); }
    // The whole of `r` lies inside.
    bool contains(const Rect& r) const {
        return r.minX() >= minX() && r.maxX() <= maxX() && r.minY() >= minY() && r.maxY() <= maxY();
    }

    friend bool operator==(const Rect&, const Rect&) = default;
};

}  // namespace velmora::platform

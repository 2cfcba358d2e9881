#pragma once
// Screen positions in the desktop's logical pixels, origin at the top left of the virtual
// desktop and y growing downwards (the toolkit's convention).

#include <algorithm>

namespace quillora::ui {

struct Point {
    int x = 0;
    int y = 0;
    bool operator==(const Point&) const = default;
};

struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    int left() const { return x; }
    int top() const { return y; }
    int right() const { return x + width; }    // one past the last column
    int bottom() const { return y + height; }  // one past the last row
    bool contains(Point point) const { return point.x >= x && point.x < right() && point.y >= y && point.y < bottom(); }
    bool operator==(const Rect&) const = default;
};

/// Moves a window whose top-left corner would be `origin` so that it lies inside `area`.
/// A window larger than the area keeps its top-left corner at the area's.
inline Point clampToArea(Point origin, Size size, const Rect& area) {
    const int x = std::max(area.left(), std::min(origin.x, area.right() - size.width));
    const int y = std::max(area.top(), std::min(origin.y, area.bottom() - size.height));
    return {x, y};
}

}  // namespace quillora::ui

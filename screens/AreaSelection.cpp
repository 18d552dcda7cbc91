/*
 * Keeps the drag's start and current corner; current() makes a rectangle of them in any drag
 * direction, and Release rounds it to even sides and applies the minimum.
 */
#include "screens/AreaSelection.h"

#include <algorithm>
#include <cstdlib>

namespace oru::screens {

void AreaSelection::Press(std::int32_t x, std::int32_t y) {
    dragging_ = true;
    startX_ = endX_ = x;
    startY_ = endY_ = y;
}

void AreaSelection::Move(std::int32_t x, std::int32_t y) {
    if (dragging_) {
        endX_ = x;
        endY_ = y;
    }
}

AreaRect AreaSelection::current() const {
    // Dragging from (300, 200) to (100, 50) gives x 100, y 50, width 200, height 150.
    return {.x = std::min(startX_, endX_),
            .y = std::min(startY_, endY_),
            .width = std::abs(endX_ - startX_),
            .height = std::abs(endY_ - startY_)};
}

std::optional<AreaRect> AreaSelection::Release(std::int32_t x, std::int32_t y) {
    if (!dragging_) {
        return std::nullopt;
    }
    Move(x, y);
    dragging_ = false;
    AreaRect area = current();
    // Encoders want even sizes.
    area.width -= area.width % 2;
    area.height -= area.height % 2;
    if (area.width < kMinAreaSide || area.height < kMinAreaSide) {
        return std::nullopt;
    }
    return area;
}

}  // namespace oru::screens

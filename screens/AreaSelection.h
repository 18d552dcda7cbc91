#pragma once

#include <cstdint>
#include <optional>

// Dragging out the part of a monitor to share: a press starts the rectangle, moves stretch it
// to the pointer, a release accepts it when it is large enough.
namespace oru::screens {

struct AreaRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;

    bool operator==(const AreaRect&) const = default;
};

// Smaller areas are not taken: the release is ignored and the user drags again.
inline constexpr std::int32_t kMinAreaSide = 64;

class AreaSelection {
  public:
    void Press(std::int32_t x, std::int32_t y);
    void Move(std::int32_t x, std::int32_t y);
    // The accepted area, normalized with even sides; std::nullopt when no drag runs or the
    // area is smaller than kMinAreaSide either way (the selection then waits for a new drag).
    std::optional<AreaRect> Release(std::int32_t x, std::int32_t y);

    bool dragging() const { return dragging_; }
    // The rectangle as dragged so far, normalized but not rounded; for the outline.
    AreaRect current() const;

  private:
    bool dragging_ = false;
    std::int32_t startX_ = 0;
    std::int32_t startY_ = 0;
    std::int32_t endX_ = 0;
    std::int32_t endY_ = 0;
};

}  // namespace oru::screens

#pragma once

#include <string_view>

#include "desktop/Scene.h"

// Screens place every node themselves; to give a text the room it needs they measure it the
// way the toolkit's renderer lays it out (same font families, weight and size, wrapping at
// words), so what is measured is what will be drawn.
namespace oru::screens {

struct TextExtent {
    float width = 0;
    float height = 0;
};

// On one line when `wrapWidth` is 0 or less; otherwise wrapped within `wrapWidth`, and the
// width is that of the widest line.
TextExtent MeasureText(std::string_view text, const desktop::SceneStyle& style,
                       float wrapWidth = 0);

}  // namespace oru::screens

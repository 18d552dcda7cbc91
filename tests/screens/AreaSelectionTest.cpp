/*
 * Checks the area selection on its own, with no window. A press starts a drag and moves stretch
 * it. A release either accepts the normalized area, with its sides rounded down to even and each
 * at least 64, or refuses it, and in both cases it ends the drag.
 */
#include <gtest/gtest.h>

#include "screens/AreaSelection.h"

namespace oru::screens {
namespace {

TEST(AreaSelectionTest, AReleaseAcceptsANormalizedEvenAreaOfAtLeast64) {
    struct Case {
        const char* name;
        std::int32_t fromX, fromY, toX, toY;
        std::optional<AreaRect> accepted;
    };
    const Case cases[] = {
        {"down and right", 10, 20, 310, 221, AreaRect{10, 20, 300, 200}},
        {"up and left", 310, 221, 10, 20, AreaRect{10, 20, 300, 200}},
        {"odd sides round down", 0, 0, 129, 65, AreaRect{0, 0, 128, 64}},
        {"exactly 64", 5, 5, 69, 69, AreaRect{5, 5, 64, 64}},
        {"65 rounds to 64", 0, 0, 65, 65, AreaRect{0, 0, 64, 64}},
        {"too narrow", 0, 0, 50, 300, std::nullopt},
        {"63 is too short", 0, 0, 300, 63, std::nullopt},
        {"a click", 40, 40, 40, 40, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AreaSelection selection;
        selection.Press(c.fromX, c.fromY);
        // This move goes halfway to the release point, and the accepted area depends only on the
        // press and the release.
        selection.Move(c.toX / 2, c.toY / 2);
        EXPECT_EQ(selection.Release(c.toX, c.toY), c.accepted);
        EXPECT_FALSE(selection.dragging());
    }
}

TEST(AreaSelectionTest, MovesStretchOnlyADragAndARefusedAreaWaitsForTheNext) {
    AreaSelection selection;
    selection.Move(100, 100);
    EXPECT_EQ(selection.Release(200, 200), std::nullopt) << "no press, no area";
    selection.Press(100, 100);
    // The move goes left of and below the press, and current() is already normalized: it starts at
    // the smaller x and y, (40, 100), and is 60 wide and 200 tall.
    selection.Move(40, 300);
    EXPECT_TRUE(selection.dragging());
    EXPECT_EQ(selection.current(), (AreaRect{40, 100, 60, 200}));
    // At 50 wide the area is refused, and the next press starts a new drag.
    EXPECT_EQ(selection.Release(50, 300), std::nullopt);
    selection.Press(0, 0);
    EXPECT_EQ(selection.Release(300, 201), (AreaRect{0, 0, 300, 200}));
}

}  // namespace
}  // namespace oru::screens

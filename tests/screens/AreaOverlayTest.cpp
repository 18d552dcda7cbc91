/*
 * Drives the area overlay through its fixture window, sending pointer and key events in device
 * pixels and catching the overlay's single callback, which reports either the chosen area or
 * nothing on a cancel. Each test counts the callback's calls, because one drag session must be
 * reported exactly once. The veil, hint and outline are read back out of the scene to check what
 * is drawn.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "screens/AreaOverlay.h"
#include "tests/screens/ScreenFixture.h"

namespace oru::screens::test {
namespace {

class AreaOverlayTest : public ScreenTest {
  protected:
    void SetUp() override {
        runtime_ = MakeRuntime(640, 480);
        // Each call is counted and its area kept, so a test can tell a cancel (nullopt) apart from
        // no report at all.
        overlay_.emplace(*runtime_, [this](std::optional<AreaRect> area) {
            ++calls_;
            result_ = area;
        });
    }
    // The overlay was built on *runtime_, so it is destroyed here, before the base fixture tears
    // down.
    void TearDown() override { overlay_.reset(); }

    // Device pixels are scene pixels times the window's scale.
    void Button(bool down, float x, float y) {
        const float scale = runtime_->window().Scale();
        Send(platform::ButtonEvent{.down = down, .x = x * scale, .y = y * scale});
    }
    void Move(float x, float y) {
        const float scale = runtime_->window().Scale();
        Send(platform::PointerMoved{.x = x * scale, .y = y * scale});
    }

    std::optional<AreaOverlay> overlay_;
    int calls_ = 0;
    std::optional<AreaRect> result_;
};

TEST_F(AreaOverlayTest, ShowsItsHintAndOutlinesTheDragUntilAnAreaLargeEnoughIsReleased) {
    const desktop::SceneNode& hint = scene().At(overlay_->hint());
    EXPECT_EQ(hint.text, "Drag the area to share \xC2\xB7 Esc to cancel");
    EXPECT_EQ(hint.style.textColor, 0xFFFFFFFFu);
    EXPECT_EQ(hint.bounds.x, 24.0f);
    EXPECT_EQ(hint.bounds.y, 24.0f);
    EXPECT_EQ(scene().At(overlay_->veil()).style.fillColor, 0xFF000000u);
    EXPECT_FALSE(scene().At(overlay_->outline()).visible);

    Button(true, 100, 50);
    Move(200, 120);
    const desktop::SceneNode& outline = scene().At(overlay_->outline());
    EXPECT_TRUE(outline.visible);
    EXPECT_EQ(outline.style.borderWidth, 3.0f);
    EXPECT_EQ(outline.style.borderColor, 0xFFFFB020u);
    // Only the top byte is tested, so the other bytes may hold anything as long as that byte is
    // zero.
    EXPECT_EQ(outline.style.fillColor >> 24, 0u) << "no fill";
    // The release is 50 scene pixels right of the press (100 to 150), so the area is refused even
    // though it is 300 tall, and the overlay stays open for another drag.
    Button(false, 150, 350);
    EXPECT_EQ(calls_, 0) << "50 wide: the overlay waits for another drag";
    EXPECT_FALSE(scene().At(overlay_->outline()).visible);

    Button(true, 100, 50);
    // From (100, 50) to (400, 251) the area is 300 wide and 201 tall, and the overlay reports it
    // as 200 tall with the odd pixel dropped.
    Button(false, 400, 251);
    ASSERT_EQ(calls_, 1);
    EXPECT_EQ(result_, (AreaRect{100, 50, 300, 200}));
    Send(platform::KeyEvent{.key = platform::Key::Escape});
    EXPECT_EQ(calls_, 1) << "done once";
}

TEST_F(AreaOverlayTest, EscapeOrClosingCancels) {
    Button(true, 10, 10);
    Send(platform::KeyEvent{.key = platform::Key::Escape});
    ASSERT_EQ(calls_, 1);
    EXPECT_EQ(result_, std::nullopt);

    calls_ = 0;
    overlay_.emplace(*runtime_, [this](std::optional<AreaRect> area) {
        ++calls_;
        result_ = area;
    });
    runtime_->RequestClose();
    EXPECT_EQ(calls_, 1);
}

// Where nothing shows through, the monitor's picture lies under the veil, darkened as black at
// 150 of 255 darkens it.
TEST_F(AreaOverlayTest, TheBackdropIsTheMonitorDarkened) {
    // This is a 2 by 1 picture of two four-byte pixels. Each colour byte becomes byte × 105 / 255
    // rounded down (255 − 150 = 105), so 255 → 105, 128 → 52, 10 → 4 and 30 → 12, while the last
    // byte of each pixel stays 255.
    overlay_->SetBackdrop(2, 1, {255, 128, 0, 255, 10, 20, 30, 255});
    const auto& image = scene().At(overlay_->veil()).image;
    ASSERT_TRUE(image);
    const std::vector<std::uint8_t> darkened(image->pixels().begin(), image->pixels().end());
    EXPECT_EQ(darkened, (std::vector<std::uint8_t>{105, 52, 0, 255, 4, 8, 12, 255}));
}

}  // namespace
}  // namespace oru::screens::test

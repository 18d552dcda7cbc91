/*
 * Tests the Scene model: node creation and validation, animations driven by Tick, sliders,
 * scrolling, layers and the draw list, hit testing under modal dialogs, focus cycling, text
 * editing counted in UTF-8 characters, images and hover. The fixture gives Scene a clock that
 * reads now_, and tests pass frame times to Tick as offsets from now_ in units of kMs. Callbacks
 * set through scene_.callbacks() push events into vectors that the tests check in order. Refused
 * operations throw std::invalid_argument with fixed messages, which ExpectInvalid checks word for
 * word.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "desktop/Scene.h"

namespace oru::desktop {
namespace {

using ::testing::ElementsAre;

// One millisecond in Tick's units. An animation given 1000 ends at start + 1000 * kMs, so
// durations are in milliseconds and frame times in nanoseconds.
constexpr std::int64_t kMs = 1'000'000;
// NaN and infinity feed the finiteness checks on bounds, scroll deltas and positions.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Fails when the operation returns normally or throws another message. An exception of another
// type is not caught, so the test fails on it.
void ExpectInvalid(const std::function<void()>& operation, const std::string& text) {
    try {
        operation();
        ADD_FAILURE() << "expected \"" << text << "\"";
    } catch (const std::invalid_argument& error) {
        EXPECT_EQ(error.what(), text);
    }
}

class SceneTest : public ::testing::Test {
  protected:
    // A window body with its content panel, as the runtime builds it.
    void AddShell() {
        root_ = scene_.AddNode(NodeKind::Surface, {0, 0, 800, 600});
        content_ = scene_.AddNode(NodeKind::Panel, {0, 0, 800, 600}, "", root_);
    }

    // Node ids in draw-list order, for comparison with ElementsAre.
    std::vector<NodeId> DrawOrder() const {
        std::vector<NodeId> ids;
        for (const DrawItem& item : scene_.DrawList()) {
            ids.push_back(item.id);
        }
        return ids;
    }

    // Throws when the node is not in the draw list, so a missing node fails the test instead of
    // handing back a reference to nothing.
    const DrawItem& ItemOf(NodeId node) const {
        for (const DrawItem& item : scene_.DrawList()) {
            if (item.id == node) {
                return item;
            }
        }
        throw std::logic_error("node not drawn");
    }

    // The clock starts 5 s in, so tests can step to times before an animation's start without
    // going below zero.
    std::int64_t now_ = 5'000 * kMs;
    // Declared after now_, so the clock reads an initialized value even if Scene asks for the time
    // while it is being built.
    Scene scene_{[this] { return now_; }};
    NodeId root_ = kNoNode;
    NodeId content_ = kNoNode;
};

TEST_F(SceneTest, IdsStartAtOneAndNodesGetTheirKindsDefaults) {
    const NodeId surface = scene_.AddNode(NodeKind::Surface, {0, 0, 10, 10});
    // "h\xC3\xA9llo" is five characters in six bytes. The caret and anchor start at the end of the
    // text.
    const NodeId input = scene_.AddNode(NodeKind::TextInput, {0, 0, 0, 0}, "h\xC3\xA9llo", surface);
    const NodeId text = scene_.AddNode(NodeKind::Text, {0, 0, 1, 1}, "x", surface);
    EXPECT_EQ(surface, 1U);
    EXPECT_EQ(input, 2U);
    EXPECT_EQ(text, 3U);
    // Ids keep counting across kinds and parents. A node without a parent is still accepted.
    EXPECT_EQ(scene_.AddNode(NodeKind::Panel, {}), 4U);

    EXPECT_TRUE(scene_.At(surface).layer);
    EXPECT_TRUE(scene_.At(surface).focusable);
    EXPECT_FALSE(scene_.At(text).focusable);
    EXPECT_FALSE(scene_.At(input).layer);
    EXPECT_EQ(scene_.At(input).caret, 5U) << "characters, not bytes";
    EXPECT_EQ(scene_.At(input).selectionAnchor, 5U);
    EXPECT_TRUE(scene_.dirty());
    EXPECT_TRUE(scene_.layersChanged());
    // Find returns nullptr for an unknown id or kNoNode, where At throws "Missing scene node".
    EXPECT_EQ(scene_.Find(5), nullptr);
    EXPECT_EQ(scene_.Find(kNoNode), nullptr);
}

TEST_F(SceneTest, BoundsMustBeFiniteWithoutNegativeSize) {
    struct Case {
        const char* name;
        SceneRect rect;
        bool valid;
    };
    const Case cases[] = {
        {"zero size", {5, 5, 0, 0}, true},
        {"negative position", {-20, -30, 10, 10}, true},
        {"negative width", {0, 0, -1, 10}, false},
        {"negative height", {0, 0, 10, -0.5f}, false},
        {"NaN x", {kNaN, 0, 10, 10}, false},
        {"infinite y", {0, -kInf, 10, 10}, false},
        {"infinite width", {0, 0, kInf, 10}, false},
        {"NaN height", {0, 0, 10, kNaN}, false},
    };
    // The same rule is checked on AddNode, SetBounds and AnimateBounds for each case.
    const NodeId node = scene_.AddNode(NodeKind::Panel, {0, 0, 1, 1});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::function<void()>> operations = {
            [&] { scene_.AddNode(NodeKind::Panel, c.rect); },
            [&] { scene_.SetBounds(node, c.rect); },
            [&] { scene_.AnimateBounds(node, c.rect, 100); },
        };
        for (const auto& operation : operations) {
            if (c.valid) {
                EXPECT_NO_THROW(operation());
            } else {
                ExpectInvalid(operation, "Invalid scene bounds");
            }
        }
    }
    // The first node plus the two valid cases' AddNode calls make three. A refused AddNode adds
    // nothing.
    EXPECT_EQ(scene_.nodes().size(), 3U) << "nothing added by a rejected call";
}

TEST_F(SceneTest, OperationsOnUnknownNodesThrow) {
    AddShell();
    // An unknown parent is refused with its own message.
    ExpectInvalid([&] { scene_.AddNode(NodeKind::Panel, {}, "", 77); }, "Missing scene parent");
    // Both kNoNode's value 0 and the unused id 77 must be refused by every operation below.
    for (const NodeId missing : {NodeId{0}, NodeId{77}}) {
        SCOPED_TRACE(missing);
        const std::vector<std::function<void()>> operations = {
            [&] { scene_.SetBounds(missing, {}); },
            [&] { scene_.AnimateBounds(missing, {}, 10); },
            [&] { scene_.AnimateFade(missing, {}, {}, 10, false); },
            [&] { scene_.SetText(missing, "x"); },
            [&] { scene_.SetSelection(missing, 0, 0); },
            [&] { scene_.SetSliderRange(missing, 0, 1); },
            [&] { scene_.DragSlider(missing, 1); },
            [&] { scene_.EndSliderDrag(missing); },
            [&] { scene_.ScrollBy(missing, 1, 1); },
            [&] { scene_.SetImage(missing, nullptr); },
            [&] { scene_.SetVideoBackground(missing, nullptr); },
            [&] { scene_.SetLayer(missing, true); },
            [&] { scene_.SetVisible(missing, false); },
            [&] { scene_.SetEnabled(missing, false); },
            [&] { scene_.SetOwner(content_, missing == 0 ? NodeId{78} : missing); },
            [&] { scene_.SetFocus(missing); },
            [&] { scene_.StartBusy(missing); },
            [&] { scene_.At(missing); },
        };
        for (const auto& operation : operations) {
            ExpectInvalid(operation, "Missing scene node");
        }
    }
    // These two queries answer false for an unknown id instead of throwing.
    EXPECT_FALSE(scene_.IsActive(77, false));
    EXPECT_FALSE(scene_.IsReachable(77));
}

TEST_F(SceneTest, KindSpecificOperationsRefuseOtherKinds) {
    AddShell();
    const NodeId view = scene_.AddNode(NodeKind::ScrollView, {0, 0, 10, 10}, "", content_);
    ExpectInvalid([&] { scene_.SetSelection(content_, 0, 0); }, "Not a scene text input");
    ExpectInvalid([&] { scene_.InsertText(view, "x"); }, "Not a scene text input");
    ExpectInvalid([&] { scene_.DeleteSelection(root_); }, "Not a scene text input");
    // A video background is taken as any shared_ptr, here an int, and only panels accept one.
    // Setting nullptr on a panel clears it.
    ExpectInvalid([&] { scene_.SetVideoBackground(view, std::make_shared<int>(1)); },
                  "Video background requires a panel");
    ExpectInvalid([&] { scene_.SetVideoBackground(root_, nullptr); },
                  "Video background requires a panel");

    const auto player = std::make_shared<int>(7);
    scene_.SetVideoBackground(content_, player);
    EXPECT_EQ(scene_.At(content_).videoBackground, player);
    scene_.SetVideoBackground(content_, nullptr);
    EXPECT_EQ(scene_.At(content_).videoBackground, nullptr);
}

// Eased values from the existing formula, for example t = 0.25 gives 1 - 0.75^3 = 0.578125. Tick
// returns true while the animation runs and false from its end on.
TEST_F(SceneTest, BoundsAnimationEasesOutCubically) {
    const NodeId node = scene_.AddNode(NodeKind::Panel, {0, 100, 10, 10});
    const std::int64_t start = now_;
    scene_.AnimateBounds(node, {100, 0, 50, 10}, 1000);
    // e = 1 - (1 - t)^3
    const std::tuple<std::int64_t, float, bool> steps[] = {
        {0, 0.0f, true},        {250, 0.578125f, true}, {500, 0.875f, true},
        {750, 0.984375f, true}, {1000, 1.0f, false},    {1500, 1.0f, false},
    };
    for (const auto& [ms, eased, running] : steps) {
        SCOPED_TRACE(ms);
        EXPECT_EQ(scene_.Tick(start + ms * kMs), running);
        const SceneRect bounds = scene_.At(node).bounds;
        EXPECT_FLOAT_EQ(bounds.x, 100 * eased);
        EXPECT_FLOAT_EQ(bounds.y, 100 - 100 * eased);
        EXPECT_FLOAT_EQ(bounds.width, 10 + 40 * eased);
        EXPECT_FLOAT_EQ(bounds.height, 10);
        // The draw list is checked too, so it must follow the new bounds after each Tick.
        EXPECT_FLOAT_EQ(scene_.DrawList().front().rect.x, bounds.x) << "draw list follows";
    }
}

// SetBounds ends only its own node's animation, at the bounds it sets. The other node keeps moving
// until 1000 ms.
TEST_F(SceneTest, SetBoundsEndsARunningAnimationAtOnce) {
    const NodeId node = scene_.AddNode(NodeKind::Panel, {0, 0, 10, 10});
    const NodeId other = scene_.AddNode(NodeKind::Panel, {0, 0, 10, 10});
    scene_.AnimateBounds(node, {100, 0, 10, 10}, 1000);
    scene_.AnimateBounds(other, {0, 100, 10, 10}, 1000);
    scene_.Tick(now_ + 500 * kMs);
    scene_.SetBounds(node, {7, 7, 7, 7});
    EXPECT_TRUE(scene_.Tick(now_ + 600 * kMs)) << "the other node still moves";
    EXPECT_FALSE(scene_.Tick(now_ + 1000 * kMs));
    EXPECT_EQ(scene_.At(node).bounds, (SceneRect{7, 7, 7, 7}));
    EXPECT_EQ(scene_.At(other).bounds, (SceneRect{0, 100, 10, 10}));
}

TEST_F(SceneTest, ZeroDurationIsDroppedOnTheFirstTickAtItsTarget) {
    const NodeId node = scene_.AddNode(NodeKind::Panel, {0, 0, 10, 10});
    scene_.AnimateBounds(node, {40, 50, 60, 70}, 0);
    scene_.AnimateFade(node, {0.0f, 20}, {1.0f, 0}, 0, true);
    // A frame time from before the animation started still finishes it.
    EXPECT_FALSE(scene_.Tick(now_ - 3 * kMs));
    EXPECT_EQ(scene_.At(node).bounds, (SceneRect{40, 50, 60, 70}));
    EXPECT_FLOAT_EQ(scene_.At(node).opacity, 1.0f);
    EXPECT_FLOAT_EQ(scene_.At(node).contentOffsetY, 0.0f);
}

TEST_F(SceneTest, FadeMovesOpacityAndOffsetAndBouncesOnTheWay) {
    struct Case {
        std::int64_t ms;
        double eased;
        bool running;
    };
    // Ease-out cubic: at 200 ms, t = 0.2 gives 1 - 0.8^3 = 0.488.
    const Case steps[] = {{0, 0.0, true}, {200, 0.488, true}, {500, 0.875, true}, {1000, 1, false}};
    for (const bool bounce : {false, true}) {
        SCOPED_TRACE(bounce ? "bounce" : "plain");
        Scene scene([this] { return now_; });
        const NodeId node = scene.AddNode(NodeKind::Panel, {0, 0, 10, 10});
        // Opacity goes from 0.2 to 1 and the offset from 30 to 10.
        scene.AnimateFade(node, {0.2f, 30}, {1.0f, 10}, 1000, bounce);
        for (const Case& step : steps) {
            SCOPED_TRACE(step.ms);
            EXPECT_EQ(scene.Tick(now_ + step.ms * kMs), step.running);
            // With bounce, the offset is lifted by sin(pi * e) * 8 while running. The lift is 0 at
            // both ends, so the node rests at 10.
            const double lift =
                bounce && step.running ? std::sin(std::numbers::pi * step.eased) * 8 : 0;
            EXPECT_NEAR(scene.At(node).opacity, 0.2 + 0.8 * step.eased, 1e-5);
            EXPECT_NEAR(scene.At(node).contentOffsetY, 30 - 20 * step.eased - lift, 1e-4);
        }
        EXPECT_FLOAT_EQ(scene.At(node).contentOffsetY, 10.0f) << "rests without a lift";
    }
}

// The busy node's committedValue holds whole milliseconds since StartBusy, rounded down. It stays
// at 0 before the start and stops at 5000, where Tick returns false.
TEST_F(SceneTest, BusyIndicatorCountsMillisecondsAndStopsAtTheLimit) {
    const NodeId node = scene_.AddNode(NodeKind::Panel, {0, 0, 10, 10});
    const std::int64_t start = now_;
    scene_.StartBusy(node);
    EXPECT_EQ(scene_.busy().node, node);

    const std::tuple<std::int64_t, std::int32_t, bool> steps[] = {
        {-40 * kMs, 0, true},      {1234 * kMs + 999'999, 1234, true}, {4999 * kMs, 4999, true},
        {5000 * kMs, 5000, false}, {9000 * kMs, 5000, false},
    };
    for (const auto& [offset, elapsed, running] : steps) {
        SCOPED_TRACE(offset);
        EXPECT_EQ(scene_.Tick(start + offset), running);
        EXPECT_EQ(scene_.At(node).committedValue, elapsed);
        EXPECT_EQ(scene_.busy().running, running);
    }

    now_ += 60'000 * kMs;
    // Restarting resets the count to 0.
    scene_.StartBusy(node);
    EXPECT_EQ(scene_.At(node).committedValue, 0);
    EXPECT_TRUE(scene_.Tick(now_ + 10 * kMs));
    // StopBusy makes the next Tick report nothing running but leaves the count where it was.
    scene_.StopBusy();
    EXPECT_FALSE(scene_.Tick(now_ + 20 * kMs));
    EXPECT_EQ(scene_.At(node).committedValue, 10) << "a stopped indicator keeps its phase";
}

// A slider in the shell with range 0 to 10, recording every committed value.
class SliderTest : public SceneTest {
  protected:
    SliderTest() {
        AddShell();
        slider_ = scene_.AddNode(NodeKind::Slider, {10, 10, 200, 20}, "", content_);
        scene_.SetSliderRange(slider_, 0, 10);
        scene_.callbacks().sliderCommitted = [this](NodeId node, int value) {
            commits_.emplace_back(node, value);
        };
    }

    NodeId slider_ = kNoNode;
    std::vector<std::pair<NodeId, int>> commits_;
};

TEST_F(SliderTest, DragClampsToTheRangeAndCommitsOnlyChanges) {
    const std::pair<std::int32_t, std::int32_t> drags[] = {
        {-5, 0}, {15, 10}, {7, 7}, {std::numeric_limits<std::int32_t>::min(), 0}};
    for (const auto& [value, stored] : drags) {
        scene_.DragSlider(slider_, value);
        EXPECT_EQ(scene_.At(slider_).sliderValue, stored) << value;
        EXPECT_TRUE(scene_.At(slider_).dragging);
    }
    scene_.DragSlider(slider_, 4);
    // Only EndSliderDrag commits, and only when the value differs from committedValue.
    scene_.EndSliderDrag(slider_);
    EXPECT_FALSE(scene_.At(slider_).dragging);
    EXPECT_THAT(commits_, ElementsAre(std::pair<NodeId, int>{slider_, 4}));
    EXPECT_EQ(scene_.At(slider_).committedValue, 4);

    // A second end without a drag reports nothing.
    scene_.EndSliderDrag(slider_);
    scene_.DragSlider(slider_, 9);
    scene_.DragSlider(slider_, 4);
    scene_.EndSliderDrag(slider_);
    EXPECT_EQ(commits_.size(), 1U) << "back where it was committed: nothing to report";
}

TEST_F(SliderTest, CancelReturnsToTheCommittedValue) {
    // SetSliderValue also sets the committed value: CancelDrags returns to 3, not to a value from
    // before.
    scene_.SetSliderValue(slider_, 3);
    scene_.DragSlider(slider_, 8);
    // Cancelling restores the committed value and ends the drag, so the next EndSliderDrag has
    // nothing to commit.
    scene_.CancelDrags();
    EXPECT_EQ(scene_.At(slider_).sliderValue, 3);
    EXPECT_FALSE(scene_.At(slider_).dragging);
    scene_.EndSliderDrag(slider_);
    EXPECT_TRUE(commits_.empty());
}

TEST_F(SliderTest, SlidersThatCannotTakeInputIgnoreDrags) {
    const NodeId fresh = scene_.AddNode(NodeKind::Slider, {10, 40, 200, 20}, "", content_);
    const NodeId dialog = scene_.AddNode(NodeKind::Surface, {100, 100, 300, 200}, "", root_);
    struct Case {
        const char* name;
        std::function<void()> arrange;
        NodeId target;
    };
    // Each case makes the slider unable to take input after a first drag to 6. A later drag must
    // not move it, and ending the drag must clear dragging without a commit. The fresh slider has
    // no range and ignores even the first drag.
    const Case cases[] = {
        {"no range yet", [] {}, fresh},
        {"disabled", [&] { scene_.SetEnabled(slider_, false); }, slider_},
        {"parent hidden", [&] { scene_.SetVisible(content_, false); }, slider_},
        {"parent suppressed", [&] { scene_.SetSuppressed(content_, true); }, slider_},
        {"behind a modal dialog", [&] { scene_.SetModal(dialog, true); }, slider_},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scene_.SetSliderValue(c.target, 0);
        scene_.DragSlider(c.target, 6);
        const std::int32_t before = scene_.At(c.target).sliderValue;
        c.arrange();
        scene_.DragSlider(c.target, 2);
        EXPECT_EQ(scene_.At(c.target).sliderValue, before);
        scene_.EndSliderDrag(c.target);
        EXPECT_FALSE(scene_.At(c.target).dragging);
        EXPECT_TRUE(commits_.empty()) << "a drag that cannot end is not committed";
        // Undoes every case's change so the next case starts from an active slider.
        for (const NodeId node : {slider_, content_}) {
            scene_.SetEnabled(node, true);
            scene_.SetVisible(node, true);
            scene_.SetSuppressed(node, false);
        }
        scene_.SetModal(dialog, false);
    }
}

TEST_F(SliderTest, RangeRulesAndOtherKinds) {
    // A minimum above the maximum is refused and the old range stays.
    ExpectInvalid([&] { scene_.SetSliderRange(slider_, 5, 4); }, "Invalid slider range");
    EXPECT_EQ(scene_.At(slider_).sliderMaximum, 10);
    // Equal bounds are allowed, and every drag then lands on that one value.
    scene_.SetSliderRange(slider_, -3, -3);
    scene_.DragSlider(slider_, 100);
    EXPECT_EQ(scene_.At(slider_).sliderValue, -3);

    // Kinds other than Slider are left alone, even with a range no slider may have.
    EXPECT_NO_THROW(scene_.SetSliderRange(content_, 9, 1));
    scene_.DragSlider(content_, 5);
    scene_.EndSliderDrag(content_);
    EXPECT_EQ(scene_.At(content_).sliderValue, 0);
    EXPECT_EQ(scene_.At(content_).sliderMinimum, 0);
}

// A 100 x 100 view at (10, 10) with a button at the top and a panel reaching y = 310, 200 past the
// view's bottom at 110.
class ScrollTest : public SceneTest {
  protected:
    ScrollTest() {
        AddShell();
        view_ = scene_.AddNode(NodeKind::ScrollView, {10, 10, 100, 100}, "", content_);
        scene_.AddNode(NodeKind::Button, {10, 10, 100, 40}, "", view_);
        bottom_ = scene_.AddNode(NodeKind::Panel, {20, 250, 50, 60}, "", view_);
    }

    NodeId view_ = kNoNode;
    NodeId bottom_ = kNoNode;
};

// ScrollBy returns whether the offset changed, and the scene is marked dirty exactly then.
TEST_F(ScrollTest, OffsetStaysWithinTheChildrensExtent) {
    struct Step {
        float dx;
        float dy;
        bool changed;
        float x;
        float y;
    };
    // Children reach y = 310 against a bottom edge at 110, and never past the right edge.
    const Step steps[] = {
        {0, -5, false, 0, 0},    {30, 0, false, 0, 0},  {0, 50, true, 0, 50},
        {0, 1000, true, 0, 200}, {5, 1, false, 0, 200}, {0, -70.5f, true, 0, 129.5f},
        {0, -500, true, 0, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.dy);
        scene_.ClearDirty();
        EXPECT_EQ(scene_.ScrollBy(view_, step.dx, step.dy), step.changed);
        EXPECT_EQ(scene_.dirty(), step.changed);
        EXPECT_FLOAT_EQ(scene_.At(view_).scrollX, step.x);
        EXPECT_FLOAT_EQ(scene_.At(view_).scrollY, step.y);
    }

    scene_.SetVisible(bottom_, false);
    // With the bottom panel hidden, the children end at y 50, inside the view, so there is nothing
    // to scroll.
    EXPECT_FALSE(scene_.ScrollBy(view_, 0, 100)) << "a hidden child takes no room";
}

TEST_F(ScrollTest, OnlyScrollViewsScrollAndDeltasMustBeFinite) {
    scene_.ClearDirty();
    // A view that cannot scroll returns false and leaves the scene clean.
    EXPECT_FALSE(scene_.ScrollBy(content_, 0, 10));
    EXPECT_FALSE(scene_.dirty());
    // A non-finite delta on either axis is refused and the offset stays at 0.
    for (const auto& [dx, dy] :
         {std::pair{kNaN, 0.0f}, std::pair{0.0f, kInf}, std::pair{-kInf, 1.0f}}) {
        ExpectInvalid([&, dx = dx, dy = dy] { scene_.ScrollBy(view_, dx, dy); },
                      "Invalid scroll offset");
    }
    EXPECT_FLOAT_EQ(scene_.At(view_).scrollY, 0);
}

// Root children are drawn in the order they were added, with layers after non-layers. A Surface is
// a layer from the start, so the dialog already draws after the toast.
TEST_F(SceneTest, LayersAreRootChildrenDrawnAboveTheirSiblings) {
    AddShell();
    const NodeId dialog = scene_.AddNode(NodeKind::Surface, {100, 100, 200, 100}, "", root_);
    const NodeId dialogButton = scene_.AddNode(NodeKind::Button, {110, 150, 50, 30}, "", dialog);
    const NodeId toast = scene_.AddNode(NodeKind::Panel, {0, 560, 800, 40}, "", root_);
    const NodeId label = scene_.AddNode(NodeKind::Text, {0, 0, 50, 20}, "", content_);
    EXPECT_THAT(DrawOrder(), ElementsAre(root_, content_, label, toast, dialog, dialogButton));

    scene_.ClearLayersChanged();
    // Making the toast a layer moves it after the dialog and raises layersChanged.
    scene_.SetLayer(toast, true);
    EXPECT_TRUE(scene_.layersChanged());
    EXPECT_THAT(DrawOrder(), ElementsAre(root_, content_, label, dialog, dialogButton, toast));
    scene_.SetLayer(dialog, false);
    // Dropping the dialog's layer leaves the order unchanged, since the dialog still precedes the
    // toast layer.
    EXPECT_THAT(DrawOrder(), ElementsAre(root_, content_, label, dialog, dialogButton, toast));

    // Only direct children of the root may be layers. The root itself and deeper nodes are
    // refused.
    ExpectInvalid([&] { scene_.SetLayer(label, true); },
                  "Only root children establish scene layers");
    ExpectInvalid([&] { scene_.SetLayer(root_, true); },
                  "Only root children establish scene layers");
}

TEST_F(SceneTest, DrawListMovesNodesByTheirScrollingAncestorsAndClipsToThem) {
    AddShell();
    // Two nested scroll views scrolled 50 and 30, checked for how scrolling moves the nodes and
    // narrows their clips.
    const NodeId outer = scene_.AddNode(NodeKind::ScrollView, {100, 100, 300, 300}, "", content_);
    const NodeId inner = scene_.AddNode(NodeKind::ScrollView, {120, 150, 200, 400}, "", outer);
    const NodeId button = scene_.AddNode(NodeKind::Button, {130, 600, 50, 50}, "", inner);
    const NodeId sibling = scene_.AddNode(NodeKind::Panel, {90, 380, 40, 40}, "", outer);
    ASSERT_TRUE(scene_.ScrollBy(outer, 0, 50));
    ASSERT_TRUE(scene_.ScrollBy(inner, 0, 30));

    struct Expected {
        NodeId node;
        SceneRect rect;
        SceneRect clip;
    };
    // Each rect is moved up by all scrolling ancestors: the button moves by 50 + 30 = 80, from y
    // 600 to 520. Each clip is the overlap of the ancestors' moved rects: inner's 100 to 500 and
    // outer's 100 to 400 give y 100 to 400.
    const Expected expected[] = {
        {root_, {0, 0, 800, 600}, {0, 0, 800, 600}},
        {outer, {100, 100, 300, 300}, {0, 0, 800, 600}},
        {inner, {120, 100, 200, 400}, {100, 100, 300, 300}},
        {button, {130, 520, 50, 50}, {120, 100, 200, 300}},
        {sibling, {90, 330, 40, 40}, {100, 100, 300, 300}},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.node);
        EXPECT_EQ(ItemOf(e.node).rect, e.rect);
        EXPECT_EQ(ItemOf(e.node).clip, e.clip);
        // A draw item's index points back at its node in nodes().
        EXPECT_EQ(scene_.nodes()[ItemOf(e.node).index].id, e.node);
    }

    // The button lies below the visible part of both views: only its clip says so.
    EXPECT_EQ(scene_.HitTest({140, 530}), content_);
    ASSERT_TRUE(scene_.ScrollBy(outer, 0, 100));
    ASSERT_TRUE(scene_.ScrollBy(inner, 0, 70));
    // After scrolls of 150 and 100, the button moves from y 600 to 350, inside both clips, and can
    // be hit.
    EXPECT_EQ(ItemOf(button).rect, (SceneRect{130, 350, 50, 50}));
    EXPECT_EQ(scene_.HitTest({140, 360}), button);
}

TEST_F(SceneTest, DrawListTellsWhatIsShown) {
    AddShell();
    const NodeId popup = scene_.AddNode(NodeKind::Panel, {0, 0, 10, 10}, "", root_);
    const NodeId item = scene_.AddNode(NodeKind::Button, {0, 0, 10, 10}, "", popup);
    const NodeId opener = scene_.AddNode(NodeKind::Button, {0, 0, 10, 10}, "", content_);
    // The popup sits under the root but is owned by a button in the content.
    scene_.SetOwner(popup, opener);
    EXPECT_TRUE(ItemOf(item).shown);
    scene_.SetVisible(opener, false);
    // Hiding the owner makes the popup and its items not shown, while the rest stays shown.
    EXPECT_FALSE(ItemOf(item).shown) << "the owner hides it";
    EXPECT_FALSE(ItemOf(popup).shown);
    EXPECT_TRUE(ItemOf(content_).shown);
}

// A window with a button and a text on its content, and a dialog sheet with two buttons and a
// popup that belongs to the dialog's second button.
class ModalTest : public SceneTest {
  protected:
    // The popup is a root-level layer owned by the dialog's More button, so it counts as part of
    // the dialog without being its child.
    ModalTest() {
        AddShell();
        contentButton_ = scene_.AddNode(NodeKind::Button, {20, 20, 100, 40}, "Start", content_);
        scene_.AddNode(NodeKind::Text, {20, 80, 100, 20}, "Ready", content_);
        contentInput_ = scene_.AddNode(NodeKind::TextInput, {20, 120, 200, 30}, "", content_);
        dialog_ = scene_.AddNode(NodeKind::Surface, {200, 150, 400, 300}, "", root_);
        ok_ = scene_.AddNode(NodeKind::Button, {220, 380, 80, 40}, "OK", dialog_);
        more_ = scene_.AddNode(NodeKind::Button, {320, 380, 80, 40}, "More", dialog_);
        popup_ = scene_.AddNode(NodeKind::Panel, {320, 420, 120, 80}, "", root_);
        popupItem_ = scene_.AddNode(NodeKind::Button, {325, 425, 110, 30}, "Copy", popup_);
        scene_.SetLayer(popup_, true);
        scene_.SetOwner(popup_, more_);
    }

    // Calls NextFocus repeatedly; each call continues from the focus the previous one left.
    std::vector<NodeId> TabCycle(bool forward, NodeId scope, std::size_t steps) {
        std::vector<NodeId> visited;
        for (std::size_t i = 0; i < steps; ++i) {
            visited.push_back(scene_.NextFocus(forward, scope));
        }
        return visited;
    }

    NodeId contentButton_ = kNoNode;
    NodeId contentInput_ = kNoNode;
    NodeId dialog_ = kNoNode;
    NodeId ok_ = kNoNode;
    NodeId more_ = kNoNode;
    NodeId popup_ = kNoNode;
    NodeId popupItem_ = kNoNode;
};

TEST_F(ModalTest, HitTestingTakesTheTopmostNodeThatTakesInput) {
    struct Case {
        const char* name;
        ScenePoint point;
        NodeId expected;
    };
    // When modal, everything outside the dialog and its owned popup gives kNoNode.
    const auto table = [&](bool modal) -> std::vector<Case> {
        return {
            {"content button", {30, 30}, modal ? kNoNode : contentButton_},
            {"text is passed through", {30, 90}, modal ? kNoNode : content_},
            {"right edge is outside", {120, 30}, modal ? kNoNode : content_},
            {"dialog body", {250, 200}, dialog_},
            {"dialog button", {230, 390}, ok_},
            {"owned popup over the dialog edge", {330, 430}, popupItem_},
            {"owned popup outside the dialog", {330, 470}, popup_},
            {"outside the window", {900, 30}, kNoNode},
        };
    };
    for (const bool modal : {false, true}) {
        scene_.SetModal(dialog_, modal);
        for (const Case& c : table(modal)) {
            SCOPED_TRACE(std::string(c.name) + (modal ? " (modal)" : ""));
            EXPECT_EQ(scene_.HitTest(c.point), c.expected);
        }
    }

    // A disabled button passes the point to the dialog. A disabled modal dialog still blocks the
    // content; only hiding it stops that.
    scene_.SetEnabled(ok_, false);
    EXPECT_EQ(scene_.HitTest({230, 390}), dialog_) << "a disabled button lets the click through";
    scene_.SetEnabled(dialog_, false);
    EXPECT_EQ(scene_.HitTest({30, 30}), kNoNode) << "a disabled dialog still blocks";
    scene_.SetVisible(dialog_, false);
    EXPECT_EQ(scene_.HitTest({30, 30}), contentButton_) << "a hidden one does not";
    // The popup is owned by a button of the hidden dialog, so it is no longer hit either.
    EXPECT_EQ(scene_.HitTest({330, 430}), content_) << "its popup went with it";
}

TEST_F(ModalTest, ZeroSizedNodesAreNeverHit) {
    const NodeId empty = scene_.AddNode(NodeKind::Button, {20, 20, 0, 40}, "", content_);
    // The node is active, yet zero width keeps HitTest from ever returning it.
    ASSERT_TRUE(scene_.IsActive(empty, true));
    EXPECT_EQ(scene_.HitTest({20, 30}), contentButton_);
}

// Forward order is drawing order over focusable, reachable nodes, wrapping to the root. Panels and
// texts are skipped. From no focus, going backwards starts at the last node.
TEST_F(ModalTest, TabVisitsWhatIsReachableInDrawingOrder) {
    EXPECT_THAT(TabCycle(true, kNoNode, 8), ElementsAre(root_, contentButton_, contentInput_,
                                                        dialog_, ok_, more_, popupItem_, root_));
    scene_.ClearFocus();
    EXPECT_THAT(TabCycle(false, kNoNode, 3), ElementsAre(popupItem_, more_, ok_));

    scene_.SetModal(dialog_, true);
    // Under the modal, focus outside the dialog is refused and stays on ok_, where the backward
    // cycle stopped.
    EXPECT_FALSE(scene_.SetFocus(contentButton_));
    EXPECT_EQ(scene_.focus(), ok_);
    scene_.ClearFocus();
    EXPECT_THAT(TabCycle(true, kNoNode, 5), ElementsAre(dialog_, ok_, more_, popupItem_, dialog_));
    // With a scope, only the scope's descendants take part. The popup is not the dialog's
    // descendant and is left out of this cycle.
    EXPECT_THAT(TabCycle(true, dialog_, 3), ElementsAre(ok_, more_, ok_));

    scene_.SetEnabled(more_, false);
    // With More disabled, the scoped cycle has one member and keeps returning it.
    EXPECT_THAT(TabCycle(false, dialog_, 2), ElementsAre(ok_, ok_));
    // The popup item has no descendants, so no node can be found.
    EXPECT_EQ(scene_.NextFocus(true, popupItem_), kNoNode) << "a scope without descendants";
}

TEST_F(ModalTest, FocusChangesAreReported) {
    std::vector<std::pair<NodeId, bool>> changes;
    scene_.callbacks().focusChanged = [&](NodeId node, bool focused) {
        changes.emplace_back(node, focused);
    };
    EXPECT_TRUE(scene_.SetFocus(ok_));
    // Focusing the node that already has focus returns true without a second report.
    EXPECT_TRUE(scene_.SetFocus(ok_));
    EXPECT_FALSE(scene_.SetFocus(content_)) << "a panel is not focusable";
    EXPECT_TRUE(scene_.SetFocus(more_));
    scene_.ClearFocus();
    // Clearing focus reports the loss once; the second clear finds nothing focused.
    scene_.ClearFocus();
    EXPECT_THAT(changes, ElementsAre(std::pair{ok_, true}, std::pair{ok_, false},
                                     std::pair{more_, true}, std::pair{more_, false}));
}

TEST_F(ModalTest, ActivityFollowsParentsAndOwnersWithoutLoopingOnCycles) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool active;
        bool activeIgnoringEnabled;
    };
    // The second flag decides whether disabled nodes count. Hiding or suppressing along the parent
    // or owner chain always makes the popup item inactive, while disabling its owner only does
    // when enabled is checked.
    const Case cases[] = {
        {"as built", [] {}, true, true},
        {"owner disabled", [&] { scene_.SetEnabled(more_, false); }, false, true},
        {"owner's parent hidden", [&] { scene_.SetVisible(dialog_, false); }, false, false},
        {"own parent suppressed", [&] { scene_.SetSuppressed(popup_, true); }, false, false},
        {"owner cycle", [&] { scene_.SetOwner(dialog_, popupItem_); }, true, true},
        {"owner cycle through a suppressed node",
         [&] {
             scene_.SetOwner(dialog_, popupItem_);
             scene_.SetSuppressed(popup_, true);
         },
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case is undone at the end of the loop before the next starts.
        c.arrange();
        EXPECT_EQ(scene_.IsActive(popupItem_, true), c.active);
        EXPECT_EQ(scene_.IsActive(popupItem_, false), c.activeIgnoringEnabled);
        for (const NodeId node : {more_, dialog_, popup_, ok_}) {
            scene_.SetEnabled(node, true);
            scene_.SetVisible(node, true);
            scene_.SetSuppressed(node, false);
        }
        scene_.SetOwner(dialog_, kNoNode);
    }
}

TEST_F(ModalTest, OnlyActiveReachableButtonsActivate) {
    std::vector<NodeId> activated;
    scene_.callbacks().activated = [&](NodeId node) { activated.push_back(node); };
    EXPECT_TRUE(scene_.Activate(contentButton_));
    // A text input is not activated, even when active.
    EXPECT_FALSE(scene_.Activate(contentInput_));
    scene_.SetModal(dialog_, true);
    EXPECT_FALSE(scene_.Activate(contentButton_));
    // Under the modal, the popup item still activates, since it is owned by a button of the
    // dialog.
    EXPECT_TRUE(scene_.Activate(popupItem_));
    EXPECT_THAT(activated, ElementsAre(contentButton_, popupItem_));
}

// One input holding five characters in eleven bytes, recording each text change with whether the
// user made it.
class TextInputTest : public SceneTest {
  protected:
    TextInputTest() {
        // "a é € 😀 b": one, two, three and four bytes a character.
        input_ = scene_.AddNode(NodeKind::TextInput, {0, 0, 200, 30},
                                "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"
                                "b");
        scene_.callbacks().textChanged = [this](NodeId node, bool byUser, const std::string& text) {
            changes_.emplace_back(node, byUser, text);
        };
    }

    NodeId input_ = kNoNode;
    std::vector<std::tuple<NodeId, bool, std::string>> changes_;
};

TEST_F(TextInputTest, EditsCountCharactersNotBytes) {
    struct Step {
        const char* name;
        std::size_t anchor;
        std::size_t caret;
        const char* insert;  // nullptr: delete the selection
        const char* text;
        std::size_t caretAfter;
    };
    // Anchor 99 clamps to the end of "aüokb" (5), so the selection 4 to 5 is "b", replaced by "€!"
    // with the caret after it at 6.
    const Step steps[] = {
        {"delete é € forwards", 1, 3, nullptr,
         "a\xF0\x9F\x98\x80"
         "b",
         1},
        {"insert ü at the caret", 1, 1, "\xC3\xBC",
         "a\xC3\xBC\xF0\x9F\x98\x80"
         "b",
         2},
        {"replace 😀 selected backwards", 3, 2, "ok",
         "a\xC3\xBC"
         "okb",
         4},
        {"positions past the end are clamped", 99, 4, "\xE2\x82\xAC!",
         "a\xC3\xBC"
         "ok\xE2\x82\xAC!",
         6},
        {"select all and delete", 0, 6, nullptr, "", 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        scene_.SetSelection(input_, step.anchor, step.caret);
        if (step.insert != nullptr) {
            scene_.InsertText(input_, step.insert);
        } else {
            EXPECT_TRUE(scene_.DeleteSelection(input_));
        }
        EXPECT_EQ(scene_.At(input_).text, step.text);
        EXPECT_EQ(scene_.At(input_).caret, step.caretAfter);
        EXPECT_EQ(scene_.At(input_).selectionAnchor, step.caretAfter);
        ASSERT_FALSE(changes_.empty());
        // Every edit reports the whole new text with byUser true.
        EXPECT_EQ(changes_.back(), std::make_tuple(input_, true, std::string(step.text)));
    }
    EXPECT_EQ(changes_.size(), std::size(steps));
}

TEST_F(TextInputTest, SelectionIsClampedAndEmptySelectionsDeleteNothing) {
    // The anchor clamps to the text's length of 5 characters; the caret 2 is kept as given.
    scene_.SetSelection(input_, 40, 2);
    EXPECT_EQ(scene_.At(input_).selectionAnchor, 5U);
    EXPECT_EQ(scene_.At(input_).caret, 2U);
    scene_.SetSelection(input_, 3, 3);
    // An empty selection deletes nothing and returns false. Inserting an empty string reports no
    // change.
    EXPECT_FALSE(scene_.DeleteSelection(input_));
    scene_.InsertText(input_, "");
    EXPECT_TRUE(changes_.empty());
}

TEST_F(TextInputTest, SetTextReportsOnlyRealChangesAndMovesTheCaretToTheEnd) {
    scene_.SetSelection(input_, 0, 1);
    // Setting the same text reports nothing but still moves the caret and anchor to the end.
    scene_.SetText(input_, scene_.At(input_).text);
    EXPECT_TRUE(changes_.empty());
    EXPECT_EQ(scene_.At(input_).selectionAnchor, 5U);
    EXPECT_EQ(scene_.At(input_).caret, 5U);

    scene_.SetText(input_, "\xE6\x97\xA5\xE6\x9C\xAC");
    // The new text is two three-byte characters, so the caret lands at 2. The report has byUser
    // false.
    EXPECT_EQ(scene_.At(input_).caret, 2U);
    EXPECT_THAT(changes_, ElementsAre(std::make_tuple(input_, false,
                                                      std::string("\xE6\x97\xA5\xE6\x9C\xAC"))));
}

TEST_F(TextInputTest, MalformedTextKeepsPositionsInsideTheText) {
    // A stray continuation byte joins the character before it.
    scene_.SetText(input_, "\x80x\xA9y\xE2\x82");
    // The bytes group as [80], [x A9], [y], [E2 82], so there are 4 characters and the caret lands
    // at 4.
    EXPECT_EQ(scene_.At(input_).caret, 4U);
    scene_.SetSelection(input_, 1, 2);
    EXPECT_TRUE(scene_.DeleteSelection(input_));
    EXPECT_EQ(scene_.At(input_).text, "\x80y\xE2\x82");
    // Position 9 clamps to 3. The inserted continuation bytes join the cut-off last character, so
    // the count stays 3.
    scene_.SetSelection(input_, 9, 9);
    scene_.InsertText(input_, "\xA9\xA9");
    EXPECT_EQ(scene_.At(input_).text, "\x80y\xE2\x82\xA9\xA9");
    EXPECT_EQ(scene_.At(input_).caret, 3U);
}

// The callback adds 64 nodes and unsets itself. The edit must still finish, leaving the input plus
// 64 panels.
TEST_F(TextInputTest, CallbacksMayChangeTheScene) {
    scene_.callbacks().textChanged = [this](NodeId, bool, const std::string&) {
        for (int i = 0; i < 64; ++i) {
            scene_.AddNode(NodeKind::Panel, {});
        }
        scene_.callbacks().textChanged = nullptr;
    };
    scene_.SetSelection(input_, 0, 5);
    scene_.InsertText(input_, "new");
    EXPECT_EQ(scene_.At(input_).text, "new");
    EXPECT_EQ(scene_.nodes().size(), 65U);
}

TEST(SceneImageTest, PixelsMustMatchTheStatedSize) {
    struct Case {
        const char* name;
        std::int32_t width;
        std::int32_t height;
        std::size_t bytes;
        bool valid;
    };
    // A valid image has width * height * 4 bytes, for example 2 * 3 * 4 = 24. Zero rows need zero
    // bytes. Negative sizes, and huge sizes that do not match the 16 bytes given, are refused.
    const Case cases[] = {
        {"2 x 3", 2, 3, 24, true},
        {"one byte short", 2, 3, 23, false},
        {"one byte over", 2, 3, 25, false},
        {"empty", 0, 0, 0, true},
        {"no rows but bytes", 4, 0, 4, false},
        {"negative width", -2, -3, 24, false},
        {"larger than memory", 0x7FFFFFFF, 0x7FFFFFFF, 16, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto make = [&] {
            return SceneImage::FromBgra(c.width, c.height, std::vector<std::uint8_t>(c.bytes));
        };
        if (c.valid) {
            EXPECT_EQ(make()->pixels().size(), c.bytes);
        } else {
            ExpectInvalid(make, "Invalid scene image");
        }
    }
}

TEST_F(SceneTest, AnEmptyImageClearsTheNodesImage) {
    const NodeId node = scene_.AddNode(NodeKind::Panel, {0, 0, 10, 10});
    const auto image = SceneImage::FromBgra(1, 1, {1, 2, 3, 4});
    scene_.SetImage(node, image);
    EXPECT_EQ(scene_.At(node).image, image);
    // Setting a 0 x 0 image leaves the node with no image at all.
    scene_.SetImage(node, SceneImage::FromBgra(0, 0, {}));
    EXPECT_EQ(scene_.At(node).image, nullptr);
}

TEST_F(SceneTest, HoverReportsLeavingAndEntering) {
    AddShell();
    std::vector<std::pair<NodeId, bool>> changes;
    scene_.callbacks().hoverChanged = [&](NodeId node, bool inside) {
        changes.emplace_back(node, inside);
    };
    scene_.SetHovered(root_);
    // Hovering the same node again reports nothing. A change reports the old node leaving before
    // the new one entering, and kNoNode reports only the leave.
    scene_.SetHovered(root_);
    scene_.SetHovered(content_);
    scene_.SetHovered(kNoNode);
    EXPECT_THAT(changes, ElementsAre(std::pair{root_, true}, std::pair{root_, false},
                                     std::pair{content_, true}, std::pair{content_, false}));
}

}  // namespace
}  // namespace oru::desktop

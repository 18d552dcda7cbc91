/*
 * Checks how a Scene tree is described for accessibility and how changes between two descriptions
 * become events. The fixture builds a window-sized surface with a content panel under it, and
 * tests add nodes under the panel, change their state through Scene setters, then read the result
 * through DescribeNode, DescribeWindow or DescribeScene. The events tests take a DescribeScene
 * snapshot before and after the changes, pass both to RaiseChanges, and record what registered
 * listeners receive in the order it arrives. Registration lifetime is checked separately: moving,
 * resetting from inside a callback, and outliving its AccessibilityEvents.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "desktop/Accessibility.h"
#include "desktop/Scene.h"

namespace oru::desktop {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class AccessibilityTest : public ::testing::Test {
  protected:
    // Every test node hangs under content_, so the panel is the expected parent, and disabling it
    // in one case disables its children.
    AccessibilityTest() {
        root_ = scene_.AddNode(NodeKind::Surface, {0, 0, 800, 600});
        content_ = scene_.AddNode(NodeKind::Panel, {0, 0, 800, 600}, "", root_);
    }

    AccessibleElement Describe(NodeId node) const { return DescribeNode(scene_, node, window_); }

    // The Scene is given a callback that always returns zero.
    Scene scene_{[] { return std::int64_t{0}; }};
    // The window rectangle matches the root surface, so nodes inside it start on screen unless a
    // case moves, hides or disables them.
    AccessibleWindow window_{"ORU Stream Host", {0, 0, 800, 600}};
    NodeId root_ = kNoNode;
    NodeId content_ = kNoNode;
};

TEST_F(AccessibilityTest, KindsMapToControlTypesAndPatterns) {
    struct Case {
        NodeKind kind;
        ControlType type;
        AccessiblePatterns patterns;
        bool focusable;
    };
    const Case cases[] = {
        {NodeKind::Panel, ControlType::Pane, {}, false},
        {NodeKind::ScrollView, ControlType::Pane, {.scroll = true}, true},
        {NodeKind::Surface, ControlType::Pane, {}, true},
        {NodeKind::Button, ControlType::Button, {.invoke = true}, true},
        {NodeKind::Text, ControlType::Text, {}, false},
        {NodeKind::TextInput, ControlType::Edit, {.value = true}, true},
        {NodeKind::InputSurface, ControlType::Pane, {}, true},
        {NodeKind::Slider, ControlType::Slider, {}, true},
    };
    // All cases add to the same content panel, so later nodes are siblings of earlier ones; each
    // is described right after it is added.
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        const NodeId node = scene_.AddNode(c.kind, {10, 10, 50, 20}, "Label", content_);
        const AccessibleElement element = Describe(node);
        EXPECT_EQ(element.controlType, c.type);
        EXPECT_EQ(element.patterns, c.patterns);
        EXPECT_EQ(element.keyboardFocusable, c.focusable);
        EXPECT_EQ(element.frameworkId, "ORU Scene");
        EXPECT_EQ(element.parent, content_);
        // Only a text input reports its text as a value; every other kind reports an empty value,
        // even with the same label.
        EXPECT_EQ(element.value, c.kind == NodeKind::TextInput ? "Label" : "");
    }
}

TEST_F(AccessibilityTest, WindowAndNodeIdentity) {
    // Pads the scene with panels so that the button gets id 42; the assertion below confirms that
    // id before the automation id text is checked.
    while (scene_.nodes().size() < 41) {
        scene_.AddNode(NodeKind::Panel, {}, "", content_);
    }
    const NodeId button = scene_.AddNode(NodeKind::Button, {0, 0, 10, 10}, "Start", content_);
    ASSERT_EQ(button, 42U);
    EXPECT_EQ(Describe(button).automationId, "oru-node-42");
    EXPECT_EQ(Describe(button).name, "Start");
    scene_.SetAccessibleLabel(button, "Start streaming");
    EXPECT_EQ(Describe(button).name, "Start streaming");
    // Clearing the label with nullopt brings back the node's own text as the name.
    scene_.SetAccessibleLabel(button, std::nullopt);
    EXPECT_EQ(Describe(button).name, "Start");

    const AccessibleElement window = DescribeWindow(window_);
    EXPECT_EQ(window.controlType, ControlType::Window);
    EXPECT_EQ(window.automationId, "oru-shell");
    EXPECT_EQ(window.frameworkId, "ORU Scene");
    EXPECT_EQ(window.name, "ORU Stream Host");
    // The window element stands for no scene node.
    EXPECT_EQ(window.node, kNoNode);

    const std::vector<AccessibleElement> all = DescribeScene(scene_, window_);
    // One element for the window plus one for each of the 42 scene nodes; the window comes first
    // and the newest node last.
    ASSERT_EQ(all.size(), 43U);
    EXPECT_EQ(all.front().automationId, "oru-shell");
    EXPECT_EQ(all.back().automationId, "oru-node-42");
}

TEST_F(AccessibilityTest, ButtonRolesGiveTheItemStatus) {
    struct Case {
        NodeKind kind;
        std::int32_t role;
        const char* status;
    };
    // Only a Button shows an item status, and only for roles 7 and 14; other roles on a button,
    // and the same roles on other kinds, give an empty status.
    const Case cases[] = {
        {NodeKind::Button, 7, "Selected"}, {NodeKind::Button, 14, "Window open"},
        {NodeKind::Button, 0, ""},         {NodeKind::Button, 6, ""},
        {NodeKind::Panel, 7, ""},          {NodeKind::Text, 14, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.role);
        const NodeId node = scene_.AddNode(c.kind, {0, 0, 10, 10}, "", content_);
        SceneStyle style;
        style.role = c.role;
        scene_.SetStyle(node, style);
        EXPECT_EQ(Describe(node).itemStatus, c.status);
    }
}

TEST_F(AccessibilityTest, RangeValueNeedsARange) {
    const NodeId slider = scene_.AddNode(NodeKind::Slider, {0, 0, 100, 10}, "", content_);
    // A slider with no range set does not offer the range-value pattern.
    EXPECT_FALSE(Describe(slider).patterns.rangeValue) << "no range yet";
    scene_.SetSliderRange(slider, 10, 20);
    scene_.DragSlider(slider, 15);
    const AccessibleElement element = Describe(slider);
    EXPECT_TRUE(element.patterns.rangeValue);
    EXPECT_EQ(element.rangeMinimum, 10);
    EXPECT_EQ(element.rangeMaximum, 20);
    EXPECT_EQ(element.rangeValue, 15);
}

TEST_F(AccessibilityTest, EnabledAndOffscreenStates) {
    const NodeId button = scene_.AddNode(NodeKind::Button, {10, 10, 100, 30}, "Go", content_);
    // The dialog is a sibling of content_ under root_, so making it modal affects the button
    // without being its ancestor.
    const NodeId dialog = scene_.AddNode(NodeKind::Surface, {200, 200, 200, 100}, "", root_);
    const NodeId view = scene_.AddNode(NodeKind::ScrollView, {10, 100, 100, 50}, "", content_);
    const NodeId row = scene_.AddNode(NodeKind::Button, {10, 180, 100, 30}, "Row", view);
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool enabled;
        bool offscreen;
    };
    // Each case starts from the state as built: after checking, the loop undoes every change any
    // case could make, so the cases do not add up.
    const Case cases[] = {
        {"as built", [] {}, true, false},
        {"disabled", [&] { scene_.SetEnabled(button, false); }, false, false},
        {"parent disabled", [&] { scene_.SetEnabled(content_, false); }, false, false},
        {"behind a modal dialog", [&] { scene_.SetModal(dialog, true); }, false, false},
        {"hidden", [&] { scene_.SetVisible(button, false); }, false, true},
        {"no area",
         [&] {
             // Zero width makes the button offscreen while it stays enabled.
             scene_.SetBounds(button, {10, 10, 0, 30});
         },
         true, true},
        {"window minimized", [&] { window_.minimized = true; }, true, true},
        {"window hidden", [&] { window_.hidden = true; }, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        const AccessibleElement element = Describe(button);
        EXPECT_EQ(element.enabled, c.enabled);
        EXPECT_EQ(element.offscreen, c.offscreen);
        // The window counts as offscreen only while it is minimized or hidden.
        EXPECT_EQ(DescribeWindow(window_).offscreen, window_.minimized || window_.hidden);
        scene_.SetEnabled(button, true);
        scene_.SetEnabled(content_, true);
        scene_.SetVisible(button, true);
        scene_.SetModal(dialog, false);
        scene_.SetBounds(button, {10, 10, 100, 30});
        window_.minimized = window_.hidden = false;
    }

    // The row starts at y 180, below the view's visible span of y 100 to 150.
    EXPECT_TRUE(Describe(row).offscreen) << "below the visible part of its view";
    // After scrolling by 60 the row is reported at 180 - 60 = 120, inside the view, so it is no
    // longer offscreen.
    ASSERT_TRUE(scene_.ScrollBy(view, 0, 60));
    EXPECT_FALSE(Describe(row).offscreen);
    EXPECT_EQ(Describe(row).bounds, (SceneRect{10, 120, 100, 30}));
    EXPECT_FLOAT_EQ(Describe(view).scrollY, 60);
}

class AccessibilityEventsTest : public AccessibilityTest {
  protected:
    // The returned registration must be held, since the test below shows that destroying it
    // removes the listener.
    AccessibilityEvents::Registration Record() {
        return events_.Listen([this](const AccessibilityEvent& event) { seen_.push_back(event); });
    }

    std::vector<AccessibleElement> Snapshot() const { return DescribeScene(scene_, window_); }

    AccessibilityEvents events_;
    std::vector<AccessibilityEvent> seen_;
};

TEST_F(AccessibilityEventsTest, NothingIsRaisedWithoutListeners) {
    const auto before = Snapshot();
    scene_.AddNode(NodeKind::Button, {0, 0, 10, 10}, "New", content_);
    // Runs with a scene change but no listener, and the sink still reports nothing listening
    // afterwards.
    RaiseChanges(before, Snapshot(), events_);
    EXPECT_FALSE(events_.listening());
    {
        AccessibilityEvents::Registration registration = Record();
        EXPECT_EQ(events_.listenerCount(), 1U);
        // Moving a registration keeps one listener rather than adding or dropping one.
        AccessibilityEvents::Registration moved = std::move(registration);
        EXPECT_EQ(events_.listenerCount(), 1U);
    }
    // Leaving the block destroys both the moved-from and the moved-to registration, and exactly
    // one listener is removed.
    EXPECT_EQ(events_.listenerCount(), 0U);
    events_.Raise({AccessibilityEventKind::Focus, content_});
    EXPECT_THAT(seen_, IsEmpty());
}

TEST_F(AccessibilityEventsTest, ChangesBecomeStructurePropertyAndFocusEvents) {
    const NodeId input = scene_.AddNode(NodeKind::TextInput, {10, 10, 200, 30}, "", content_);
    const NodeId slider = scene_.AddNode(NodeKind::Slider, {10, 50, 200, 20}, "", content_);
    scene_.SetSliderRange(slider, 0, 10);
    const auto registration = Record();

    // The snapshot is taken after the listener is registered and before every change, so all five
    // changes fall into one diff.
    const auto before = Snapshot();
    const NodeId button = scene_.AddNode(NodeKind::Button, {10, 90, 80, 30}, "OK", content_);
    scene_.SetText(input, "abc");
    scene_.DragSlider(slider, 3);
    scene_.SetEnabled(slider, false);
    scene_.SetFocus(input);
    RaiseChanges(before, Snapshot(), events_);

    using enum AccessibilityEventKind;
    // A structure event on the new node's parent comes first, then property events grouped by node
    // in the order the nodes were added, then focus last. Changing the input's text is expected to
    // change both its name and its value.
    EXPECT_THAT(seen_,
                ElementsAre(AccessibilityEvent{Structure, content_},
                            AccessibilityEvent{Property, input, AccessibleProperty::Name},
                            AccessibilityEvent{Property, input, AccessibleProperty::Value},
                            AccessibilityEvent{Property, slider, AccessibleProperty::Enabled},
                            AccessibilityEvent{Property, slider, AccessibleProperty::RangeValue},
                            AccessibilityEvent{Focus, input}));

    seen_.clear();
    const auto settled = Snapshot();
    // Both arguments are snapshots of the same unchanged scene, so the diff is empty.
    RaiseChanges(settled, Snapshot(), events_);
    EXPECT_THAT(seen_, IsEmpty()) << "no change, no event";
    EXPECT_TRUE(scene_.SetFocus(button));
    scene_.SetVisible(input, false);
    // Reuses `settled` as the before state. The button already existed there, so no structure
    // event is raised; hiding the input is expected to report both Enabled and Offscreen.
    RaiseChanges(settled, Snapshot(), events_);
    EXPECT_THAT(seen_,
                ElementsAre(AccessibilityEvent{Property, input, AccessibleProperty::Enabled},
                            AccessibilityEvent{Property, input, AccessibleProperty::Offscreen},
                            AccessibilityEvent{Focus, button}));
}

TEST_F(AccessibilityEventsTest, ListenersMayLeaveWhileAnEventIsDelivered) {
    int firstCalls = 0;
    int secondCalls = 0;
    AccessibilityEvents::Registration second;
    // The first listener removes the second while an event is being delivered to it.
    AccessibilityEvents::Registration first = events_.Listen([&](const AccessibilityEvent&) {
        ++firstCalls;
        second.Reset();
    });
    second = events_.Listen([&](const AccessibilityEvent&) { ++secondCalls; });
    events_.Raise({AccessibilityEventKind::Structure, root_});
    events_.Raise({AccessibilityEventKind::Structure, root_});
    EXPECT_EQ(firstCalls, 2);
    // The second listener is never called, not even for the first event, so a removal made during
    // delivery also applies to the rest of that same delivery.
    EXPECT_EQ(secondCalls, 0);
    EXPECT_EQ(events_.listenerCount(), 1U);
}

TEST(AccessibilityRegistrationTest, ARegistrationMayOutliveItsSink) {
    AccessibilityEvents::Registration registration;
    {
        AccessibilityEvents events;
        registration = events.Listen([](const AccessibilityEvent&) {});
        EXPECT_TRUE(events.listening());
    }
    // Reset runs after the AccessibilityEvents that issued the registration has been destroyed.
    // There is no assertion after it, so the test checks only that this completes.
    registration.Reset();
}

}  // namespace
}  // namespace oru::desktop

/*
 * Checks the platform-facing accessibility layer: AccessibleSnapshot turns a Scene, window and
 * placement into published nodes with roles, interfaces, states and pixel extents, and
 * ApplyAccessibleRequest carries out requests from assistive tools. The fixture records, through
 * Scene callbacks, every activation, every user text change and every slider commit, so tests can
 * see which requests behaved like real input. The placement has a scale of 1.5 and a screen
 * position of (40, 30), and the expected extents and screen area follow from those numbers.
 * OpenSheet adds a modal dialog-like panel so tests can check that everything behind it stops
 * taking input.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "desktop/AccessiblePublishing.h"
#include "desktop/Scene.h"

namespace oru::desktop {
namespace {

namespace state = platform::accessible_state;
namespace interface = platform::accessible_interface;
using platform::AccessibleNode;
using platform::AccessibleRequest;
using platform::AccessibleRequestKind;
using platform::AccessibleRole;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

class AccessiblePublishingTest : public ::testing::Test {
  protected:
    AccessiblePublishingTest() {
        root_ = scene_.AddNode(NodeKind::Surface, {0, 0, 800, 600}, "Window body");
        content_ = scene_.AddNode(NodeKind::Panel, {0, 0, 800, 600}, "", root_);
        // Each callback only appends to a vector the tests inspect; nothing in the scene changes
        // in response.
        scene_.callbacks().activated = [this](NodeId node) { activated_.push_back(node); };
        scene_.callbacks().textChanged = [this](NodeId node, bool byUser, const std::string& text) {
            // Text changes the program makes itself are ignored, so `typed_` holds only changes
            // that count as user input.
            if (byUser) {
                typed_.emplace_back(node, text);
            }
        };
        scene_.callbacks().sliderCommitted = [this](NodeId node, int value) {
            committed_.emplace_back(node, value);
        };
    }

    platform::AccessibleWindowSnapshot Snapshot() const {
        return AccessibleSnapshot(scene_, window_, placement_);
    }

    // Takes a fresh snapshot on every call, so it always shows the scene's current state. A
    // missing node fails the test and yields a default AccessibleNode, so the caller's later
    // checks run without crashing.
    AccessibleNode Published(NodeId node) const {
        const auto snapshot = Snapshot();
        const auto found = std::find_if(snapshot.nodes.begin(), snapshot.nodes.end(),
                                        [node](const AccessibleNode& n) { return n.id == node; });
        EXPECT_NE(found, snapshot.nodes.end());
        return found == snapshot.nodes.end() ? AccessibleNode{} : *found;
    }

    bool Apply(AccessibleRequest request) { return ApplyAccessibleRequest(scene_, request); }

    // A sheet over the content, as screens open one: a modal panel with a title and a button.
    NodeId OpenSheet() {
        // The sheet and its body both hang from root_, not content_, so content nodes are outside
        // the modal panel's subtree.
        const NodeId sheet = scene_.AddNode(NodeKind::Panel, {100, 100, 400, 300}, "", root_);
        const NodeId body = scene_.AddNode(NodeKind::Panel, {100, 100, 400, 300}, "", sheet);
        // This text is what the sheet is expected to publish as its dialog name.
        scene_.AddNode(NodeKind::Text, {110, 110, 300, 30}, "ORU Stream Host — Help", body);
        scene_.AddNode(NodeKind::Button, {110, 350, 80, 30}, "Close", body);
        scene_.SetModal(sheet, true);
        return sheet;
    }

    Scene scene_{[] { return std::int64_t{0}; }};
    AccessibleWindow window_{"ORU Stream Host", {0, 0, 800, 600}};
    // With scale 1.5 and position (40, 30), the 800 by 600 window covers (40, 30, 1200, 900) on
    // screen.
    AccessibleWindowPlacement placement_{
        .scale = 1.5f, .screenPosition = {40, 30}, .focused = true};
    NodeId root_ = kNoNode;
    NodeId content_ = kNoNode;
    std::vector<NodeId> activated_;
    std::vector<std::pair<NodeId, std::string>> typed_;
    std::vector<std::pair<NodeId, int>> committed_;
};

TEST_F(AccessiblePublishingTest, KindsBecomeRolesWithTheirInterfaces) {
    struct Case {
        NodeKind kind;
        AccessibleRole role;
        std::uint32_t interfaces;
    };
    const Case cases[] = {
        {NodeKind::Panel, AccessibleRole::Panel, 0},
        {NodeKind::ScrollView, AccessibleRole::ScrollPane, 0},
        {NodeKind::Surface, AccessibleRole::Panel, 0},
        {NodeKind::Button, AccessibleRole::PushButton, interface::kAction},
        {NodeKind::Text, AccessibleRole::Label, interface::kText},
        {NodeKind::TextInput, AccessibleRole::Entry, interface::kText | interface::kEditableText},
        {NodeKind::InputSurface, AccessibleRole::Panel, 0},
        // No range yet: nothing to offer as a value.
        {NodeKind::Slider, AccessibleRole::Slider, 0},
    };
    // Every case adds a fresh node under content_ with the name "Label", so parent and name are
    // checked the same way for every kind.
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        const NodeId node = scene_.AddNode(c.kind, {10, 10, 50, 20}, "Label", content_);
        const AccessibleNode published = Published(node);
        EXPECT_EQ(published.role, c.role);
        EXPECT_EQ(published.interfaces, c.interfaces);
        EXPECT_EQ(published.parent, content_);
        EXPECT_EQ(published.name, "Label");
    }
}

TEST_F(AccessiblePublishingTest, ListsSheetsAndImagesAreToldApart) {
    const NodeId list = scene_.AddNode(NodeKind::ScrollView, {0, 0, 200, 100}, "", content_);
    // A scroll view that holds only buttons is published as a list, and the buttons as list items.
    const NodeId item = scene_.AddNode(NodeKind::Button, {0, 0, 200, 30}, "Monitor 1", list);
    // Role 7 makes this item selected, with "Selected" as its description; the other item is
    // selectable but not selected.
    scene_.SetStyle(item, {.role = 7});
    const NodeId other = scene_.AddNode(NodeKind::Button, {0, 30, 200, 30}, "Monitor 2", list);
    // A scroll view with anything else in it stays a scroll pane.
    const NodeId pane = scene_.AddNode(NodeKind::ScrollView, {0, 0, 200, 100}, "", content_);
    scene_.AddNode(NodeKind::Text, {0, 0, 200, 30}, "Help text", pane);
    const NodeId logo = scene_.AddNode(NodeKind::Panel, {0, 0, 20, 20}, "", content_);
    // A plain panel that carries an image, here a 1 by 1 pixel, is published as an image.
    scene_.SetImage(logo, SceneImage::FromBgra(1, 1, {0, 0, 0, 255}));
    const NodeId sheet = OpenSheet();

    EXPECT_EQ(Published(list).role, AccessibleRole::List);
    const AccessibleNode selected = Published(item);
    EXPECT_EQ(selected.role, AccessibleRole::ListItem);
    EXPECT_EQ(selected.description, "Selected");
    EXPECT_EQ(selected.states & (state::kSelectable | state::kSelected),
              state::kSelectable | state::kSelected);
    EXPECT_EQ(Published(other).states & (state::kSelectable | state::kSelected),
              state::kSelectable);
    EXPECT_EQ(Published(pane).role, AccessibleRole::ScrollPane);
    EXPECT_EQ(Published(logo).role, AccessibleRole::Image);

    const AccessibleNode dialog = Published(sheet);
    EXPECT_EQ(dialog.role, AccessibleRole::Dialog);
    // The dialog takes its name from the title text inside the sheet.
    EXPECT_EQ(dialog.name, "ORU Stream Host — Help");
    EXPECT_NE(dialog.states & state::kModal, 0U);
}

TEST_F(AccessiblePublishingTest, StatesFollowTheSceneAndExtentsAreScreenPixels) {
    const NodeId button = scene_.AddNode(NodeKind::Button, {10, 20, 100, 30}, "Find", content_);
    const NodeId input = scene_.AddNode(NodeKind::TextInput, {10, 60, 100, 30}, "", content_);
    const NodeId hidden = scene_.AddNode(NodeKind::Button, {10, 100, 100, 30}, "Gone", content_);
    scene_.SetVisible(hidden, false);
    ASSERT_TRUE(scene_.SetFocus(input));

    const auto snapshot = Snapshot();
    EXPECT_EQ(snapshot.title, "ORU Stream Host");
    EXPECT_EQ(snapshot.screenArea, (platform::PixelRect{40, 30, 1200, 900}));
    EXPECT_NE(snapshot.states & state::kActive, 0U);
    // Parents come before their children.
    for (std::size_t i = 0; i < snapshot.nodes.size(); ++i) {
        const auto parent =
            std::find_if(snapshot.nodes.begin(), snapshot.nodes.end(),
                         [&](const AccessibleNode& n) { return n.id == snapshot.nodes[i].parent; });
        EXPECT_TRUE(snapshot.nodes[i].parent == kNoNode ||
                    parent < snapshot.nodes.begin() + static_cast<std::ptrdiff_t>(i));
    }

    const AccessibleNode shown = Published(button);
    // The button at (10, 20, 100, 30) is scaled by 1.5 to (15, 30, 150, 45); the window's screen
    // position is not added to the extents.
    EXPECT_EQ(shown.extents, (platform::PixelRect{15, 30, 150, 45}));
    constexpr std::uint32_t kUsable =
        state::kEnabled | state::kSensitive | state::kFocusable | state::kShowing | state::kVisible;
    EXPECT_EQ(shown.states, kUsable);
    // The focused text input adds focused, editable and single-line to the states a usable button
    // has.
    EXPECT_EQ(Published(input).states,
              kUsable | state::kFocused | state::kEditable | state::kSingleLine);
    // A hidden node loses showing, visible and enabled together.
    EXPECT_EQ(Published(hidden).states & (state::kShowing | state::kVisible | state::kEnabled), 0U);

    scene_.SetEnabled(button, false);
    EXPECT_EQ(Published(button).states & (state::kEnabled | state::kSensitive), 0U);
    // The button is re-enabled before the sheet opens, so the next check shows the sheet alone
    // removes the enabled state.
    scene_.SetEnabled(button, true);
    // Behind an open sheet nothing takes input.
    OpenSheet();
    EXPECT_EQ(Published(button).states & state::kEnabled, 0U);

    // Minimizing hides the button and also removes the showing and active states from the window
    // itself.
    window_.minimized = true;
    EXPECT_EQ(Published(button).states & state::kShowing, 0U);
    EXPECT_EQ(Snapshot().states & (state::kShowing | state::kActive), 0U);
}

TEST_F(AccessiblePublishingTest, TextCaretSelectionAndSliderValue) {
    const NodeId input = scene_.AddNode(NodeKind::TextInput, {0, 0, 100, 30}, "", content_);
    scene_.SetText(input, "Düsseldorf");
    // The caret is reported at the end of the selection, here 4.
    scene_.SetSelection(input, 1, 4);
    const AccessibleNode text = Published(input);
    EXPECT_EQ(text.text, "Düsseldorf");
    EXPECT_EQ(text.selectionStart, 1);
    EXPECT_EQ(text.selectionEnd, 4);
    EXPECT_EQ(text.caret, 4);

    const NodeId slider = scene_.AddNode(NodeKind::Slider, {0, 40, 100, 30}, "", content_);
    scene_.SetSliderRange(slider, 0, 100);
    scene_.SetSliderValue(slider, 40);
    const AccessibleNode value = Published(slider);
    // Once the slider has a range it offers the value interface only.
    EXPECT_EQ(value.interfaces, interface::kValue);
    EXPECT_EQ(value.minimum, 0);
    EXPECT_EQ(value.maximum, 100);
    EXPECT_EQ(value.value, 40);
}

TEST_F(AccessiblePublishingTest, RequestsDoWhatTheUsersInputWould) {
    const NodeId button = scene_.AddNode(NodeKind::Button, {0, 0, 100, 30}, "Find", content_);
    const NodeId input = scene_.AddNode(NodeKind::TextInput, {0, 40, 100, 30}, "", content_);
    const NodeId slider = scene_.AddNode(NodeKind::Slider, {0, 80, 100, 30}, "", content_);
    scene_.SetSliderRange(slider, 0, 100);

    EXPECT_TRUE(Apply({.kind = AccessibleRequestKind::Click, .node = button}));
    EXPECT_THAT(activated_, ElementsAre(button));

    EXPECT_TRUE(Apply({.kind = AccessibleRequestKind::Focus, .node = input}));
    EXPECT_EQ(scene_.focus(), input);

    // Heard by the screen as typing, as typed text is; line breaks never enter the input.
    EXPECT_TRUE(Apply(
        {.kind = AccessibleRequestKind::ReplaceText, .node = input, .text = "192.168.\n1.20"}));
    EXPECT_TRUE(
        Apply({.kind = AccessibleRequestKind::InsertText, .node = input, .text = "0", .start = 8}));
    EXPECT_TRUE(
        Apply({.kind = AccessibleRequestKind::DeleteText, .node = input, .start = 0, .end = 4}));
    EXPECT_THAT(typed_, ElementsAre(Pair(input, "192.168.1.20"), Pair(input, "192.168.01.20"),
                                    Pair(input, "168.01.20")));
    // The end offset 99 lies past the nine characters of "168.01.20", so the caret is clamped to 9
    // while the anchor stays at 2.
    EXPECT_TRUE(
        Apply({.kind = AccessibleRequestKind::SetSelection, .node = input, .start = 2, .end = 99}));
    EXPECT_EQ(scene_.At(input).selectionAnchor, 2U);
    EXPECT_EQ(scene_.At(input).caret, 9U);

    // A value is a drag that ends there: committed once, clamped to the range.
    EXPECT_TRUE(Apply({.kind = AccessibleRequestKind::SetValue, .node = slider, .value = 140.0}));
    // This request still succeeds, but it records no second commit.
    EXPECT_TRUE(Apply({.kind = AccessibleRequestKind::SetValue, .node = slider, .value = 100.2}));
    EXPECT_THAT(committed_, ElementsAre(Pair(slider, 100)));
}

TEST_F(AccessiblePublishingTest, RequestsThatTheNodeCannotTakeChangeNothing) {
    const NodeId button = scene_.AddNode(NodeKind::Button, {0, 0, 100, 30}, "Find", content_);
    const NodeId disabled = scene_.AddNode(NodeKind::Button, {0, 40, 100, 30}, "Off", content_);
    scene_.SetEnabled(disabled, false);
    const NodeId input = scene_.AddNode(NodeKind::TextInput, {0, 80, 100, 30}, "", content_);
    const NodeId slider = scene_.AddNode(NodeKind::Slider, {0, 120, 100, 30}, "", content_);

    struct Case {
        const char* what;
        AccessibleRequest request;
    };
    // Every case is refused, from a missing id to a request for something the node's kind or state
    // cannot do.
    const Case cases[] = {
        {"a node that is not there", {.kind = AccessibleRequestKind::Click, .node = 999}},
        {"a disabled button", {.kind = AccessibleRequestKind::Click, .node = disabled}},
        {"a click on a text input", {.kind = AccessibleRequestKind::Click, .node = input}},
        {"text for a button",
         {.kind = AccessibleRequestKind::ReplaceText, .node = button, .text = "x"}},
        {"a value for a slider without a range",
         {.kind = AccessibleRequestKind::SetValue, .node = slider, .value = 3}},
        {"a value for a button", {.kind = AccessibleRequestKind::SetValue, .node = button}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(Apply(c.request));
    }
    // Behind a sheet, as for a click of the mouse.
    OpenSheet();
    EXPECT_FALSE(Apply({.kind = AccessibleRequestKind::Click, .node = button}));
    EXPECT_FALSE(
        Apply({.kind = AccessibleRequestKind::ReplaceText, .node = input, .text = "typed"}));
    // Even moving focus into the covered input is refused.
    EXPECT_FALSE(Apply({.kind = AccessibleRequestKind::Focus, .node = input}));
    // Refused requests leave no trace: no activation, typing or commit is recorded, and the
    // input's text is still empty.
    EXPECT_THAT(activated_, IsEmpty());
    EXPECT_THAT(typed_, IsEmpty());
    EXPECT_THAT(committed_, IsEmpty());
    EXPECT_EQ(scene_.At(input).text, "");
}

}  // namespace
}  // namespace oru::desktop

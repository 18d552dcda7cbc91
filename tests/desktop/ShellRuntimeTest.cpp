/*
 * Tests ShellRuntime end to end by feeding platform window events through ProcessEvent and
 * checking the scene, the callbacks and the window that result. The fixture makes a fresh runtime
 * per test on SDL's off-screen video driver, with the session bus and render-trace variables
 * cleared. Nodes are added under the content panel unless a parent is given. Most tests follow one
 * pattern: build nodes, hook a scene callback into a vector, send a scripted sequence of presses,
 * moves, keys or text, then compare the vector and node state. The last test checks the portal
 * colour-scheme reply parser on its own, without a runtime.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "desktop/ShellRuntime.h"
#include "tests/support/PrivateSessionBus.h"
#include "tests/support/TestEnvironment.h"

namespace oru::desktop {
namespace {

using platform::ButtonEvent;
using platform::Key;
using platform::KeyEvent;
using platform::MouseButton;
using ::testing::ElementsAre;
using ::testing::Pair;

// Client-area size given to every runtime the fixture makes, so node coordinates in the tests are
// DIP inside an 800 by 600 window.
constexpr std::int32_t kWidth = 800;
constexpr std::int32_t kHeight = 600;

// Builds a key press with the given modifier bits; Up below builds the matching release, which
// slider tests need to trigger commits.
KeyEvent Down(Key key, std::uint32_t modifiers = 0) {
    return KeyEvent{.key = key, .down = true, .modifiers = modifiers};
}
KeyEvent Up(Key key, std::uint32_t modifiers = 0) {
    return KeyEvent{.key = key, .down = false, .modifiers = modifiers};
}
// Builds a single-click press at scene coordinates; Release is its pair, and a test sets clicks
// itself when it needs a double press.
ButtonEvent Press(float x, float y, MouseButton button = MouseButton::Left) {
    return ButtonEvent{.button = button, .down = true, .clicks = 1, .x = x, .y = y};
}
ButtonEvent Release(float x, float y, MouseButton button = MouseButton::Left) {
    return ButtonEvent{.button = button, .down = false, .clicks = 1, .x = x, .y = y};
}

// A window of SDL's off-screen driver, so no display is needed; no desktop bus either, so
// the theme is the default one.
class ShellRuntimeTest : public ::testing::Test {
  protected:
    // Runs after the ScopedEnv members are built, so the off-screen driver and the cleared
    // variables are in place before the window is made.
    void SetUp() override { runtime_ = MakeRuntime({}); }

    // The size and minimum fields are always overwritten here, so callers pass only the other
    // options, such as class name and title.
    std::unique_ptr<ShellRuntime> MakeRuntime(
        SceneWindowOptions options, platform::ShowCommand show = platform::ShowCommand::Normal) {
        options.width = kWidth;
        options.height = kHeight;
        options.minimumWidth = 100;
        options.minimumHeight = 100;
        return ShellRuntime::Create(show, options);
    }

    Scene& scene() { return runtime_->scene(); }

    // A parent of kNoNode means the content panel, not the root, so added nodes sit beside nothing
    // but the shell's own panel.
    NodeId Add(NodeKind kind, SceneRect bounds, NodeId parent = kNoNode) {
        return scene().AddNode(kind, bounds, "", parent == kNoNode ? runtime_->content() : parent);
    }

    // Goes through the runtime's full dispatch path rather than calling the scene directly, so
    // focus, capture and key routing are all exercised.
    void Send(platform::WindowEvent event) { runtime_->ProcessEvent(std::move(event)); }

    // Each ScopedEnv sets or clears its variable for the fixture's lifetime; trace_ keeps the
    // render trace off unless a test sets it again.
    test::UserFolders folders_;
    test::ScopedEnv driver_{"SDL_VIDEODRIVER", "offscreen"};
    test::ScopedEnv bus_{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
    test::ScopedEnv trace_{kRenderTraceVariable, std::nullopt};
    // Declared last so it is destroyed first, while the environment the window was made under
    // still holds.
    std::unique_ptr<ShellRuntime> runtime_;
};

// Node ids 1 and 2 are the first two nodes Create adds, and both span the whole client area with
// no offset.
TEST_F(ShellRuntimeTest, CreateBuildsRootSurfaceAndContentPanelOverTheClientArea) {
    const SceneNode& root = scene().At(1);
    const SceneNode& content = scene().At(2);
    EXPECT_EQ(runtime_->root(), 1u);
    EXPECT_EQ(runtime_->content(), 2u);
    EXPECT_EQ(root.kind, NodeKind::Surface);
    EXPECT_EQ(root.parent, kNoNode);
    EXPECT_EQ(content.kind, NodeKind::Panel);
    EXPECT_EQ(content.parent, 1u);
    EXPECT_EQ(root.style.role, kShellNodeRole);
    EXPECT_EQ(content.style.role, kShellNodeRole);
    const SceneRect area{0, 0, kWidth, kHeight};
    EXPECT_EQ(root.bounds, area);
    EXPECT_EQ(content.bounds, area);
    EXPECT_EQ(runtime_->palette(), kLightPalette);
    EXPECT_EQ(runtime_->window().className(), "ORUDesktopSceneRoot");
}

// Four cases: release inside the button anywhere, release elsewhere, focus loss during the press,
// and the right button.
TEST_F(ShellRuntimeTest, ClickActivatesOnlyWhenReleasedOverThePressedButton) {
    const NodeId button = Add(NodeKind::Button, {100, 100, 80, 30});
    std::vector<NodeId> activated;
    scene().callbacks().activated = [&](NodeId node) { activated.push_back(node); };

    // Release at (150,120) differs from the press point but still lies in 100..180 by 100..130, so
    // it activates.
    Send(Press(110, 110));
    EXPECT_EQ(scene().pressed(), button);
    Send(Release(150, 120));
    EXPECT_THAT(activated, ElementsAre(button));
    EXPECT_EQ(scene().pressed(), kNoNode);

    // The pointer moves off while held; hover stays empty because the press keeps the pointer
    // captured.
    activated.clear();
    Send(Press(110, 110));
    Send(platform::PointerMoved{400, 400});
    EXPECT_EQ(scene().hovered(), kNoNode) << "a held press lights only its own node";
    Send(Release(400, 400));
    EXPECT_TRUE(activated.empty()) << "released elsewhere";

    // Losing window focus clears the pressed node, so the later release over the button finds no
    // press to complete.
    Send(Press(110, 110));
    Send(platform::FocusChanged{false});
    EXPECT_EQ(scene().pressed(), kNoNode);
    Send(Release(110, 110));
    EXPECT_TRUE(activated.empty()) << "capture loss cancels the press";

    // A right press and release over the button activate nothing, since only the left button
    // activates.
    Send(Press(110, 110, MouseButton::Right));
    Send(Release(110, 110, MouseButton::Right));
    EXPECT_TRUE(activated.empty()) << "only the left button activates";
}

// Dragging changes the value live but reports through sliderCommitted only on release.
TEST_F(ShellRuntimeTest, MouseDragsSliderAndCommitsOnRelease) {
    const NodeId slider = Add(NodeKind::Slider, {100, 100, 200, 20});
    scene().SetSliderRange(slider, 0, 100);
    std::vector<std::pair<NodeId, int>> commits;
    scene().callbacks().sliderCommitted = [&](NodeId node, int value) {
        commits.emplace_back(node, value);
    };
    // The press lands on the track at x 150; only the value after the move is checked.
    Send(Press(150, 110));
    Send(platform::PointerMoved{250, 110});
    // At x 250 the pointer is 150 into the 200-wide track from its left edge at 100, three
    // quarters of the way, so 0..100 gives 75.
    EXPECT_EQ(scene().At(slider).sliderValue, 75);
    EXPECT_TRUE(commits.empty());
    Send(platform::PointerMoved{900, 110});
    Send(Release(900, 110));
    EXPECT_THAT(commits, ElementsAre(Pair(slider, 100)));

    // Pressing at the track's left edge and then losing focus must restore the committed 100, not
    // keep the value under the press.
    Send(Press(100, 110));
    Send(platform::FocusChanged{false});
    EXPECT_EQ(scene().At(slider).sliderValue, 100) << "a lost press leaves the committed value";
    EXPECT_FALSE(scene().At(slider).dragging);
}

// Wheel input goes to the scroll view under the pointer; each view holds a 1000-high panel so it
// has room to scroll.
TEST_F(ShellRuntimeTest, WheelScrollsTheScrollViewUnderThePointer) {
    const NodeId left = Add(NodeKind::ScrollView, {0, 0, 200, 200});
    const NodeId right = Add(NodeKind::ScrollView, {300, 0, 200, 200});
    Add(NodeKind::Panel, {0, 0, 400, 1000}, left);
    Add(NodeKind::Panel, {300, 0, 400, 1000}, right);
    const NodeId inner = Add(NodeKind::Button, {310, 10, 50, 50}, right);

    // A wheel dy of -1 scrolls the content down by one kWheelStep; only the right view, under x
    // 320, moves.
    Send(platform::WheelEvent{.dx = 0, .dy = -1, .x = 320, .y = 20});
    EXPECT_EQ(scene().At(right).scrollY, kWheelStep);
    EXPECT_EQ(scene().At(left).scrollY, 0);

    // Over a button inside the view, the view still scrolls; a wheel up at the top stays.
    ASSERT_EQ(scene().HitTest({320, 5}), inner);
    // A horizontal wheel over the inner button scrolls the enclosing view sideways.
    Send(platform::WheelEvent{.dx = 1, .dy = 0, .x = 320, .y = 5});
    EXPECT_EQ(scene().At(right).scrollX, kWheelStep);
    // A positive dy over the left view, already at offset 0, leaves it at 0 because the offset
    // cannot go negative.
    Send(platform::WheelEvent{.dx = 0, .dy = 3, .x = 100, .y = 100});
    EXPECT_EQ(scene().At(left).scrollY, 0);
    // x 250 falls in the gap between 200 and 300, where no view lies, so neither offset changes.
    Send(platform::WheelEvent{.dx = 0, .dy = -1, .x = 250, .y = 100});
    EXPECT_EQ(scene().At(left).scrollY, 0) << "between the views nothing scrolls";
    EXPECT_EQ(scene().At(right).scrollY, kWheelStep);
}

// The dialog is a Surface under the root, beside the content panel, so making it modal confines
// Tab order to it.
TEST_F(ShellRuntimeTest, TabStaysInsideAnOpenModalDialog) {
    const NodeId first = Add(NodeKind::Button, {10, 100, 80, 30});
    const NodeId second = Add(NodeKind::Button, {100, 100, 80, 30});
    const NodeId dialog =
        scene().AddNode(NodeKind::Surface, {200, 200, 300, 200}, "", runtime_->root());
    const NodeId ok = Add(NodeKind::Button, {220, 300, 80, 30}, dialog);
    const NodeId cancel = Add(NodeKind::Button, {320, 300, 80, 30}, dialog);

    std::vector<NodeId> order;
    auto tab = [&](std::uint32_t modifiers) {
        Send(Down(Key::Tab, modifiers));
        order.push_back(scene().focus());
    };
    // Without a modal, focus cycles from the root surface through the buttons in insertion order.
    for (int i = 0; i < 3; ++i) {
        tab(0);
    }
    EXPECT_THAT(order, ElementsAre(runtime_->root(), first, second));

    // Once modal, Tab goes to the dialog, then ok, then cancel; Shift+Tab then steps back from
    // cancel to ok.
    scene().SetModal(dialog, true);
    order.clear();
    for (int i = 0; i < 3; ++i) {
        tab(0);
    }
    tab(platform::modifier::kRightShift);
    EXPECT_THAT(order, ElementsAre(dialog, ok, cancel, ok));

    std::vector<NodeId> activated;
    scene().callbacks().activated = [&](NodeId node) { activated.push_back(node); };
    // Focus is on ok, so Enter and Space each activate it; the click on the first button behind
    // the dialog is swallowed.
    Send(Down(Key::Enter));
    Send(Down(Key::Space));
    Send(Press(20, 110));
    Send(Release(20, 110));
    EXPECT_THAT(activated, ElementsAre(ok, ok)) << "the button behind the dialog is unreachable";
}

// Arrow keys step by one and Home and End jump to the range ends. The value commits on the key
// release, and Escape restores the last committed value.
TEST_F(ShellRuntimeTest, SliderKeysStepAndCommitOnRelease) {
    const NodeId slider = Add(NodeKind::Slider, {100, 100, 200, 20});
    scene().SetSliderRange(slider, 0, 10);
    scene().SetSliderValue(slider, 5);
    ASSERT_TRUE(scene().SetFocus(slider));
    std::vector<int> commits;
    scene().callbacks().sliderCommitted = [&](NodeId, int value) { commits.push_back(value); };

    struct Step {
        KeyEvent key;
        int value;
    };
    // Trace: 5 goes up to 7 and commits on release; down to 5, then Escape returns to 7 with no
    // commit. Home gives 0 and Left stays at the minimum, committing 0; End gives 10 and commits
    // 10.
    const Step steps[] = {
        {Down(Key::Right), 6}, {Down(Key::Up), 7},   {Up(Key::Up), 7},        // commit 7
        {Down(Key::Left), 6},  {Down(Key::Down), 5}, {Down(Key::Escape), 7},  // cancelled
        {Up(Key::Escape), 7},  {Down(Key::Home), 0}, {Down(Key::Left), 0},    // stays at minimum
        {Up(Key::Left), 0},                                                   // commit 0
        {Down(Key::End), 10},  {Up(Key::End), 10},                            // commit 10
    };
    for (const Step& step : steps) {
        Send(step.key);
        EXPECT_EQ(scene().At(slider).sliderValue, step.value)
            << "key " << static_cast<int>(step.key.key) << (step.key.down ? " down" : " up");
    }
    EXPECT_THAT(commits, ElementsAre(7, 0, 10));
}

// textChanged must fire once per user edit, with byUser true; copying and composition leave the
// text alone and so report nothing.
TEST_F(ShellRuntimeTest, TypingAndEditingKeysChangeTheFocusedInput) {
    const NodeId input = Add(NodeKind::TextInput, {100, 100, 200, 30});
    std::vector<std::string> changes;
    scene().callbacks().textChanged = [&](NodeId, bool byUser, const std::string& text) {
        EXPECT_TRUE(byUser);
        changes.push_back(text);
    };
    // With nothing focused, typed text goes nowhere and no change is reported.
    Send(platform::TextEvent{"typed"});
    EXPECT_TRUE(changes.empty()) << "no input has focus";
    ASSERT_TRUE(scene().SetFocus(input));

    // The tab in the typed text is dropped, leaving "héllo" with the caret after the fifth
    // character.
    Send(platform::TextEvent{"hé\tllo"});
    EXPECT_EQ(scene().At(input).text, "héllo");
    // Two Lefts put the caret between "hél" and "lo"; Backspace then removes the second l.
    // Positions count characters, so é is one step.
    Send(Down(Key::Left));
    Send(Down(Key::Left));
    Send(Down(Key::Backspace));
    EXPECT_EQ(scene().At(input).text, "hélo");
    Send(Down(Key::Left));
    // From caret 2, Left gives 1 and Delete removes é, leaving "hlo".
    Send(Down(Key::Delete));
    EXPECT_EQ(scene().At(input).text, "hlo");
    // Shift+Right from the start selects "h", and Ctrl+X cuts it into the clipboard, leaving "lo".
    Send(Down(Key::Home));
    Send(Down(Key::Right, platform::modifier::kLeftShift));
    Send(Down(Key::X, platform::modifier::kLeftCtrl));
    EXPECT_EQ(scene().At(input).text, "lo");
    EXPECT_EQ(runtime_->window().ClipboardText(), "h");
    // Either Ctrl key works: Ctrl+A selects all and Ctrl+C copies "lo" without reporting a text
    // change.
    Send(Down(Key::A, platform::modifier::kRightCtrl));
    Send(Down(Key::C, platform::modifier::kRightCtrl));
    EXPECT_EQ(runtime_->window().ClipboardText(), "lo");
    // Pasting at the end appends the clipboard's "lo", giving "lolo".
    Send(Down(Key::End));
    Send(Down(Key::V, platform::modifier::kLeftCtrl));
    EXPECT_EQ(scene().At(input).text, "lolo");
    EXPECT_THAT(changes, ElementsAre("héllo", "hélo", "hlo", "lo", "lolo"));

    // A composition only sets the runtime's pending composition string; committing text clears it
    // and inserts the result at the caret.
    Send(platform::CompositionEvent{"にほ", 2});
    EXPECT_EQ(runtime_->composition(), "にほ");
    Send(platform::TextEvent{"日本"});
    EXPECT_EQ(runtime_->composition(), "");
    EXPECT_EQ(scene().At(input).text, "lolo日本");
}

// Each case uses a fresh input with the given role. kUnlimitedPasteRole lifts the cap, and any
// other role truncates to kPasteLimit characters.
TEST_F(ShellRuntimeTest, PasteKeepsAtMost4096CharactersUnlessTheInputTakesAnyLength) {
    struct Case {
        std::int32_t role;
        std::string clipboard;
        std::size_t expectedBytes;
    };
    // Each é is two UTF-8 bytes, so 5000 of them are 10000 bytes.
    std::string accented;
    for (int i = 0; i < 5000; ++i) {
        accented += "é";
    }
    // Since the cap counts characters, the accented case keeps kPasteLimit characters, which is 2
    // * kPasteLimit bytes of the clipboard.
    const Case cases[] = {
        {0, std::string(5000, 'x'), kPasteLimit},
        {0, std::string(kPasteLimit, 'x'), kPasteLimit},
        {0, accented, 2 * kPasteLimit},  // characters, not bytes
        {kUnlimitedPasteRole, std::string(5000, 'x'), 5000},
    };
    for (const Case& c : cases) {
        const NodeId input = Add(NodeKind::TextInput, {100, 100, 200, 30});
        SceneStyle style;
        style.role = c.role;
        scene().SetStyle(input, style);
        ASSERT_TRUE(scene().SetFocus(input));
        ASSERT_TRUE(runtime_->window().SetClipboardText(c.clipboard));
        Send(Down(Key::V, platform::modifier::kLeftCtrl));
        EXPECT_EQ(scene().At(input).text, c.clipboard.substr(0, c.expectedBytes))
            << "role " << c.role;
        // Hiding the input drops it from hit testing and focus, so the next case's input does not
        // compete with it.
        scene().SetVisible(input, false);
    }
}

TEST_F(ShellRuntimeTest, PasteTurnsLineBreaksIntoBlanks) {
    // CRLF counts as one break, so each break becomes one blank. In the last case, limit minus 2
    // x's, one blank and y reach the limit exactly, and z is dropped.
    const struct {
        std::string clipboard;
        std::string expected;
    } cases[] = {
        {"first\nsecond", "first second"},
        {"first\r\nsecond\rthird", "first second third"},
        {"\n\nboth\r\n", "  both "},
        // The limit counts what goes in: the break before "yz" is one character.
        {std::string(kPasteLimit - 2, 'x') + "\r\nyz", std::string(kPasteLimit - 2, 'x') + " y"},
    };
    for (const auto& c : cases) {
        const NodeId input = Add(NodeKind::TextInput, {100, 100, 200, 30});
        ASSERT_TRUE(scene().SetFocus(input));
        ASSERT_TRUE(runtime_->window().SetClipboardText(c.clipboard));
        Send(Down(Key::V, platform::modifier::kLeftCtrl));
        EXPECT_EQ(scene().At(input).text, c.expected);
        scene().SetVisible(input, false);
    }
}

// The input spans 100..300; its text starts 10 DIP in, after the border and padding.
class TextInputPointerTest : public ShellRuntimeTest {
  protected:
    // Scale 1 is asserted so DIP and pixels agree and the pixel positions below mean the same
    // thing.
    void SetUp() override {
        ShellRuntimeTest::SetUp();
        // If this fails, the x positions in these tests no longer map one to one onto the text.
        ASSERT_EQ(runtime_->window().Scale(), 1.0f);
        input_ = Add(NodeKind::TextInput, {100, 100, 200, 30});
        scene().SetText(input_, "hello world");
    }

    // A press and release at mid-height of the 100..130 input.
    void Click(float x) {
        Send(Press(x, 115));
        Send(Release(x, 115));
    }
    std::size_t Caret() { return scene().At(input_).caret; }
    std::size_t Anchor() { return scene().At(input_).selectionAnchor; }

    // Characters in "hello world"; a caret can take kLength + 1 positions, 0 through 11.
    static constexpr std::size_t kLength = 11;
    NodeId input_ = kNoNode;
};

// Clicks sweep every pixel across the input; the carets must rise monotonically and hit all twelve
// boundaries.
TEST_F(TextInputPointerTest, PressPutsTheCaretAtTheBoundaryUnderThePointer) {
    // The first press focuses the input and places the caret; it does not jump to the end.
    Click(101);
    EXPECT_EQ(scene().focus(), input_);
    EXPECT_EQ(Caret(), 0u);

    // Across the input every boundary comes up once, in order, and a press never selects.
    std::vector<std::size_t> carets;
    // Each click collapses the selection, so the anchor equals the caret every time.
    for (float x = 100; x < 300; ++x) {
        Click(x);
        carets.push_back(Caret());
        EXPECT_EQ(Anchor(), Caret()) << "at " << x;
    }
    EXPECT_TRUE(std::is_sorted(carets.begin(), carets.end()));
    EXPECT_EQ(carets.front(), 0u);
    EXPECT_EQ(carets.back(), kLength);
    // Twelve distinct values over 200 clicks means no boundary was skipped.
    EXPECT_EQ(std::set<std::size_t>(carets.begin(), carets.end()).size(), kLength + 1);

    // A line scrolled to show its caret is hit where it is drawn, not from its start.
    scene().SetText(input_, std::string(200, 'w'));
    // With the caret at the end of 200 w's, the line is scrolled to show the end. A click near the
    // left edge therefore lands well past the start, between 150 and 200.
    scene().SetSelection(input_, 200, 200);
    Click(111);
    EXPECT_GT(Caret(), 150u);
    EXPECT_LT(Caret(), 200u);
}

// Shift state comes from key events, from the press's own modifiers, and is cleared on focus loss;
// a drag selects only when it starts inside the input.
TEST_F(TextInputPointerTest, ShiftPressAndDragSelect) {
    using platform::modifier::kLeftShift;
    Click(101);
    // Key::Other with shift down records the held modifier, so the next press extends from the
    // anchor at 0 to the end.
    Send(Down(Key::Other, kLeftShift));
    Click(295);
    Send(Up(Key::Other, 0));
    EXPECT_EQ(Anchor(), 0u);
    EXPECT_EQ(Caret(), kLength) << "shift-press extends from the anchor";
    Click(295);
    EXPECT_EQ(Anchor(), kLength) << "without shift a press collapses the selection";

    // Focus loss forgets the shift seen before it, so the next plain click collapses at 0.
    Send(Down(Key::Other, kLeftShift));
    Send(platform::FocusChanged{false});
    Click(101);
    EXPECT_EQ(Anchor(), 0u) << "shift released in another window no longer extends";

    // Shift held at the press itself, with no key event before it, extends as well.
    platform::ButtonEvent shiftPress = Press(295, 115);
    // Here the modifier rides on the button event itself, with no key event before it.
    shiftPress.modifiers = kLeftShift;
    Send(shiftPress);
    Send(Release(295, 115));
    EXPECT_EQ(Anchor(), 0u);
    EXPECT_EQ(Caret(), kLength);
    Click(101);

    // Pressing at the start and dragging sets the anchor at 0 and moves the caret with the
    // pointer, even outside the input, until release.
    Send(Press(101, 115));
    Send(platform::PointerMoved{160, 115});
    EXPECT_EQ(Anchor(), 0u);
    EXPECT_GT(Caret(), 0u);
    EXPECT_LT(Caret(), kLength);
    Send(platform::PointerMoved{900, 400});
    EXPECT_EQ(Caret(), kLength) << "the drag goes on outside the input";
    Send(Release(900, 400));
    Send(platform::PointerMoved{101, 115});
    EXPECT_EQ(Anchor(), 0u);
    EXPECT_EQ(Caret(), kLength) << "moving after the release selects nothing";

    // A drag that starts elsewhere does not select in the input.
    Send(Press(50, 50));
    // The press at (50,50) began outside the input, so moving into it and releasing leaves the
    // earlier 0..11 selection as it was.
    Send(platform::PointerMoved{160, 115});
    Send(Release(160, 115));
    EXPECT_EQ(Anchor(), 0u);
    EXPECT_EQ(Caret(), kLength);
}

// A report's text: the pointer selects across its lines, Ctrl+C copies the selection, and a
// press elsewhere lets it go. A text that is not selectable takes no part.
TEST_F(ShellRuntimeTest, SelectableTextIsSelectedByDragAndCopied) {
    // A Text node takes part in selection only after SetSelectable; the button gives a place to
    // press elsewhere.
    const NodeId report = Add(NodeKind::Text, {100, 100, 300, 80});
    SceneStyle style = scene().At(report).style;
    style.alignment = 7;  // top-left, lines from the top
    scene().SetStyle(report, style);
    // The CRLF splits the text into two lines; selection offsets are byte offsets into this
    // string.
    const std::string text = "Rate: 94.2 Mbps\r\nSuggested: 65 Mbps";
    scene().SetText(report, text);
    const NodeId button = Add(NodeKind::Button, {100, 200, 100, 30});
    // Returns the selected span whichever way round the anchor and caret lie.
    auto selected = [&] {
        const SceneNode& node = scene().At(report);
        const std::size_t from = std::min(node.selectionAnchor, node.caret);
        const std::size_t to = std::max(node.selectionAnchor, node.caret);
        return text.substr(from, to - from);  // ASCII: characters are bytes
    };

    // Before SetSelectable, pressing the text leaves the anchor and caret equal.
    Send(Press(101, 105));
    Send(Release(101, 105));
    EXPECT_EQ(selected(), "") << "not selectable: a press selects nothing";

    // The clipboard is primed so a later copy is seen to replace it.
    scene().SetSelectable(report, true);
    ASSERT_TRUE(runtime_->window().SetClipboardText("before"));
    Send(Press(101, 105));
    Send(platform::PointerMoved{200, 105});
    Send(platform::PointerMoved{399, 150});
    Send(Release(399, 150));
    EXPECT_EQ(selected().substr(0, 6), "Rate: ") << "from the first line's start";
    EXPECT_NE(selected().find("\r\nSugg"), std::string::npos) << "into the second line";
    Send(Down(Key::C, platform::modifier::kLeftCtrl));
    EXPECT_EQ(runtime_->window().ClipboardText(), selected());

    // Ctrl+A and Ctrl+C also work on focused selectable text, not only inputs.
    Send(Down(Key::A, platform::modifier::kLeftCtrl));
    EXPECT_EQ(selected(), text);
    Send(Down(Key::C, platform::modifier::kLeftCtrl));
    EXPECT_EQ(runtime_->window().ClipboardText(), text);

    // A press elsewhere collapses it; Ctrl+C then leaves the clipboard alone.
    Send(Press(150, 215));
    Send(Release(150, 215));
    EXPECT_EQ(selected(), "");
    ASSERT_TRUE(runtime_->window().SetClipboardText("kept"));
    Send(Down(Key::C, platform::modifier::kLeftCtrl));
    EXPECT_EQ(runtime_->window().ClipboardText(), "kept");
    EXPECT_EQ(scene().focus(), button) << "the press went to the button";

    // A double press selects the whole text.
    Send(ButtonEvent{.button = MouseButton::Left, .down = true, .clicks = 2, .x = 120, .y = 150});
    Send(Release(120, 150));
    EXPECT_EQ(selected(), text);
}

// textInputRect is the pixel caret box given to the input method. It is empty until a text input
// has focus and tracks caret moves, compositions, scrolling and selections set by the application.
TEST_F(TextInputPointerTest, InputMethodRectangleFollowsTheCaret) {
    EXPECT_FALSE(runtime_->textInputRect().has_value());
    Click(295);
    ASSERT_TRUE(runtime_->textInputRect().has_value());
    const platform::PixelRect atEnd = *runtime_->textInputRect();
    // Clicking near the right end puts the caret after "hello world", inside the text area
    // 110..290, with a thin box within the input's height.
    EXPECT_GT(atEnd.x, 110);
    EXPECT_LT(atEnd.x, 290);
    EXPECT_GT(atEnd.y, 100);
    EXPECT_LT(atEnd.y + atEnd.height, 130);
    EXPECT_GE(atEnd.width, 1);
    EXPECT_LE(atEnd.width, 3);

    // Home moves the box to x 110, the input's left edge 100 plus 10 DIP, while its height and top
    // stay the same.
    Send(Down(Key::Home));
    EXPECT_EQ(runtime_->textInputRect()->x, 110) << "border and padding before the text";
    EXPECT_EQ(runtime_->textInputRect()->y, atEnd.y);
    EXPECT_EQ(runtime_->textInputRect()->height, atEnd.height);

    // A pending composition is drawn before the caret, pushing the box right; the empty
    // composition after it clears this.
    Send(platform::CompositionEvent{"にほ", 2});
    EXPECT_GT(runtime_->textInputRect()->x, 110) << "the caret is drawn after the composition";
    Send(platform::CompositionEvent{"", 0});

    // Typed past the right edge, the line scrolls and the caret stays at the end of the box.
    Send(Down(Key::End));
    // A hundred w's overflow the 180-wide text area, so the line scrolls and the caret sits at
    // about 290.
    Send(platform::TextEvent{std::string(100, 'w')});
    EXPECT_NEAR(runtime_->textInputRect()->x, 290, 1);

    // Moved by the application between events, it follows on the next frame.
    scene().SetSelection(input_, 0, 0);
    // SetSelection bypasses the event path, so the box is brought up to date only when a frame is
    // rendered.
    runtime_->RenderIfNeeded();
    EXPECT_EQ(runtime_->textInputRect()->x, 110);

    Send(Down(Key::Tab));
    EXPECT_FALSE(runtime_->textInputRect().has_value()) << "no text input has focus";
}

// The key handler sees Escape and F11 first, and returning true stops the runtime from acting on
// them.
TEST_F(ShellRuntimeTest, EscapeAndF11GoToTheApplicationFirst) {
    const NodeId slider = Add(NodeKind::Slider, {100, 100, 200, 20});
    scene().SetSliderRange(slider, 0, 10);
    ASSERT_TRUE(scene().SetFocus(slider));
    Send(Down(Key::Right));

    bool consume = true;
    std::vector<Key> offered;
    runtime_->SetKeyHandler([&](const KeyEvent& key) {
        offered.push_back(key.key);
        return consume;
    });
    // The focused slider was moved with Right and is dragging; a consumed Escape leaves that
    // alone, and a consumed F11 does not go full screen.
    Send(Down(Key::Escape));
    Send(Down(Key::F11));
    EXPECT_THAT(offered, ElementsAre(Key::Escape, Key::F11));
    EXPECT_TRUE(scene().At(slider).dragging) << "a consumed Escape cancels nothing";
    EXPECT_FALSE(runtime_->window().IsFullScreen());

    // Unconsumed, Escape cancels the slider drag and F11 toggles full screen, where the resize
    // borders vanish.
    consume = false;
    Send(Down(Key::Escape));
    EXPECT_FALSE(scene().At(slider).dragging);
    Send(Down(Key::F11));
    EXPECT_TRUE(runtime_->window().IsFullScreen());
    EXPECT_EQ(runtime_->HitZoneAt(1, 1), platform::HitZone::Client) << "no borders full screen";
    Send(Down(Key::F11));
    EXPECT_FALSE(runtime_->window().IsFullScreen());
    EXPECT_EQ(runtime_->window().Size().width, kWidth) << "the placement comes back";
    // Five keys were offered: two consumed and three passed on.
    EXPECT_EQ(offered.size(), 5u);
}

// Menu and Shift+F10 request a menu with no point, plain F10 requests none, and a right-button
// release requests one at its position.
TEST_F(ShellRuntimeTest, ContextMenuKeys) {
    std::vector<std::optional<ScenePoint>> requests;
    scene().callbacks().contextMenuRequested = [&](std::optional<ScenePoint> point) {
        requests.push_back(point);
    };
    // Only three requests arrive for four inputs, because plain F10 is not a menu key.
    Send(Down(Key::Menu));
    Send(Down(Key::F10));
    Send(Down(Key::F10, platform::modifier::kLeftShift));
    Send(Release(30, 40, MouseButton::Right));
    EXPECT_THAT(requests,
                ElementsAre(std::nullopt, std::nullopt, std::optional<ScenePoint>({30, 40})));
}

// A focused InputSurface with a key handler gets every key, Tab included, with the event's
// modifier bits as sent; once disabled it gets none.
TEST_F(ShellRuntimeTest, FocusedInputSurfaceReceivesRawKeysWithModifierBits) {
    const NodeId surface = Add(NodeKind::InputSurface, {0, 100, 400, 300});
    std::vector<std::pair<bool, std::uint32_t>> keys;
    runtime_->SetInputHandler(
        surface, {.key = [&](const KeyEvent& key) { keys.emplace_back(key.down, key.modifiers); }});
    ASSERT_TRUE(scene().SetFocus(surface));

    const std::uint32_t modifiers = platform::modifier::kLeftShift |
                                    platform::modifier::kRightSuper | platform::modifier::kNumLock |
                                    platform::modifier::kCapsLock;
    // The expected first value is the modifiers word as built, so the bits pass through unchanged.
    Send(KeyEvent{.key = Key::Other, .down = true, .scancode = 4, .modifiers = modifiers});
    Send(Down(Key::Tab));
    Send(Up(Key::Tab, platform::modifier::kRightAlt));
    EXPECT_THAT(keys, ElementsAre(Pair(true, 0x381u), Pair(true, 0u), Pair(false, 0x20u)));
    EXPECT_EQ(scene().focus(), surface) << "Tab is the handler's too";

    // Disabling the surface stops forwarding; Enter adds nothing to the three keys seen.
    scene().SetEnabled(surface, false);
    Send(Down(Key::Enter));
    EXPECT_EQ(keys.size(), 3u) << "a disabled surface forwards nothing";
}

// The runtime asks for relative pointer mode only while the window is focused and an InputSurface
// with a motion handler has focus.
TEST_F(ShellRuntimeTest, RelativePointerOnlyWhileAMotionSurfaceHasTheFocus) {
    const NodeId surface = Add(NodeKind::InputSurface, {0, 100, 400, 300});
    const NodeId button = Add(NodeKind::Button, {500, 100, 100, 40});
    std::vector<std::pair<float, float>> moves;
    runtime_->SetInputHandler(surface,
                              {.motion = [&](float dx, float dy) { moves.emplace_back(dx, dy); }});
    EXPECT_FALSE(runtime_->relativeMouse());
    ASSERT_TRUE(scene().SetFocus(surface));
    // Relative motion goes straight to the handler as the raw deltas.
    Send(platform::RelativeMotion{3, -2});
    EXPECT_TRUE(runtime_->relativeMouse());
    EXPECT_THAT(moves, ElementsAre(Pair(3.0f, -2.0f)));

    // Focus loss drops relative mode, and regaining focus restores it because the surface still
    // holds scene focus.
    Send(platform::FocusChanged{false});
    EXPECT_FALSE(runtime_->relativeMouse()) << "another window has the pointer back";
    Send(platform::FocusChanged{true});
    EXPECT_TRUE(runtime_->relativeMouse());
    ASSERT_TRUE(scene().SetFocus(button));
    Send(platform::PointerMoved{10, 10});
    EXPECT_FALSE(runtime_->relativeMouse()) << "focus on a button frees the pointer";
}

// Starts a private session bus and sends a colour-scheme change on it. The runtime must switch to
// the dark palette while running and mark the scene dirty for a redraw.
TEST_F(ShellRuntimeTest, ThemeFollowsTheDesktopWhileRunning) {
    test::PrivateSessionBus bus;
    ASSERT_TRUE(bus.running()) << "dbus-daemon did not start";
    // Without a portal the desktop says nothing at start: light.
    auto runtime = MakeRuntime({});
    EXPECT_EQ(runtime->palette(), kLightPalette);
    runtime->RenderIfNeeded();
    ASSERT_FALSE(runtime->scene().dirty());
    // The signal value is a GVariant text form, the same shape the parser test below reads.
    ASSERT_TRUE(bus.EmitSettingChanged("org.freedesktop.appearance", "color-scheme", "<uint32 1>"));
    // Polls up to 100 rounds of 100 ms, stopping as soon as the palette turns dark.
    for (int round = 0; round < 100 && runtime->palette() != kDarkPalette; ++round) {
        runtime->WaitAndDispatch(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(runtime->palette(), kDarkPalette);
    EXPECT_TRUE(runtime->scene().dirty()) << "the window is drawn again in the new colours";
}

// HitZoneAt reports the zone the window manager uses at a point: thin resize borders at the edges,
// a caption band at the top, and client area elsewhere and over caption buttons.
TEST_F(ShellRuntimeTest, CaptionAndResizeBordersForTheWindowManager) {
    using platform::HitZone;
    const NodeId close = Add(NodeKind::Button, {700, 0, 44, 44});
    struct Case {
        float x;
        float y;
        HitZone zone;
    };
    // The caption ends at y 43, and x 6 is already client, so the resize border is under 6 DIP
    // wide.
    const Case cases[] = {
        {2, 2, HitZone::ResizeTopLeft},   {400, 2, HitZone::ResizeTop},
        {797, 300, HitZone::ResizeRight}, {797, 598, HitZone::ResizeBottomRight},
        {400, 20, HitZone::Caption},      {400, 43, HitZone::Caption},
        {400, 44, HitZone::Client},       {710, 20, HitZone::Client},  // caption button
        {6, 300, HitZone::Client},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(runtime_->HitZoneAt(c.x, c.y), c.zone) << c.x << "," << c.y;
    }
    std::vector<NodeId> doubleClicked;
    scene().callbacks().captionDoubleClicked = [&](NodeId node) { doubleClicked.push_back(node); };
    // Only the double press on bare caption reports captionDoubleClicked with the root; the one on
    // the button and the one below the caption do not.
    Send(ButtonEvent{.button = MouseButton::Left, .down = true, .clicks = 2, .x = 400, .y = 20});
    Send(ButtonEvent{.button = MouseButton::Left, .down = true, .clicks = 2, .x = 710, .y = 20});
    Send(ButtonEvent{.button = MouseButton::Left, .down = true, .clicks = 2, .x = 400, .y = 60});
    EXPECT_THAT(doubleClicked, ElementsAre(runtime_->root()));
    (void)close;
}

// RenderIfNeeded returns whether a frame was presented, and framesPresented counts them.
TEST_F(ShellRuntimeTest, AnIdleWindowDrawsNothingAfterItsFirstFrame) {
    // Drains pending window events first so none of them re-dirties the scene after the first
    // frame.
    while (runtime_->WaitAndDispatch(std::chrono::milliseconds(0))) {
    }
    EXPECT_TRUE(runtime_->RenderIfNeeded());
    EXPECT_FALSE(runtime_->RenderIfNeeded());
    EXPECT_FALSE(runtime_->RenderIfNeeded());
    EXPECT_EQ(runtime_->framesPresented(), 1u);

    // Adding a node dirties the scene, giving one more frame.
    const NodeId button = Add(NodeKind::Button, {10, 10, 50, 50});
    EXPECT_TRUE(runtime_->RenderIfNeeded());
    // While the fade runs, each call draws, so two calls add two frames, four in all.
    scene().AnimateFade(button, {0, 0}, {1, 0}, 60'000, false);
    EXPECT_TRUE(runtime_->RenderIfNeeded());
    EXPECT_TRUE(runtime_->RenderIfNeeded()) << "a running animation asks for frames";
    EXPECT_EQ(runtime_->framesPresented(), 4u);

    // Hidden, the window skips drawing, and the scene stays dirty so it is drawn once shown.
    runtime_->window().Hide();
    runtime_->Invalidate();
    EXPECT_FALSE(runtime_->RenderIfNeeded());
    EXPECT_TRUE(scene().dirty()) << "a hidden window draws when shown";
}

// Payload type for posted messages; the handler below casts every payload to it, as this test
// posts nothing else.
struct Note : platform::MessagePayload {
    explicit Note(std::string t) : text(std::move(t)) {}
    std::string text;
};

// Post queues a user message; WaitAndDispatch delivers it to the message handler with its id and
// payload. A message hook that returns a value consumes the event first.
TEST_F(ShellRuntimeTest, PostedMessageArrivesWithItsPayload) {
    std::vector<std::pair<std::uint32_t, std::string>> received;
    runtime_->SetMessageHandler([&](platform::UserMessage& message) {
        received.emplace_back(message.id, static_cast<Note&>(*message.payload).text);
    });
    // Delivery happens on the event loop, so the test polls up to 50 times at 100 ms each.
    ASSERT_TRUE(runtime_->window().Post(0x8001, std::make_unique<Note>("done")));
    for (int i = 0; i < 50 && received.empty(); ++i) {
        runtime_->WaitAndDispatch(std::chrono::milliseconds(100));
    }
    EXPECT_THAT(received, ElementsAre(Pair(0x8001u, "done")));

    // A hook that answers keeps the event from the runtime.
    bool hooked = false;
    // Returning a value from the hook keeps the message from the handler, so received stays at
    // one.
    runtime_->SetMessageHook(
        [&](const platform::WindowEvent& event) -> std::optional<std::int64_t> {
            if (std::holds_alternative<platform::UserMessage>(event)) {
                hooked = true;
                return 0;
            }
            return std::nullopt;
        });
    ASSERT_TRUE(runtime_->window().Post(0x8002, std::make_unique<Note>("hooked")));
    for (int i = 0; i < 50 && !hooked; ++i) {
        runtime_->WaitAndDispatch(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(hooked);
    EXPECT_EQ(received.size(), 1u);
}

// A window made hidden (a Host started in the notification area) is bound all the same: its
// line is there before anything is drawn, and drawing adds none.
TEST_F(ShellRuntimeTest, RenderTraceAppendsOneLineWhenTheWindowIsBound) {
    // The trace file is written when the window is bound, even while it is hidden. Showing and
    // drawing must not add another line.
    test::TempDir dir;
    const auto file = dir.path() / "trace.txt";
    test::ScopedEnv trace(kRenderTraceVariable, file.string());
    // The class name and title carry quotes and line breaks, which the trace turns into blanks, as
    // the checks below show.
    auto runtime = MakeRuntime({.className = "Oru\"Class", .title = "Line\nbreak\rand \"quote\""},
                               platform::ShowCommand::Hidden);
    EXPECT_FALSE(runtime->RenderIfNeeded()) << "a hidden window draws nothing";
    const std::optional<std::string> bound = test::ReadFileText(file);
    runtime->window().Show();
    EXPECT_TRUE(runtime->RenderIfNeeded());
    runtime->Invalidate();
    EXPECT_TRUE(runtime->RenderIfNeeded());

    const std::optional<std::string> text = test::ReadFileText(file);
    EXPECT_EQ(text, bound);
    ASSERT_TRUE(text.has_value());
    // The line is pid, window handle and native id in upper-case hex, then the quoted class and
    // title, ending in one newline.
    std::smatch match;
    ASSERT_TRUE(std::regex_match(
        *text, match, std::regex(R"re((\d+),0x([0-9A-F]+),0x([0-9A-F]+),"([^"]*)","([^"]*)"\n)re")))
        << *text;
    EXPECT_EQ(match[1], std::to_string(::getpid()));
    EXPECT_EQ(std::stoull(match[2], nullptr, 16), runtime->window().HandleValue());
    EXPECT_EQ(std::stoull(match[3], nullptr, 16), runtime->window().NativeId());
    // "Oru\"Class" becomes "Oru Class". In the title, \n, \r and both quotes each become one
    // blank, hence two blanks before "quote" and one after it.
    EXPECT_EQ(match[4], "Oru Class");
    EXPECT_EQ(match[5], "Line break and  quote ");

    // A path of 259 characters or more is not used.
    const std::string longName(259 - dir.path().string().size(), 'n');
    // The directory, a separator and the padded name give 260 characters.
    const auto longFile = dir.path() / longName;
    // Ensures the path reaches the length at which the trace is skipped.
    ASSERT_GE(longFile.string().size(), 259u);
    test::ScopedEnv longTrace(kRenderTraceVariable, longFile.string());
    EXPECT_TRUE(MakeRuntime({})->RenderIfNeeded());
    // Rendering still works, but no file is created at the over-long path.
    EXPECT_FALSE(std::filesystem::exists(longFile));
}

// ParseColorSchemeReply reads the portal's reply text: uint32 1 is dark, 0 and 2 are light, and
// anything else yields nothing.
TEST(ColorSchemeReplyTest, ReadsThePortalAnswer) {
    using platform::ColorScheme;
    struct Case {
        const char* reply;
        std::optional<ColorScheme> scheme;
    };
    // Single or double variant wrapping and a trailing newline are accepted. Other values, int32,
    // unbalanced brackets, empty text and error output give nullopt.
    const Case cases[] = {
        {"(<<uint32 1>>,)\n", ColorScheme::Dark},
        {"(<<uint32 2>>,)", ColorScheme::Light},
        {"(<<uint32 0>>,)\n", ColorScheme::Light},
        {"(<uint32 1>,)", ColorScheme::Dark},
        {"(<<uint32 3>>,)", std::nullopt},
        {"(<<uint32 11>>,)", std::nullopt},
        {"(<<int32 1>>,)", std::nullopt},
        {"(<<uint32 1>,)", std::nullopt},
        {"", std::nullopt},
        {"Error: GDBus.Error:org.freedesktop.portal.Error.NotFound", std::nullopt},
    };
    // The reply text is printed on failure so the failing case can be found.
    for (const Case& c : cases) {
        EXPECT_EQ(platform::ParseColorSchemeReply(c.reply), c.scheme) << c.reply;
    }
}

}  // namespace
}  // namespace oru::desktop

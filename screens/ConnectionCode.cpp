/*
 * Keeps a connection code split over four text boxes in the scene. The constructor adds a label
 * and the boxes under the caller's parent. OnBoxChanged normalizes whatever lands in a box and
 * spreads it, and LimitBox caps a box while it is being edited. HandleKey moves the focus between
 * boxes for Backspace, Left and Right. Read joins the boxes only when each holds exactly one
 * character, and Set fills them from a whole normalized code or clears them. The boxes' text lives
 * in the scene, not in this object.
 */
#include "screens/ConnectionCode.h"

#include <algorithm>

#include "app/Text.h"
#include "base/AccessCode.h"

namespace oru::screens {
namespace {

constexpr const char* kLabelKey = "host_ui_code";
constexpr float kCodeFontSize = 18.0f;
constexpr std::int32_t kCodeWeight = 600;

// Example: index 2 gives the label's current text followed by " 3 / 4", because positions shown to
// the user start at one.
std::string BoxName(int index) {
    return std::string(Text(kLabelKey)) + " " + std::to_string(index + 1) + " / " +
           std::to_string(ConnectionCode::kBoxes);
}

}  // namespace

ConnectionCode::ConnectionCode(desktop::Scene& scene, NodeId parent, TextBindings& texts)
    : scene_(scene) {
    // The label keeps the rest of its Emphasis style; only the alignment changes, to the left.
    label_ = AddText(scene, parent, TextRole::Emphasis);
    desktop::SceneStyle labelStyle = scene.At(label_).style;
    labelStyle.alignment = kAlignLeft;
    scene.SetStyle(label_, labelStyle);
    desktop::SceneStyle boxStyle;
    boxStyle.fontSize = kCodeFontSize;
    boxStyle.fontWeight = kCodeWeight;
    for (NodeId& box : boxes_) {
        box = scene.AddNode(desktop::NodeKind::TextInput, {}, {}, parent);
        scene.SetStyle(box, boxStyle);
    }
    // The label follows the language through the screen's bindings. The boxes' accessible names
    // are set only by ApplyTexts, so a language change must call it again.
    texts.Bind(scene_, label_, ShownText::Key(kLabelKey));
    ApplyTexts();
}

std::optional<int> ConnectionCode::IndexOf(NodeId node) const {
    const auto it = std::find(boxes_.begin(), boxes_.end(), node);
    // The kNoNode check keeps an unset focus from ever counting as a box.
    if (it == boxes_.end() || node == desktop::kNoNode) {
        return std::nullopt;
    }
    return static_cast<int>(it - boxes_.begin());
}

std::string ConnectionCode::Read() const {
    std::string code;
    for (const NodeId box : boxes_) {
        const std::string& text = scene_.At(box).text;
        // Characters are counted, not bytes. Any empty box, or a box with more than one character,
        // makes the whole read "" rather than a shorter code.
        if (desktop::TextCharacterCount(text) != 1) {
            return {};
        }
        code += text;
    }
    return code;
}

void ConnectionCode::Set(std::string_view code) {
    const std::string normalized = NormalizeAccessCode(code);
    // Only a normalized length of exactly kAccessCodeLength fills the boxes, each taking the one
    // byte at its own index.
    const bool whole = normalized.size() == kAccessCodeLength;
    for (std::size_t i = 0; i < boxes_.size(); ++i) {
        scene_.SetText(boxes_[i], whole ? normalized.substr(i, 1) : std::string());
    }
}

void ConnectionCode::OnBoxChanged(int index) {
    if (index < 0 || index >= kBoxes) {
        return;
    }
    // If normalizing leaves nothing, the box is emptied and the focus stays where it is.
    const std::string normalized = NormalizeAccessCode(scene_.At(box(index)).text);
    if (normalized.empty()) {
        scene_.SetText(box(index), "");
        return;
    }
    // A whole code goes into all four boxes, wherever it was typed.
    const int first = normalized.size() == kAccessCodeLength ? 0 : index;
    // Example: if a box's text normalizes to two characters, the first stays in box 1 and the
    // second goes to box 2, leaving next at 3. A whole code pasted into box 2 restarts at box 0,
    // so next ends at 4 and the focus is clamped to box 3. Characters beyond the last box are
    // dropped by the loop's next < kBoxes test.
    int next = first;
    for (std::size_t i = 0; i < normalized.size() && next < kBoxes; ++i, ++next) {
        scene_.SetText(box(next), normalized.substr(i, 1));
    }
    scene_.SetFocus(box(std::min(next, kBoxes - 1)));
}

void ConnectionCode::LimitBox(int index) {
    const std::string& text = scene_.At(box(index)).text;
    // Cutting at TextByteOffset keeps a multi-byte character whole. With kBoxLimit 4, a pasted
    // six-character text keeps its first four.
    if (desktop::TextCharacterCount(text) > kBoxLimit) {
        scene_.SetText(box(index), text.substr(0, desktop::TextByteOffset(text, kBoxLimit)));
    }
}

bool ConnectionCode::HandleKey(const platform::KeyEvent& key) {
    const std::optional<int> index = IndexOf(scene_.focus());
    // Only a key press counts, and only in a focused box that is both active and reachable. Every
    // other key returns false and gets its normal handling.
    if (!key.down || !index || !scene_.IsActive(scene_.focus(), true) ||
        !scene_.IsReachable(scene_.focus())) {
        return false;
    }
    const desktop::SceneNode& node = scene_.At(box(*index));
    const std::size_t length = desktop::TextCharacterCount(node.text);
    // Left and Right cross boxes only without a selection and only with the caret at the box's
    // edge, so the normal caret movement inside a box is untouched.
    const bool collapsed = node.caret == node.selectionAnchor;
    const bool shifted = (key.modifiers & platform::modifier::kShift) != 0;
    if (key.key == platform::Key::Backspace && length == 0 && *index > 0) {
        const NodeId previous = box(*index - 1);
        if (!scene_.SetFocus(previous)) {
            return false;
        }
        // Deleting there is the user's edit, so the code is saved again as after any other.
        scene_.SetSelection(previous, 0, desktop::TextCharacterCount(scene_.At(previous).text));
        scene_.DeleteSelection(previous);
        return true;
    }
    if (key.key == platform::Key::Left && !shifted && collapsed && node.caret == 0 && *index > 0) {
        const NodeId previous = box(*index - 1);
        const std::size_t end = desktop::TextCharacterCount(scene_.At(previous).text);
        if (scene_.SetFocus(previous)) {
            scene_.SetSelection(previous, end, end);
            return true;
        }
    }
    if (key.key == platform::Key::Right && !shifted && collapsed && node.caret == length &&
        *index < kBoxes - 1) {
        const NodeId next = box(*index + 1);
        if (scene_.SetFocus(next)) {
            scene_.SetSelection(next, 0, 0);
            return true;
        }
    }
    return false;
}

void ConnectionCode::ApplyTexts() {
    for (int i = 0; i < kBoxes; ++i) {
        scene_.SetAccessibleLabel(box(i), BoxName(i));
    }
}

}  // namespace oru::screens

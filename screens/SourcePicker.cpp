/*
 * Drives the popup list owned by the source button: SetRows fills row buttons inside a scroll
 * view, MarkRows styles the selected one, Open sizes and places the list below the button and
 * focuses the selected row, and Close hides it. Row nodes only grow; rows past the current count
 * stay hidden and empty. The selected row and the focused row are separate: HandleKey moves only
 * the focus, while Select and SetRows change selected_.
 */
#include "screens/SourcePicker.h"

#include <algorithm>

#include "desktop/Accessibility.h"
#include "screens/Icons.h"

namespace oru::screens {
namespace {

constexpr float kRowHeight = 34.0f;
constexpr float kRowGap = 2.0f;
constexpr float kPad = 6.0f;
constexpr float kGap = 6.0f;
constexpr float kRadius = 10.0f;
constexpr float kRowRadius = 6.0f;
constexpr float kMaxHeight = 360.0f;
// One row plus its padding, so Open never makes the list shorter than a single row even when
// `bottom` is close to the button.
constexpr float kMinHeight = kRowHeight + 2 * kPad;

}  // namespace

SourcePicker::SourcePicker(desktop::Scene& scene, NodeId root, NodeId button)
    : scene_(scene), button_(button) {
    list_ = AddCard(scene, root);
    desktop::SceneStyle style = scene.At(list_).style;
    style.cornerRadius = kRadius;
    scene.SetStyle(list_, style);
    // A layer owned by the button, hidden until Open.
    scene.SetLayer(list_, true);
    scene.SetOwner(list_, button);
    scene.SetVisible(list_, false);
    // The rows are children of this scroll view, which clips and scrolls them inside the card.
    scroll_ = scene.AddNode(desktop::NodeKind::ScrollView, {}, {}, list_);
}

void SourcePicker::SetRows(std::vector<std::string> labels, std::size_t selected) {
    rows_ = std::move(labels);
    // New row buttons are created only when the list grows past every earlier size.
    while (rowNodes_.size() < rows_.size()) {
        rowNodes_.push_back(AddButton(scene_, scroll_, kQuietLook, icons::kBlank));
    }
    for (std::size_t i = 0; i < rowNodes_.size(); ++i) {
        const bool used = i < rows_.size();
        scene_.SetVisible(rowNodes_[i], used);
        // Unused rows are hidden and emptied so no stale label stays on them.
        scene_.SetText(rowNodes_[i], used ? rows_[i] : std::string());
    }
    // An out-of-range index, including any index for an empty list, falls back to 0.
    selected_ = selected < rows_.size() ? selected : 0;
    MarkRows();
}

void SourcePicker::Select(std::size_t index) {
    if (index < rows_.size()) {
        selected_ = index;
        MarkRows();
    }
}

void SourcePicker::MarkRows() {
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        const bool chosen = i == selected_;
        desktop::SceneStyle style = ButtonStyle(chosen ? kSecondaryLook : kQuietLook, true);
        // Only the chosen row carries the selected-button role; the rest get role 0.
        style.role = chosen ? desktop::kSelectedButtonRole : 0;
        style.cornerRadius = kRowRadius;
        style.alignment = kAlignLeft;
        scene_.SetStyle(rowNodes_[i], style);
        scene_.SetIcon(rowNodes_[i], std::string(chosen ? icons::kCheck : icons::kBlank));
    }
}

bool SourcePicker::open() const {
    return scene_.At(list_).visible;
}

void SourcePicker::Open(SceneRect button, float minWidth, float bottom, std::uint32_t fill) {
    // Rows are at least as wide as the button or `minWidth` minus padding, and widened to the
    // widest row label.
    float rowWidth = std::max(button.width, minWidth) - 2 * kPad;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        rowWidth = std::max(rowWidth, ButtonWidth(scene_.At(rowNodes_[i])));
    }
    const float count = static_cast<float>(rows_.size());
    // Three rows give 3 × 34 + 2 × 2 = 106; with padding 118, which is then capped at 360 and at
    // the room down to `bottom`, and raised to at least 46.
    const float content = count * kRowHeight + std::max(0.0f, count - 1) * kRowGap;
    const float y = button.y + button.height + kGap;
    const float height =
        std::max(kMinHeight, std::min({content + 2 * kPad, kMaxHeight, bottom - y}));
    const float width = rowWidth + 2 * kPad;
    desktop::SceneStyle style = scene_.At(list_).style;
    style.fillColor = fill;
    scene_.SetStyle(list_, style);
    Place(scene_, list_, {button.x, y, width, height});
    Place(scene_, scroll_, {button.x + kPad, y + kPad, rowWidth, height - 2 * kPad});
    float rowY = y + kPad;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        Place(scene_, rowNodes_[i], {button.x + kPad, rowY, rowWidth, kRowHeight});
        rowY += kRowHeight + kRowGap;
    }
    // Scrolls back by the current offset, so every opening starts at the top.
    scene_.ScrollBy(scroll_, 0, -scene_.At(scroll_).scrollY);
    scene_.SetVisible(list_, true);
    // FocusRow indexes rowNodes_ directly, so it is skipped for an empty list.
    if (!rows_.empty()) {
        FocusRow(selected_);
    }
}

void SourcePicker::Close() {
    if (!open()) {
        return;
    }
    // Checked before hiding, while the focused node is still a visible row.
    const bool focusInside = RowOf(scene_.focus()).has_value();
    scene_.SetVisible(list_, false);
    // If the button refuses the focus, the focus is cleared instead of staying on a hidden row.
    if (focusInside && !scene_.SetFocus(button_)) {
        scene_.ClearFocus();
    }
}

NodeId SourcePicker::RowNode(std::size_t index) const {
    return index < rows_.size() ? rowNodes_[index] : desktop::kNoNode;
}

std::optional<std::size_t> SourcePicker::RowOf(NodeId node) const {
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        if (rowNodes_[i] == node) {
            return i;
        }
    }
    return std::nullopt;
}

void SourcePicker::FocusRow(std::size_t index) {
    scene_.SetFocus(rowNodes_[index]);
    ScrollWithin(scene_, scroll_, rowNodes_[index], 0.0f);
}

bool SourcePicker::HandleKey(const platform::KeyEvent& key) {
    if (!open() || !key.down) {
        return false;
    }
    if (key.key == platform::Key::Escape) {
        Close();
        return true;
    }
    if (rows_.empty()) {
        return false;
    }
    const std::size_t last = rows_.size() - 1;
    // Movement starts from the focused row, or from the selected row when focus is elsewhere.
    const std::size_t at = RowOf(scene_.focus()).value_or(selected_);
    switch (key.key) {
        case platform::Key::Up:
            // Up and Down stop at the ends; they do not wrap.
            FocusRow(at == 0 ? 0 : at - 1);
            return true;
        case platform::Key::Down:
            FocusRow(std::min(at + 1, last));
            return true;
        case platform::Key::Home:
            FocusRow(0);
            return true;
        case platform::Key::End:
            FocusRow(last);
            return true;
        default:
            return false;
    }
}

bool SourcePicker::Contains(desktop::ScenePoint point) const {
    // Right and bottom edges are excluded, so a point exactly on them is outside.
    const SceneRect list = scene_.At(list_).bounds;
    return point.x >= list.x && point.x < list.x + list.width && point.y >= list.y &&
           point.y < list.y + list.height;
}

}  // namespace oru::screens

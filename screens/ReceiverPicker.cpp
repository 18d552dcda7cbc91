/*
 * Keeps a text field, a manual-entry button and a scrolling list of row buttons in step with a
 * vector of row strings and one selected index, which is -1 for none. SetRows replaces the rows,
 * reusing the row buttons made earlier and adding more as needed, then restyles, lays out and
 * scrolls to the selection. Choose and OnFieldEdited change only the selection, and ShowSelection
 * repaints every row button from selected_. Rows are positioned absolutely from the list's bounds,
 * so PlaceList must run again whenever those bounds change.
 */
#include "screens/ReceiverPicker.h"

#include <algorithm>

#include "desktop/Accessibility.h"
#include "screens/Icons.h"

namespace oru::screens {
namespace {

// Rows repeat every kRowHeight + kRowGap = 30 px, inset by kListPadding from the list's edges.
constexpr float kRowHeight = 28.0f;
constexpr float kRowGap = 2.0f;
constexpr float kListPadding = 4.0f;
constexpr float kListRadius = 8.0f;

}  // namespace

ReceiverPicker::ReceiverPicker(desktop::Scene& scene, NodeId parent, TextBindings& texts)
    : scene_(scene) {
    field_ = scene.AddNode(desktop::NodeKind::TextInput, {}, {}, parent);
    manual_ = AddButton(scene, parent, kSecondaryLook, icons::kKeyboard);
    list_ = scene.AddNode(desktop::NodeKind::ScrollView, {}, {}, parent);
    desktop::SceneStyle listStyle;
    listStyle.borderWidth = 1.0f;
    listStyle.cornerRadius = kListRadius;
    scene.SetStyle(list_, listStyle);
    // The empty note is a child of the list, and PlaceList lays it over the list's whole bounds.
    empty_ = AddText(scene, list_, TextRole::Note);
    // Starts from the style that AddText set, so the Note font is kept and only the alignment
    // changes.
    desktop::SceneStyle emptyStyle = scene.At(empty_).style;
    emptyStyle.alignment = desktop::kAlignCenter;
    scene.SetStyle(empty_, emptyStyle);
    texts.Bind(scene, empty_, ShownText::Key("host_ui_empty"));
}

NodeId ReceiverPicker::RowNode(int index) const {
    // Checked against rows_, not rowNodes_, so the hidden buttons left over from a longer list
    // give kNoNode.
    return index >= 0 && static_cast<std::size_t>(index) < rows_.size()
               ? rowNodes_[static_cast<std::size_t>(index)]
               : desktop::kNoNode;
}

std::optional<int> ReceiverPicker::RowOf(NodeId node) const {
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        if (rowNodes_[i] == node) {
            return static_cast<int>(i);
        }
    }
    return std::nullopt;
}

void ReceiverPicker::SetRows(std::vector<std::string> rows, int selected) {
    rows_ = std::move(rows);
    // Only ever grows the buttons; after the list shrinks, the extra buttons are reused rather
    // than removed.
    while (rowNodes_.size() < rows_.size()) {
        rowNodes_.push_back(AddButton(scene_, list_, kQuietLook, icons::kCast));
    }
    for (std::size_t i = 0; i < rowNodes_.size(); ++i) {
        const bool used = i < rows_.size();
        scene_.SetVisible(rowNodes_[i], used);
        // Hidden buttons are blanked so they do not keep a stale receiver's text.
        scene_.SetText(rowNodes_[i], used ? rows_[i] : std::string());
    }
    scene_.SetVisible(empty_, rows_.empty());
    // An out-of-range index, such as 5 with 3 rows, becomes -1, and the field then keeps whatever
    // text it had.
    selected_ = selected >= 0 && static_cast<std::size_t>(selected) < rows_.size() ? selected : -1;
    if (selected_ >= 0) {
        scene_.SetText(field_, rows_[static_cast<std::size_t>(selected_)]);
    }
    ShowSelection();
    // Uses the list's current bounds, so new rows get their positions at once.
    PlaceList(scene_.At(list_).bounds);
    if (selected_ >= 0) {
        // Runs after PlaceList because ScrollWithin reads the row's freshly set bounds.
        ScrollWithin(scene_, list_, RowNode(selected_), kListPadding);
    }
}

void ReceiverPicker::Choose(int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= rows_.size()) {
        return;
    }
    selected_ = index;
    scene_.SetText(field_, rows_[static_cast<std::size_t>(index)]);
    ShowSelection();
}

void ReceiverPicker::OnFieldEdited() {
    // Restyles only when there was a selection, so each further keystroke leaves the rows alone.
    if (selected_ >= 0) {
        selected_ = -1;
        ShowSelection();
    }
}

void ReceiverPicker::SetEnabled(bool enabled) {
    scene_.SetEnabled(field_, enabled);
    scene_.SetEnabled(list_, enabled);
}

// The chosen row is filled and announced as selected.
void ReceiverPicker::ShowSelection() {
    for (std::size_t i = 0; i < rowNodes_.size(); ++i) {
        const bool chosen = static_cast<int>(i) == selected_;
        desktop::SceneStyle style = ButtonStyle(chosen ? kSecondaryLook : kQuietLook, true);
        style.role = chosen ? desktop::kSelectedButtonRole : 0;
        // 8 - 4 / 2 = 6 px, a slightly tighter corner than the list's own 8 px.
        style.cornerRadius = kListRadius - kListPadding / 2;
        scene_.SetStyle(rowNodes_[i], style);
    }
}

void ReceiverPicker::PlaceList(SceneRect bounds) {
    Place(scene_, list_, bounds);
    Place(scene_, empty_, bounds);
    // Clamped so that a list narrower than 8 px gets rows of zero width instead of negative ones.
    const float width = std::max(0.0f, bounds.width - 2 * kListPadding);
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        // For example, row 2 sits at bounds.y + 4 + 2 × 30 = bounds.y + 64.
        const float y = bounds.y + kListPadding + static_cast<float>(i) * (kRowHeight + kRowGap);
        Place(scene_, rowNodes_[i], {bounds.x + kListPadding, y, width, kRowHeight});
    }
    // The list may have grown shorter than its scrolled offset.
    scene_.ScrollBy(list_, 0, 0);
}

}  // namespace oru::screens

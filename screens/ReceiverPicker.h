#pragma once

#include <optional>
#include <string>
#include <vector>

#include "desktop/Scene.h"
#include "screens/ScreenParts.h"
#include "screens/ShownText.h"

// Where the stream goes: a field for typing a receiver's address with the button that leads
// there, over the list of saved receivers to choose from. Choosing a row puts it into the
// field. Made in that order, so Tab goes field, button, rows.
namespace oru::screens {

class ReceiverPicker {
  public:
    ReceiverPicker(desktop::Scene& scene, NodeId parent, TextBindings& texts);

    NodeId field() const { return field_; }
    // "Enter IP": the screen gives it its text and reports it.
    NodeId manualButton() const { return manual_; }
    NodeId list() const { return list_; }
    // "No devices found", shown while the list is empty.
    NodeId emptyText() const { return empty_; }

    // Replaces the rows; `selected` is the chosen row's index, or -1 for none. A chosen row's
    // text goes into the field.
    void SetRows(std::vector<std::string> rows, int selected);
    const std::vector<std::string>& rows() const { return rows_; }
    int selected() const { return selected_; }
    // The row button at `index` (tests, tools); 0 past the last row.
    NodeId RowNode(int index) const;
    // Which row a button is.
    std::optional<int> RowOf(NodeId node) const;
    // The user chose row `index`: it becomes the selection and fills the field.
    void Choose(int index);
    // The user typed into the field: the text is no longer a row of the list.
    void OnFieldEdited();

    void SetEnabled(bool enabled);
    // The list's rows within `bounds`.
    void PlaceList(SceneRect bounds);

  private:
    void ShowSelection();

    desktop::Scene& scene_;
    NodeId field_ = desktop::kNoNode;
    NodeId manual_ = desktop::kNoNode;
    NodeId list_ = desktop::kNoNode;
    NodeId empty_ = desktop::kNoNode;
    // Nodes are never removed from a scene: rows are kept and hidden when the list shrinks.
    std::vector<NodeId> rowNodes_;
    std::vector<std::string> rows_;
    int selected_ = -1;
};

}  // namespace oru::screens

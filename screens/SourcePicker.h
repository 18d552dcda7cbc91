#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "desktop/Scene.h"
#include "platform/Window.h"
#include "screens/ScreenParts.h"

// The list the source button opens: a layer under the button with one row per stream source,
// the chosen one marked, scrolling when it is longer than the window allows. It is no modal
// sheet: a press outside it, Escape or a choice closes it.
namespace oru::screens {

class SourcePicker {
  public:
    // The list belongs to `button`, so it goes with the button.
    SourcePicker(desktop::Scene& scene, NodeId root, NodeId button);

    void SetRows(std::vector<std::string> labels, std::size_t selected);
    const std::vector<std::string>& rows() const { return rows_; }
    std::size_t selected() const { return selected_; }
    void Select(std::size_t index);

    bool open() const;
    // Shows the list under `button` (window coordinates, as drawn), as wide as `minWidth` at
    // least and no lower than `bottom`, filled with `fill`; the focus goes to the chosen row.
    void Open(SceneRect button, float minWidth, float bottom, std::uint32_t fill);
    // Hides the list; a focus inside it goes back to the button.
    void Close();

    NodeId list() const { return list_; }
    // The row button at `index`; 0 past the last row.
    NodeId RowNode(std::size_t index) const;
    std::optional<std::size_t> RowOf(NodeId node) const;
    // Up and Down move between the rows (Home and End to the ends), Escape closes. True when the
    // key was the list's.
    bool HandleKey(const platform::KeyEvent& key);
    bool Contains(desktop::ScenePoint point) const;

  private:
    void MarkRows();
    void FocusRow(std::size_t index);

    desktop::Scene& scene_;
    NodeId button_ = desktop::kNoNode;
    NodeId list_ = desktop::kNoNode;
    NodeId scroll_ = desktop::kNoNode;
    // Nodes are never removed from a scene: rows are kept and hidden when the list shrinks.
    std::vector<NodeId> rowNodes_;
    std::vector<std::string> rows_;
    std::size_t selected_ = 0;
};

}  // namespace oru::screens

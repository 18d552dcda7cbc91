#pragma once

#include <optional>

#include "desktop/ShellRuntime.h"
#include "screens/ScreenParts.h"

// The window has no system frame, so its screen draws the caption buttons itself: minimize,
// maximize or restore, and close, in the top right corner above the screen's content.
namespace oru::screens {

struct CaptionOptions {
    // Secondary windows that keep one size leave this out.
    bool maximize = true;
};

class WindowCaption {
  public:
    // The buttons go under the runtime's content panel, created after the screen's own nodes
    // so that they draw above them. A double-click on the caption maximizes or restores.
    WindowCaption(desktop::ShellRuntime& runtime, CaptionOptions options = {});

    NodeId minimizeButton() const { return minimize_; }
    // 0 without a maximize button.
    NodeId maximizeButton() const { return maximize_; }
    NodeId closeButton() const { return close_; }
    // The room the buttons take from the right edge of the window.
    float width() const;

    // Places the buttons at the top right of `area` and shows maximize or restore.
    void Place(SceneRect area);

  private:
    bool OnActivated(NodeId node);
    void ToggleMaximized();

    desktop::ShellRuntime& runtime_;
    desktop::Scene& scene_;
    NodeId minimize_ = desktop::kNoNode;
    NodeId maximize_ = desktop::kNoNode;
    NodeId close_ = desktop::kNoNode;
    std::optional<ChainedSlot<NodeId>> activated_;
    std::optional<ChainedSlot<NodeId>> captionDoubleClicked_;
    std::optional<ChainedSlot<SceneRect>> clientAreaChanged_;
};

}  // namespace oru::screens

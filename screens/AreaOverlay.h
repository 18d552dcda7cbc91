#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "desktop/ShellRuntime.h"
#include "screens/AreaSelection.h"

// The veil over one monitor on which the user drags out the area to share. Its window is an
// overlay (platform::WindowOptions::overlay) of the monitor's rectangle; the area it reports is
// in that monitor's pixels.
namespace oru::screens {

// Painted over the dimmed monitor while dragging.
inline constexpr std::uint32_t kAreaOutlineColor = 0xFFFFB020;
inline constexpr float kAreaOutlineWidth = 3.0f;
// Of 255: how much of the overlay's black covers the desktop where it composites.
inline constexpr float kAreaOverlayOpacity = 150.0f / 255.0f;

class AreaOverlay {
  public:
    // Called once: the accepted area, or std::nullopt when the user pressed Escape or the
    // window was closed. The overlay may be destroyed from inside the call's aftermath, not
    // inside it.
    using Done = std::function<void(std::optional<AreaRect>)>;

    // Takes the runtime's message hook; destroy it before the runtime.
    AreaOverlay(desktop::ShellRuntime& runtime, Done done);
    // Gives the runtime's message hook and close handler back.
    ~AreaOverlay();
    AreaOverlay(const AreaOverlay&) = delete;
    AreaOverlay& operator=(const AreaOverlay&) = delete;

    // Where the desktop cannot show through the overlay: the monitor's picture under the veil,
    // darkened as the see-through veil would darken it.
    void SetBackdrop(std::int32_t width, std::int32_t height, std::vector<std::uint8_t> bgra);

    desktop::NodeId veil() const { return veil_; }
    desktop::NodeId hint() const { return hint_; }
    desktop::NodeId outline() const { return outline_; }

  private:
    std::optional<std::int64_t> OnEvent(const platform::WindowEvent& event);
    void Finish(std::optional<AreaRect> area);
    void ShowOutline();

    desktop::ShellRuntime& runtime_;
    Done done_;
    AreaSelection selection_;
    desktop::NodeId veil_ = desktop::kNoNode;
    desktop::NodeId hint_ = desktop::kNoNode;
    desktop::NodeId outline_ = desktop::kNoNode;
    bool finished_ = false;
};

}  // namespace oru::screens

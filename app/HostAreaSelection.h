#pragma once

#include <memory>
#include <optional>
#include <string>

#include "desktop/ShellRuntime.h"
#include "screens/AreaOverlay.h"

namespace oru {

// The capture area being chosen: the overlay over one monitor and, once the user is done, the
// area chosen (or none for a cancel). The overlay goes before the window it draws into.
struct CaptureAreaSession {
    std::string monitor;
    std::unique_ptr<desktop::ShellRuntime> runtime;
    std::unique_ptr<screens::AreaOverlay> overlay;
    bool finished = false;
    std::optional<screens::AreaRect> area;
};

}  // namespace oru

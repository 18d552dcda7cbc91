#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/EngineOptions.h"
#include "platform/DesktopSources.h"
#include "platform/ScreenCapture.h"

// Which part of the desktop a stream shows, from the capture switches.
namespace oru::engine {

// The screen rectangle of a monitor capture: the named monitor (the primary one when no name
// is given, the first one when none is primary), narrowed to the area when one is given.
// Throws std::runtime_error "Capture output not found: <name>" or "Capture area outside the
// monitor".
struct ScreenRect {
    std::int32_t x = 0, y = 0, width = 0, height = 0;
    bool operator==(const ScreenRect&) const = default;
};
ScreenRect MonitorRect(const std::vector<platform::DisplayMonitor>& monitors,
                       const std::string& name, const std::optional<CaptureArea>& area);

// Whether the options follow an application (a process, an application name or a window
// title) rather than a monitor or one fixed window.
bool FollowsApplication(const EngineOptions& options);

// The application's largest window among `windows`: owned by the process, or whose class,
// instance or program name is the application (case-insensitive), and whose title contains
// the window title when one is given. 0 when none matches.
std::uint64_t ApplicationWindow(const std::vector<platform::TopLevelWindow>& windows,
                                const EngineOptions& options);

// Opens the capture the options name; nullptr while an application's window has not appeared.
// Throws std::runtime_error when the source cannot be captured.
std::unique_ptr<platform::ScreenCapture> OpenCapture(const EngineOptions& options);

}  // namespace oru::engine

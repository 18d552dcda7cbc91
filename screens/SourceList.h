#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/DesktopSources.h"

// The stream sources the window offers: the monitors, the applications with a window open, the
// windows themselves, and an application chosen earlier that is not running yet. Built from
// what the desktop reports and the choice saved last.
namespace oru::screens {

// One row of the source selector.
struct SourceEntry {
    std::string label;
    // The monitor's name for the engine; empty for the automatic monitor, windows and
    // applications.
    std::string captureOutput;
    std::uint64_t window = 0;
    std::string windowTitle;
    std::string applicationName;
    std::string applicationPath;
    bool isApplication = false;

    bool isMonitor() const { return window == 0 && !isApplication; }
    bool operator==(const SourceEntry&) const = default;
};

// The four settings a choice is kept in: "CaptureOutput", "CaptureWindowTitle",
// "CaptureApplication" and "CaptureApplicationPath".
struct SavedSource {
    std::string captureOutput;
    std::string windowTitle;
    std::string application;
    std::string applicationPath;

    bool operator==(const SavedSource&) const = default;
};

// A window worth offering, as the list needs it.
struct WindowRecord {
    std::uint64_t window = 0;
    std::int32_t pid = 0;
    std::string title;
    std::string applicationName;
    std::string applicationPath;
    std::int64_t area = 0;
};

struct SourceList {
    std::vector<SourceEntry> entries;
    std::size_t selected = 0;
};

inline constexpr std::size_t kMaxTitleCharacters = 512;
inline constexpr std::int32_t kMinWindowSide = 64;
// The name of an application whose executable tells none.
inline constexpr const char* kUnnamedApplication = "Aplikasi";

// "Primary monitor", "Monitor 2" for a name ending in DISPLAY2, "Monitor HDMI-1" for any other
// name, "Additional monitor" for a monitor without a name.
std::string MonitorName(const platform::DisplayMonitor& monitor, bool primary);

// The title as shown: invalid UTF-8 mended, cut after kMaxTitleCharacters characters.
std::string ShownTitle(std::string_view title);

// The windows a user may stream: not the Host's own (`ownPid`), titled, at least
// kMinWindowSide on each side; each named after its application (`names`), else "Aplikasi".
std::vector<WindowRecord> KeptWindows(const std::vector<platform::TopLevelWindow>& windows,
                                      std::int32_t ownPid, const platform::ApplicationNames& names);

// The name of an executable that is not running, for the waiting entry.
using DescribeExecutable = std::function<std::string(const std::filesystem::path&)>;

// Monitors, then applications (each represented by its largest window), then windows, then the
// saved application when it is not running; the entry `saved` names is selected, else the
// first. Never empty: without monitors the automatic monitor stands in.
SourceList BuildSourceList(const std::vector<platform::DisplayMonitor>& monitors,
                           const std::vector<WindowRecord>& windows, const SavedSource& saved,
                           const DescribeExecutable& describe);

// What choosing `entry` saves.
SavedSource SavedSourceOf(const SourceEntry& entry);

}  // namespace oru::screens

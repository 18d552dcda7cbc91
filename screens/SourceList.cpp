/*
 * Builds the rows of the source selector from the monitors and windows the desktop reports, and
 * picks the row that matches the saved choice. KeptWindows filters raw top-level windows into
 * WindowRecords; BuildSourceList then runs AddMonitors, AddApplications and AddWindows in that
 * order over one shared list and one shared `chosen` index, so the first section that matches
 * keeps the selection and later matches are ignored. A saved application that matched nothing is
 * appended as a waiting entry. SavedSourceOf turns a chosen entry back into the fields the next
 * build matches against.
 */
#include "screens/SourceList.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "app/Text.h"
#include "base/Utf.h"

namespace oru::screens {
namespace {

constexpr std::string_view kDisplayMarker = "DISPLAY";
constexpr std::string_view kMonitorPrefix = "Monitor ";

// Paths and names compare as the system always compared them, without regard to case.
bool SameIgnoringCase(std::string_view a, std::string_view b) {
    // The size check comes first so std::equal never reads past the end of `b`; each char is cast
    // to unsigned char because std::tolower on a negative char is undefined.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Width first, then height, joined by a fixed separator.
std::string SizeText(const platform::DisplayMonitor& monitor) {
    return std::to_string(monitor.width) + "\xC3\x97" + std::to_string(monitor.height);
}

// A character begins at every byte that is not a continuation byte.
std::size_t CutAfterCharacters(std::string_view text, std::size_t characters) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Post-increment compares before counting, and continuation bytes skip the test entirely,
        // so this returns the byte where character number `characters` (counting from 0) begins.
        // For "a" followed by a two-byte character and characters = 1: byte 0 counts as 0, byte 1
        // matches 1 and the cut is at 1, keeping "a". Shorter texts are kept whole.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && seen++ == characters) {
            return i;
        }
    }
    return text.size();
}

// Either field alone counts as a saved application, which makes monitor and window matches step
// aside.
bool SavedApplication(const SavedSource& saved) {
    return !saved.application.empty() || !saved.applicationPath.empty();
}

void AddMonitors(const std::vector<platform::DisplayMonitor>& monitors, const SavedSource& saved,
                 SourceList& list, std::optional<std::size_t>& chosen) {
    // RandR need not name a primary monitor; then the first one is, as on a desktop with one.
    const bool anyPrimary = std::any_of(monitors.begin(), monitors.end(),
                                        [](const auto& monitor) { return monitor.primary; });
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        const platform::DisplayMonitor& monitor = monitors[i];
        const bool primary = anyPrimary ? monitor.primary : i == 0;
        // A monitor is chosen only when the saved choice names neither a window nor an
        // application.
        if (!chosen && monitor.name == saved.captureOutput && saved.windowTitle.empty() &&
            !SavedApplication(saved)) {
            chosen = list.entries.size();
        }
        list.entries.push_back({.label = MonitorName(monitor, primary) + " " + SizeText(monitor),
                                .captureOutput = monitor.name});
    }
    if (monitors.empty()) {
        list.entries.push_back({.label = Text("host_message_20")});
    }
}

void AddApplications(const std::vector<WindowRecord>& windows, const SavedSource& saved,
                     SourceList& list, std::optional<std::size_t>& chosen) {
    // Views into the records' own paths, valid while `windows` is; they make each application
    // appear once, compared without regard to case. Windows without a path give no application
    // row.
    std::vector<std::string_view> seen;
    for (const WindowRecord& record : windows) {
        if (record.applicationPath.empty() ||
            std::any_of(seen.begin(), seen.end(), [&](std::string_view path) {
                return SameIgnoringCase(path, record.applicationPath);
            })) {
            continue;
        }
        seen.push_back(record.applicationPath);
        // Searches every window of the same application for the largest area; the strict
        // comparison keeps the earlier window on a tie.
        const WindowRecord* largest = &record;
        for (const WindowRecord& other : windows) {
            if (other.area > largest->area &&
                SameIgnoringCase(other.applicationPath, record.applicationPath)) {
                largest = &other;
            }
        }
        // A saved path decides the match; the saved name is compared, exactly, only when no path
        // was saved.
        const bool matches =
            saved.applicationPath.empty()
                ? !saved.application.empty() && saved.application == record.applicationName
                : SameIgnoringCase(saved.applicationPath, record.applicationPath);
        if (!chosen && matches) {
            chosen = list.entries.size();
        }
        // The application row carries its largest window's id and title, so choosing it targets
        // that window.
        list.entries.push_back({.label = Text("host_detail_5") + record.applicationName,
                                .window = largest->window,
                                .windowTitle = largest->title,
                                .applicationName = record.applicationName,
                                .applicationPath = record.applicationPath,
                                .isApplication = true});
    }
}

void AddWindows(const std::vector<WindowRecord>& windows, const SavedSource& saved,
                SourceList& list, std::optional<std::size_t>& chosen) {
    for (const WindowRecord& record : windows) {
        // Titles match exactly, case included, and only when no application was saved; the first
        // window with that title wins.
        if (!chosen && !saved.windowTitle.empty() && saved.windowTitle == record.title &&
            !SavedApplication(saved)) {
            chosen = list.entries.size();
        }
        list.entries.push_back({.label = Text("host_message_21") + record.title,
                                .window = record.window,
                                .windowTitle = record.title,
                                .applicationName = record.applicationName,
                                .applicationPath = record.applicationPath});
    }
}

}  // namespace

// The primary check comes first, so a primary monitor never shows its raw name. Otherwise the text
// after the first "DISPLAY" is kept: a name such as "XDISPLAY3" gives "Monitor 3".
std::string MonitorName(const platform::DisplayMonitor& monitor, bool primary) {
    if (primary) {
        return Text("host_message_8");
    }
    if (const std::size_t at = monitor.name.find(kDisplayMarker); at != std::string::npos) {
        return std::string(kMonitorPrefix) + monitor.name.substr(at + kDisplayMarker.size());
    }
    if (monitor.name.empty()) {
        return Text("host_message_9");
    }
    return std::string(kMonitorPrefix) + monitor.name;
}

std::string ShownTitle(std::string_view title) {
    // Mending first means the cut counts characters of valid UTF-8 and lands on the start of a
    // character.
    const std::string mended = ReplaceInvalidUtf8(title);
    return mended.substr(0, CutAfterCharacters(mended, kMaxTitleCharacters));
}

std::vector<WindowRecord> KeptWindows(const std::vector<platform::TopLevelWindow>& windows,
                                      std::int32_t ownPid,
                                      const platform::ApplicationNames& names) {
    std::vector<WindowRecord> kept;
    for (const platform::TopLevelWindow& window : windows) {
        std::string title = ShownTitle(window.title);
        // A pid of 0 is never taken for the Host's own. The title is tested after mending and
        // cutting, so a title that is empty once mended drops the window.
        if ((window.pid != 0 && window.pid == ownPid) || title.empty() ||
            window.width < kMinWindowSide || window.height < kMinWindowSide) {
            continue;
        }
        // Area is computed in 64 bits so a large width times height cannot overflow the 32-bit
        // sides.
        kept.push_back(
            {.window = window.id,
             .pid = window.pid,
             .title = std::move(title),
             .applicationName = names.Find(window.wmInstance, window.wmClass, window.executablePath)
                                    .value_or(kUnnamedApplication),
             .applicationPath = window.executablePath.string(),
             .area = static_cast<std::int64_t>(window.width) * window.height});
    }
    return kept;
}

SourceList BuildSourceList(const std::vector<platform::DisplayMonitor>& monitors,
                           const std::vector<WindowRecord>& windows, const SavedSource& saved,
                           const DescribeExecutable& describe) {
    SourceList list;
    std::optional<std::size_t> chosen;
    AddMonitors(monitors, saved, list, chosen);
    AddApplications(windows, saved, list, chosen);
    AddWindows(windows, saved, list, chosen);
    // The waiting entry is added only when nothing matched and a path was saved; `describe` is
    // called only when no name was saved with it.
    if (!chosen && !saved.applicationPath.empty()) {
        const std::string name =
            saved.application.empty() ? describe(saved.applicationPath) : saved.application;
        chosen = list.entries.size();
        list.entries.push_back({.label = Text("host_detail_5") + name + Text("host_message_22"),
                                .applicationName = name,
                                .applicationPath = saved.applicationPath,
                                .isApplication = true});
    }
    list.selected = chosen.value_or(0);
    return list;
}

SavedSource SavedSourceOf(const SourceEntry& entry) {
    // A window's application is not saved: it would make the next list choose the
    // application instead of the window.
    return {.captureOutput = entry.captureOutput,
            .windowTitle = entry.windowTitle,
            .application = entry.isApplication ? entry.applicationName : std::string(),
            .applicationPath = entry.isApplication ? entry.applicationPath : std::string()};
}

}  // namespace oru::screens

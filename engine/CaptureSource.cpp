/*
 * Picks the desktop source a stream captures from its options: a fixed window, the largest window
 * of a followed application, or a monitor rectangle optionally narrowed to an area. OpenCapture
 * tries those in that order and hands the chosen window id or rectangle to the platform capture
 * calls.
 */
#include "engine/CaptureSource.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace oru::engine {

namespace {

std::string Lower(std::string_view text) {
    std::string lower(text);
    // The cast to unsigned char keeps std::tolower defined for bytes above 127.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

bool NamesApplication(const platform::TopLevelWindow& window, const std::string& application) {
    const std::string wanted = Lower(application);
    // Any of four names matching is enough: "Editor" matches a window whose class is "editor", and
    // "/usr/bin/editor" matches the full executable path.
    return Lower(window.wmClass) == wanted || Lower(window.wmInstance) == wanted ||
           Lower(window.executablePath.filename().string()) == wanted ||
           Lower(window.executablePath.string()) == wanted;
}

}  // namespace

ScreenRect MonitorRect(const std::vector<platform::DisplayMonitor>& monitors,
                       const std::string& name, const std::optional<CaptureArea>& area) {
    const auto found = std::find_if(monitors.begin(), monitors.end(), [&name](const auto& m) {
        return name.empty() ? m.primary : m.name == name;
    });
    const platform::DisplayMonitor* monitor = found != monitors.end() ? &*found : nullptr;
    // A named monitor that is missing is an error, but an unnamed request falls back to the first
    // monitor when none is primary.
    if (monitor == nullptr && name.empty() && !monitors.empty()) {
        monitor = &monitors.front();
    }
    if (monitor == nullptr) {
        throw std::runtime_error("Capture output not found: " + name);
    }
    ScreenRect rect{monitor->x, monitor->y, monitor->width, monitor->height};
    if (area) {
        // Subtracting from the monitor size avoids overflowing x plus width: on a 1920-wide
        // monitor an area at x 1000 may be at most 920 wide.
        if (area->x < 0 || area->y < 0 || area->width > monitor->width - area->x ||
            area->height > monitor->height - area->y) {
            throw std::runtime_error("Capture area outside the monitor");
        }
        // The area is relative to the monitor, so a monitor at x 1920 with area x 100 gives a
        // rectangle starting at 2020.
        rect = {monitor->x + area->x, monitor->y + area->y, area->width, area->height};
    }
    return rect;
}

bool FollowsApplication(const EngineOptions& o) {
    return o.captureOutput.empty() && o.captureWindow == 0 &&
           (o.captureProcess != 0 || !o.captureApplication.empty() ||
            !o.captureWindowTitle.empty());
}

std::uint64_t ApplicationWindow(const std::vector<platform::TopLevelWindow>& windows,
                                const EngineOptions& o) {
    std::uint64_t best = 0;
    std::int64_t bestArea = 0;
    for (const platform::TopLevelWindow& window : windows) {
        const bool owner =
            o.captureProcess != 0 && window.pid == static_cast<std::int32_t>(o.captureProcess);
        const bool named =
            !o.captureApplication.empty() && NamesApplication(window, o.captureApplication);
        const bool titled = o.captureWindowTitle.empty() ||
                            window.title.find(o.captureWindowTitle) != std::string::npos;
        const bool identified = o.captureProcess != 0 || !o.captureApplication.empty();
        // With a process or name given, a window must match one of them; with only a title, any
        // window whose title contains it qualifies.
        if (!titled || (identified && !owner && !named)) {
            continue;
        }
        // The product is taken in 64 bits so it cannot overflow; the strict comparison keeps the
        // earlier window on equal areas.
        const std::int64_t area = static_cast<std::int64_t>(window.width) * window.height;
        if (best == 0 || area > bestArea) {
            best = window.id;
            bestArea = area;
        }
    }
    return best;
}

std::unique_ptr<platform::ScreenCapture> OpenCapture(const EngineOptions& o) {
    if (o.captureWindow != 0) {
        return platform::CaptureWindow(o.captureWindow);
    }
    // The application's window is looked up afresh on each call, so a window that appears later is
    // found by a later call.
    if (FollowsApplication(o)) {
        const std::uint64_t window = ApplicationWindow(platform::ListTopLevelWindows(), o);
        return window == 0 ? nullptr : platform::CaptureWindow(window);
    }
    const ScreenRect rect = MonitorRect(platform::ListMonitors(), o.captureOutput, o.captureArea);
    return platform::CaptureScreenRect(rect.x, rect.y, rect.width, rect.height);
}

}  // namespace oru::engine

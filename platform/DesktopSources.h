#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the desktop offers to stream: its monitors and the top-level windows of its
// applications, read from the window system in the desktop's own order.
namespace oru::platform {

struct DisplayMonitor {
    // The name the streaming engine knows the monitor by ("HDMI-1", "DP-2"); "" when the
    // window system gives it none.
    std::string name;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool primary = false;

    bool operator==(const DisplayMonitor&) const = default;
};

// A window a user would call an application window: shown, managed as a top-level window, and
// no panel, menu, tool palette, splash or notification.
struct TopLevelWindow {
    std::uint64_t id = 0;
    // The owner's process id as the window claims it; 0 when it claims none.
    std::int32_t pid = 0;
    // UTF-8 as the window gave it (invalid sequences are left for the caller), at most
    // kTitleReadBytes bytes of it.
    std::string title;
    std::string wmInstance;
    std::string wmClass;
    // The owner's executable; empty when the process cannot be looked at.
    std::filesystem::path executablePath;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

// At most this many windows are looked at; a desktop with more lists the first ones.
inline constexpr std::size_t kMaxListedWindows = 4096;
// Enough bytes of a title for 512 characters of any size; a longer title is cut by its reader.
inline constexpr std::size_t kTitleReadBytes = 512 * 4;
// How long one listing may wait for the window system, which a client holding a server grab
// can stall; what has not arrived by then is left out.
inline constexpr std::chrono::milliseconds kListingTimeout{2000};

// The monitors in the window system's order; empty when there is no display or it tells of
// none in time.
std::vector<DisplayMonitor> ListMonitors(std::chrono::milliseconds timeout = kListingTimeout);

// The application windows in the window manager's order, at most kMaxListedWindows. Windows
// that vanish while they are read are left out.
std::vector<TopLevelWindow> ListTopLevelWindows(
    std::chrono::milliseconds timeout = kListingTimeout);

// What the screen shows in a rectangle, as BGRA pixels with opaque alpha; std::nullopt when
// there is no display, the rectangle is off the screen, or the screen's pixels are not 32-bit.
struct ScreenPixels {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> bgra;
};
std::optional<ScreenPixels> CaptureScreenArea(std::int32_t x, std::int32_t y, std::int32_t width,
                                              std::int32_t height,
                                              std::chrono::milliseconds timeout = kListingTimeout);

// Whether a compositing manager runs, so that windows can be see-through.
bool DesktopComposites(std::chrono::milliseconds timeout = kListingTimeout);

// The names of installed applications from their desktop entries, read once when made.
class ApplicationNames {
  public:
    // Reads the desktop entries under "applications" of $XDG_DATA_HOME and $XDG_DATA_DIRS.
    static ApplicationNames Load();

    struct Entry {
        std::string name;
        std::string startupWmClass;
        // The program Exec starts, as written there.
        std::string program;
    };
    explicit ApplicationNames(std::vector<Entry> entries) : entries_(std::move(entries)) {}

    // The name of the entry whose StartupWMClass is the window's class or instance, else of
    // the one whose Exec starts `executable`.
    std::optional<std::string> Find(std::string_view wmInstance, std::string_view wmClass,
                                    const std::filesystem::path& executable) const;

    const std::vector<Entry>& entries() const { return entries_; }

  private:
    std::vector<Entry> entries_;
};

// One desktop entry's text (a "[Desktop Entry]" group of key=value lines); std::nullopt for an
// entry that is no application, is hidden, or has no name.
std::optional<ApplicationNames::Entry> ParseDesktopEntry(std::string_view text);

}  // namespace oru::platform

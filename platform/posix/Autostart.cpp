/*
 * Keeps a desktop autostart entry for the stream host under the roaming app data folder's
 * "autostart" directory. AutostartEntryPath picks the file and returns an empty path when that
 * folder is unknown; every other function then returns false. WriteAutostartEntry builds the entry
 * with the quoted executable followed by --tray and swaps it in atomically.
 * IsAutostartEntryPresent checks the Exec line of an existing entry, and RemoveAutostartEntry
 * deletes the file.
 */
#include "platform/Autostart.h"

#include <fstream>
#include <string>
#include <system_error>

#include "platform/File.h"
#include "platform/Folders.h"

namespace oru::platform {
namespace {

// Scanning stops once about 64 KiB has been counted, with one byte added per line for its line
// break.
constexpr std::size_t kLongestEntry = 64 * 1024;
// An Exec value shorter than this counts as no entry: "Exec=ab" leaves 2 characters and yields
// false.
constexpr std::size_t kShortestCommand = 3;
constexpr std::string_view kExecKey = "Exec=";

// A path as one quoted argument of a desktop entry's Exec value, then escaped once more
// as a desktop-entry string, with field codes ('%') doubled.
std::string QuoteExecArgument(const std::string& path) {
    std::string quoted = "\"";
    for (char c : path) {
        // These four characters keep their special meaning inside double quotes, so each gets a
        // backslash. A path a$b becomes "a\$b" here and "a\\$b" after the second pass.
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    quoted += '"';
    std::string escaped;
    for (char c : quoted) {
        if (c == '\\') {
            escaped += "\\\\";
        } else if (c == '%') {
            escaped += "%%";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

}  // namespace

std::filesystem::path AutostartEntryPath() {
    auto config = RoamingAppDataFolder();
    if (!config) {
        return {};
    }
    return *config / "autostart" / "oru-stream-host.desktop";
}

bool IsAutostartEntryPresent() {
    const auto file = AutostartEntryPath();
    if (file.empty()) {
        return false;
    }
    std::ifstream in(file, std::ios::binary);
    std::string line;
    std::size_t read = 0;
    // A failed open leaves the stream unreadable, so getline fails at once and the result is
    // false.
    while (read < kLongestEntry && std::getline(in, line)) {
        read += line.size() + 1;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // Only the first Exec line decides; later ones are never looked at.
        if (line.starts_with(kExecKey)) {
            return line.size() - kExecKey.size() >= kShortestCommand;
        }
    }
    return false;
}

bool WriteAutostartEntry(const std::filesystem::path& executable) {
    const auto file = AutostartEntryPath();
    const std::string path = executable.string();
    // A line break cannot be written inside a desktop entry value.
    if (file.empty() || path.find_first_of("\r\n") != std::string::npos) {
        return false;
    }
    std::error_code error;
    // An existing directory is not an error, so rewriting an entry works.
    std::filesystem::create_directories(file.parent_path(), error);
    if (error) {
        return false;
    }
    const std::string entry =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=ORU Stream Host\n"
        "Icon=oru-stream-host\n"
        "Exec=" +
        QuoteExecArgument(path) +
        " --tray\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n";
    return ReplaceFileAtomically(file, entry) == FileReplaceResult::Replaced;
}

bool RemoveAutostartEntry() {
    const auto file = AutostartEntryPath();
    if (file.empty()) {
        return false;
    }
    std::error_code error;
    // A missing file sets no error, so removing an absent entry still reports success.
    std::filesystem::remove(file, error);
    return !error;
}

}  // namespace oru::platform

// Application names from the desktop entries of the XDG data folders, as a desktop's menu
// shows them. GLib's key-file reader parses the entries, as it does for GLib's own menus.
#include <glib.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>

#include "platform/DesktopSources.h"
#include "platform/Folders.h"

namespace oru::platform {
namespace {

// A desktop entry larger than this is no desktop entry; a desktop with more entries than
// this lists the first ones.
constexpr std::uintmax_t kEntryByteLimit = 64 * 1024;
// Load stops walking once this many entries are parsed, so folders late in the search order may go
// unread on a crowded system.
constexpr std::size_t kEntryLimit = 8192;
// Keys are read from this group only; any other group in the file, such as an action's, is
// ignored.
constexpr const char* kGroup = "Desktop Entry";

// Deleters so that unique_ptr releases GLib allocations with the matching GLib free function.
struct KeyFileDeleter {
    void operator()(GKeyFile* file) const { g_key_file_free(file); }
};
struct GFreeDeleter {
    void operator()(void* p) const { g_free(p); }
};
struct StrvDeleter {
    void operator()(char** v) const { g_strfreev(v); }
};
using GText = std::unique_ptr<char, GFreeDeleter>;

// A localized read passes a null locale, so GLib picks the Name for the current locale and falls
// back to the plain key. A missing key gives an empty string, so callers cannot tell absent from
// empty.
std::string Value(GKeyFile* file, const char* key, bool localized) {
    GText value(localized ? g_key_file_get_locale_string(file, kGroup, key, nullptr, nullptr)
                          : g_key_file_get_string(file, kGroup, key, nullptr));
    return value ? std::string(value.get()) : std::string();
}

// The program an Exec line starts: its first word, past an "env" and its assignments.
std::string ProgramOf(const std::string& exec) {
    // g_shell_parse_argv applies shell quoting. For example, Exec "env LANG=C \"/opt/My App/run\"
    // %U" yields "/opt/My App/run". An empty line, a parse failure or a bare "env FOO=1" yields an
    // empty program, which Find never matches.
    int count = 0;
    char** raw = nullptr;
    if (exec.empty() || !g_shell_parse_argv(exec.c_str(), &count, &raw, nullptr)) {
        return {};
    }
    std::unique_ptr<char*, StrvDeleter> words(raw);
    int at = 0;
    if (at < count && std::string_view(raw[at]) == "env") {
        ++at;
        while (at < count && std::string_view(raw[at]).find('=') != std::string_view::npos) {
            ++at;
        }
    }
    return at < count ? std::string(raw[at]) : std::string();
}

// Lists the user's own folder first and then each XDG_DATA_DIRS entry in order; Find returns the
// first match, so earlier folders win. Relative and empty entries are dropped. For example,
// "/opt/share:rel:" yields only "/opt/share/applications".
std::vector<std::filesystem::path> ApplicationFolders() {
    std::vector<std::filesystem::path> folders;
    if (auto data = LocalAppDataFolder()) {
        folders.push_back(*data / "applications");
    }
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    const std::string list =
        dirs != nullptr && *dirs != '\0' ? dirs : "/usr/local/share:/usr/share";
    std::size_t start = 0;
    // The test is `<=` so that the last piece after the final colon is still visited; start then
    // passes the size and ends the loop.
    while (start <= list.size()) {
        const std::size_t end = std::min(list.find(':', start), list.size());
        const std::filesystem::path folder = list.substr(start, end - start);
        if (folder.is_absolute()) {
            folders.push_back(folder / "applications");
        }
        start = end + 1;
    }
    return folders;
}

// Gives nullopt when the size cannot be read, the file is over kEntryByteLimit or the read fails;
// the size check comes first, so an oversized file is never read into memory.
std::optional<std::string> ReadSmallFile(const std::filesystem::path& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (error || size > kEntryByteLimit) {
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return in.bad() ? std::nullopt : std::optional<std::string>(std::move(text));
}

// The part after the last slash: "/usr/bin/app" and "app" both give "app".
std::string FileName(std::string_view program) {
    const std::size_t slash = program.rfind('/');
    return std::string(slash == std::string_view::npos ? program : program.substr(slash + 1));
}

// Compares device and inode, so symlinks and different spellings of one path match; a missing file
// or any error gives false.
bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code error;
    return std::filesystem::equivalent(a, b, error) && !error;
}

}  // namespace

// Rejects text GLib cannot parse, entries whose Type is not Application, entries marked Hidden,
// and names that are empty or not valid UTF-8. A missing Exec or StartupWMClass still yields an
// entry, with that field empty.
std::optional<ApplicationNames::Entry> ParseDesktopEntry(std::string_view text) {
    std::unique_ptr<GKeyFile, KeyFileDeleter> file(g_key_file_new());
    if (!g_key_file_load_from_data(file.get(), text.data(), text.size(), G_KEY_FILE_NONE,
                                   nullptr)) {
        return std::nullopt;
    }
    if (Value(file.get(), "Type", false) != "Application" ||
        g_key_file_get_boolean(file.get(), kGroup, "Hidden", nullptr)) {
        return std::nullopt;
    }
    ApplicationNames::Entry entry{.name = Value(file.get(), "Name", true),
                                  .startupWmClass = Value(file.get(), "StartupWMClass", false),
                                  .program = ProgramOf(Value(file.get(), "Exec", false))};
    if (entry.name.empty() ||
        !g_utf8_validate(entry.name.data(), static_cast<gssize>(entry.name.size()), nullptr)) {
        return std::nullopt;
    }
    return entry;
}

// Walks each folder recursively and skips folders it may not read. An error opening or advancing a
// folder ends that folder's walk only. Entries from different folders are all kept, duplicates
// included, in folder order.
ApplicationNames ApplicationNames::Load() {
    std::vector<Entry> entries;
    for (const std::filesystem::path& folder : ApplicationFolders()) {
        std::error_code error;
        auto it = std::filesystem::recursive_directory_iterator(
            folder, std::filesystem::directory_options::skip_permission_denied, error);
        for (; !error && it != std::filesystem::recursive_directory_iterator() &&
               entries.size() < kEntryLimit;
             it.increment(error)) {
            if (it->path().extension() != ".desktop" || !it->is_regular_file(error)) {
                continue;
            }
            if (const auto text = ReadSmallFile(it->path())) {
                if (auto entry = ParseDesktopEntry(*text)) {
                    entries.push_back(std::move(*entry));
                }
            }
        }
    }
    return ApplicationNames(std::move(entries));
}

// Two passes. First, an exact, case-sensitive StartupWMClass match against either the window's
// class or its instance, over all entries. Only then the executable's file name against each Exec
// program. So a matching StartupWMClass in a later folder still beats an earlier Exec match.
std::optional<std::string> ApplicationNames::Find(std::string_view wmInstance,
                                                  std::string_view wmClass,
                                                  const std::filesystem::path& executable) const {
    for (const Entry& entry : entries_) {
        if (!entry.startupWmClass.empty() &&
            (entry.startupWmClass == wmClass || entry.startupWmClass == wmInstance)) {
            return entry.name;
        }
    }
    if (executable.empty()) {
        return std::nullopt;
    }
    // Only the file name is compared first; a full-path Exec is then checked against the real file
    // below.
    const std::string file = executable.filename().string();
    for (const Entry& entry : entries_) {
        if (entry.program.empty() || FileName(entry.program) != file) {
            continue;
        }
        // A program named by its path must be that very file; one looked up in PATH is taken
        // by its name.
        if (entry.program.front() != '/' || SameFile(entry.program, executable)) {
            return entry.name;
        }
    }
    return std::nullopt;
}

}  // namespace oru::platform

#include "session/SteamLibrary.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <optional>
#include <span>
#include <unordered_set>

#include "base/ReadFileLimited.h"
#include "base/SteamAppId.h"
#include "platform/Folders.h"

// Steam keeps every file read here in its own key/value text format, e.g. a game manifest
// "steamapps/appmanifest_570.acf":
//
//   "AppState"
//   {
//   	"appid"		"570"
//   	"universe"		"1"
//   	"name"		"Dota 2"
//   	"StateFlags"		"4"
//   	"installdir"		"dota 2 beta"
//   }
//
// A full parser of the nested format is not needed: every value the Host wants sits on a line
// of its own as a pair of quoted tokens, so one line scan serves every file.
namespace oru {
namespace {

namespace fs = std::filesystem;

// The shared redistributables package: installed with many games, but no game itself.
constexpr std::string_view kRedistributablesAppId = "228980";
constexpr std::string_view kManifestPrefix = "appmanifest_";
constexpr std::string_view kManifestExtension = ".acf";

constexpr std::array<std::string_view, 4> kArtworkFiles = {"header.jpg", "library_600x900.jpg",
                                                           "icon.jpg", "logo.png"};
// Newer Steam clients keep the images in sub-folders of the game's cache folder.
constexpr std::array<std::string_view, 4> kNestedArtworkFiles = {
    "library_header.jpg", "library_capsule.jpg", "library_hero.jpg", "logo.png"};

// Steam's own registry file on this system, "~/.steam/registry.vdf":
//
//   "Registry"
//   {
//   	"HKCU"
//   	{
//   		"Software"
//   		{
//   			"Valve"
//   			{
//   				"Steam"
//   				{
//   					"language"		"english"
//   					"SteamExe"
//   "/home/u/.local/share/Steam/ubuntu12_32/steam" 					"SteamPath"
//   "/home/u/.local/share/Steam" 					"Apps"
//   					{
//   ...
constexpr std::string_view kSteamRegistryFolder = ".steam";
constexpr std::string_view kSteamRegistryFile = "registry.vdf";
constexpr std::array<std::string_view, 5> kSteamKeyPath = {"Registry", "HKCU", "Software", "Valve",
                                                           "Steam"};
constexpr std::string_view kSteamPathValue = "SteamPath";

// The quoted tokens of one line, at most two: collection stops after the second.
struct VdfLine {
    std::array<std::string, 2> tokens;
    std::size_t count = 0;
};

VdfLine ScanVdfLine(std::string_view line) {
    VdfLine scanned;
    std::size_t at = line.find('"');
    while (scanned.count < scanned.tokens.size() && at != std::string_view::npos) {
        std::string& token = scanned.tokens[scanned.count++];
        for (++at; at < line.size() && line[at] != '"'; ++at) {
            // A backslash makes the next character literal; at the end of the line it stays.
            if (line[at] == '\\' && at + 1 < line.size()) {
                ++at;
            }
            token.push_back(line[at]);
        }
        at = at < line.size() ? line.find('"', at + 1) : std::string_view::npos;
    }
    return scanned;
}

// Calls `visit(line)` for every line of `text` split at LF, until it returns false. A CR
// before the LF stays in the line; only quoted text counts, so it does no harm.
template <typename Visit>
void ForEachLine(std::string_view text, Visit&& visit) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        if (!visit(text.substr(start, end - start)) || end == text.size()) {
            return;
        }
        start = end + 1;
    }
}

// Calls `visit(value)` for every line that holds exactly the tokens `key` and a value, in
// order, until it returns false.
template <typename Visit>
void ForEachVdfValue(std::string_view text, std::string_view key, Visit&& visit) {
    ForEachLine(text, [&](std::string_view line) {
        VdfLine scanned = ScanVdfLine(line);
        return scanned.count != 2 || scanned.tokens[0] != key || visit(scanned.tokens[1]);
    });
}

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        const auto lower = [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        };
        return lower(x) == lower(y);
    });
}

// The lines directly inside the block named by `path` (each name the token before the
// block's '{'), without the lines of its sub-blocks. Names compare without regard to case,
// as the registry keys they stand for do.
std::string VdfBlockLines(std::string_view text, std::span<const std::string_view> path) {
    // Only the names of the levels that can still lead to the block are kept, so a file of
    // nothing but braces cannot make the scan hold a copy of a name per level.
    std::size_t depth = 0;
    std::vector<std::string> open;
    std::string lastName;
    std::string block;
    ForEachLine(text, [&](std::string_view line) {
        if (depth == path.size() && std::ranges::equal(open, path, EqualIgnoringCase)) {
            block.append(line).push_back('\n');
        }
        const VdfLine scanned = ScanVdfLine(line);
        if (scanned.count > 0) {
            lastName = scanned.tokens[0];
        }
        bool quoted = false;
        for (std::size_t at = 0; at < line.size(); ++at) {
            if (quoted && line[at] == '\\') {
                ++at;
            } else if (line[at] == '"') {
                quoted = !quoted;
            } else if (!quoted && line[at] == '{') {
                if (++depth <= path.size()) {
                    open.push_back(lastName);
                }
            } else if (!quoted && line[at] == '}' && depth > 0) {
                if (depth-- <= path.size()) {
                    open.pop_back();
                }
            }
        }
        return true;
    });
    return block;
}

bool IsManifestFile(const fs::directory_entry& entry) {
    std::error_code error;
    const std::string fileName = entry.path().filename().string();
    return entry.is_regular_file(error) && fileName.starts_with(kManifestPrefix) &&
           entry.path().extension() == kManifestExtension;
}

// Adds the games of one library's "steamapps" folder; false once the list is full. A folder
// that cannot be read adds nothing.
bool AddLibraryGames(const fs::path& steamRoot, const fs::path& steamApps,
                     std::unordered_set<std::string>& taken, std::vector<SteamGame>& games) {
    std::error_code error;
    for (fs::directory_iterator it(steamApps, error), end; !error && it != end;
         it.increment(error)) {
        if (!IsManifestFile(*it)) {
            continue;
        }
        const std::string manifest = ReadFileLimited(it->path(), kSteamFileLimit);
        SteamGame game{FindVdfValue(manifest, "appid"), FindVdfValue(manifest, "name")};
        if (!IsSteamAppId(game.appId) || game.appId == kRedistributablesAppId ||
            game.name.empty() || !taken.insert(game.appId).second) {
            continue;
        }
        // Artwork lives in the cache of the Steam installation, whichever library holds the game.
        game.hasArtwork = !FindSteamArtwork(steamRoot, game.appId).empty();
        games.push_back(std::move(game));
        if (games.size() == kSteamGameLimit) {
            return false;
        }
    }
    return true;
}

bool IsArtworkFile(const fs::path& file) {
    std::error_code error;
    if (!fs::is_regular_file(file, error)) {
        return false;
    }
    const std::uintmax_t size = fs::file_size(file, error);
    return !error && size <= kSteamArtworkLimit;
}

}  // namespace

std::string FindVdfValue(std::string_view text, std::string_view key) {
    std::string found;
    ForEachVdfValue(text, key, [&](std::string& value) {
        found = std::move(value);
        return false;
    });
    return found;
}

std::string FindSteamPath(std::string_view registry) {
    return FindVdfValue(VdfBlockLines(registry, kSteamKeyPath), kSteamPathValue);
}

fs::path SteamRoot(const fs::path& home) {
    return FindSteamPath(
        ReadFileLimited(home / kSteamRegistryFolder / kSteamRegistryFile, kSteamFileLimit));
}

fs::path SteamRoot() {
    const std::optional<fs::path> home = platform::HomeFolder();
    return home ? SteamRoot(*home) : fs::path();
}

std::vector<SteamGame> ListSteamGames(const fs::path& steamRoot) {
    if (steamRoot.empty()) {
        return {};
    }
    // Steam usually lists its own folder again; the app id check drops the repeated games.
    std::vector<fs::path> libraries{steamRoot};
    const std::string libraryList =
        ReadFileLimited(steamRoot / "steamapps" / "libraryfolders.vdf", kSteamFileLimit);
    ForEachVdfValue(libraryList, "path", [&](std::string& path) {
        // An empty path names no folder; taken as it is it would be the working directory.
        if (!path.empty()) {
            libraries.emplace_back(std::move(path));
        }
        return true;
    });

    std::unordered_set<std::string> taken;
    std::vector<SteamGame> games;
    for (const fs::path& library : libraries) {
        if (!AddLibraryGames(steamRoot, library / "steamapps", taken, games)) {
            break;
        }
    }
    std::ranges::stable_sort(games, {}, &SteamGame::name);
    return games;
}

std::vector<SteamGame> ListSteamGames() {
    return ListSteamGames(SteamRoot());
}

fs::path FindSteamArtwork(const fs::path& steamRoot, std::string_view appId) {
    if (steamRoot.empty() || !IsSteamAppId(appId)) {
        return {};
    }
    const fs::path folder = steamRoot / "appcache" / "librarycache" / appId;
    for (const std::string_view name : kArtworkFiles) {
        if (IsArtworkFile(folder / name)) {
            return folder / name;
        }
    }
    std::vector<fs::path> subFolders;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::error_code ignored;
        if (it->is_directory(ignored)) {
            subFolders.push_back(it->path());
        }
    }
    for (const std::string_view name : kNestedArtworkFiles) {
        for (const fs::path& subFolder : subFolders) {
            if (IsArtworkFile(subFolder / name)) {
                return subFolder / name;
            }
        }
    }
    return {};
}

std::string ReadSteamArtwork(const fs::path& steamRoot, std::string_view appId) {
    const fs::path artwork = FindSteamArtwork(steamRoot, appId);
    return artwork.empty() ? std::string() : ReadFileLimited(artwork, kSteamArtworkLimit);
}

std::string ReadSteamArtwork(std::string_view appId) {
    return ReadSteamArtwork(SteamRoot(), appId);
}

}  // namespace oru

#include "session/SteamLibrary.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <optional>
#include <span>
#include <unordered_set>

#include "base/SteamAppId.h"
#include "base/Utf.h"
#include "platform/ReadFileLimited.h"
#include "platform/Steam.h"
#include "platform/VdfText.h"

// Every file read here is in Steam's key/value text format (platform/VdfText.h).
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
        const std::string manifest = platform::ReadFileLimited(it->path(), kSteamFileLimit);
        SteamGame game{platform::FindVdfValue(manifest, "appid"),
                       platform::FindVdfValue(manifest, "name")};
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

fs::path SteamRoot() {
    return platform::SteamPath();
}

std::vector<SteamGame> ListSteamGames(const fs::path& steamRoot) {
    if (steamRoot.empty()) {
        return {};
    }
    // Steam usually lists its own folder again; the app id check drops the repeated games.
    std::vector<fs::path> libraries{steamRoot};
    const std::string libraryList =
        platform::ReadFileLimited(steamRoot / "steamapps" / "libraryfolders.vdf", kSteamFileLimit);
    for (std::string& path : platform::FindVdfValues(libraryList, "path")) {
        // An empty path names no folder; taken as it is it would be the working directory.
        if (!path.empty()) {
            libraries.push_back(Utf8Path(path));
        }
    }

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
    return artwork.empty() ? std::string() : platform::ReadFileLimited(artwork, kSteamArtworkLimit);
}

std::string ReadSteamArtwork(std::string_view appId) {
    return ReadSteamArtwork(SteamRoot(), appId);
}

}  // namespace oru

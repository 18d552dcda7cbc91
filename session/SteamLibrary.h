#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// The Steam games installed on this computer and their cached cover art, found from the files
// Steam keeps for itself (no Steam API): its own registry file, the library folder list, the
// per-game manifests and the image cache. Nothing here fails to the caller: a missing,
// oversized or malformed file only means fewer games or no artwork.
namespace oru {

inline constexpr std::uintmax_t kSteamFileLimit = 1048576;    // library list and manifests
inline constexpr std::uintmax_t kSteamArtworkLimit = 512000;  // one artwork image
inline constexpr std::size_t kSteamGameLimit = 500;

struct SteamGame {
    std::string appId;  // 1 to 10 decimal digits, no leading '0', at most 4294967295
    std::string name;   // UTF-8, never empty
    bool hasArtwork = false;

    bool operator==(const SteamGame&) const = default;
};

// Steam's installation folder, the "SteamPath" Steam recorded for the user, used as Steam
// wrote it; empty when it cannot be read.
std::filesystem::path SteamRoot();

// The installed games of every library of the Steam installation in `steamRoot`, sorted by
// the bytes of their names; empty for an empty root. Without an argument: under SteamRoot().
std::vector<SteamGame> ListSteamGames(const std::filesystem::path& steamRoot);
std::vector<SteamGame> ListSteamGames();

// The cached artwork image of a game under `steamRoot`; empty when there is none.
std::filesystem::path FindSteamArtwork(const std::filesystem::path& steamRoot,
                                       std::string_view appId);

// The bytes of a game's artwork image; empty without a Steam root, without artwork, or when
// the image cannot be read or is too large. Without a root: under SteamRoot().
std::string ReadSteamArtwork(const std::filesystem::path& steamRoot, std::string_view appId);
std::string ReadSteamArtwork(std::string_view appId);

}  // namespace oru

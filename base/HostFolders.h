#pragma once

#include <filesystem>
#include <optional>

// Where the Host keeps its files, below the user's folders.
namespace oru {

inline constexpr const char* kHostFolderName = "ORU Stream Host";
inline constexpr const char* kEngineFolderName = "oru-engine";

// LocalAppData / "ORU Stream Host"; std::nullopt when the user's folder is unknown.
std::optional<std::filesystem::path> HostLocalFolder();

// RoamingAppData / "ORU Stream Host".
std::optional<std::filesystem::path> HostRoamingFolder();

// HostLocalFolder() / "oru-engine", or the executable's directory when the local folder is
// unknown. Holds the TLS identity, the device-access store and the engine's files.
std::filesystem::path EngineDataDirectory();

}  // namespace oru

#pragma once

#include <filesystem>

namespace oru::platform {

// Steam's installation folder as this system's Steam recorded it for the user ("SteamPath"),
// exactly as Steam wrote it; empty when it cannot be read. Here Steam keeps it in its own
// registry file, ~/.steam/registry.vdf; on Windows in the user's registry.
std::filesystem::path SteamPath();

}  // namespace oru::platform

#pragma once

#include <filesystem>

namespace oru {

class SettingsStore;

// Entries of the engine folder that survive an uninstall, so a reinstalled Host keeps its
// identity and the receivers it trusts.
inline constexpr const char* kKeptEngineEntries[] = {"tls-identity.pem", "peer-pins",
                                                     "device-access"};

// Empties the Host's local folder except "oru-engine" and, inside it, the kept entries.
// Throws std::filesystem::filesystem_error, also "Refusing linked Host data directory"
// when the folder itself is a link.
void CleanLocalHostFolder(const std::filesystem::path& folder);

// The whole "--uninstall-cleanup" run: asks a running Host to close and waits up to 5 s,
// cleans the local folder, removes the roaming folder, deletes the settings key except
// "HostClientId" and the start entry. 0, or 1 when a folder could not be cleaned (the
// settings are then left as they are).
int RunUninstallCleanup(SettingsStore& settings);

}  // namespace oru

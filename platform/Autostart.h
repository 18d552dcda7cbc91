#pragma once

#include <filesystem>

namespace oru::platform {

// The per-user entry that starts the Host at sign-in with "--tray":
// $XDG_CONFIG_HOME/autostart/oru-stream-host.desktop.
std::filesystem::path AutostartEntryPath();

// Present when the entry exists and its command (Exec) holds at least 3 bytes.
bool IsAutostartEntryPresent();

// Writes the entry for `executable` atomically; false on failure.
bool WriteAutostartEntry(const std::filesystem::path& executable);

// Removes the entry; an entry that is already missing counts as success.
bool RemoveAutostartEntry();

}  // namespace oru::platform

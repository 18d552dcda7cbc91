#pragma once

#include <filesystem>
#include <optional>

// The per-user folders of the Host. Every function looks at the environment anew, so a
// process (or a test) that changes HOME or an XDG variable sees the change at once.
namespace oru::platform {

// The user's home folder: $HOME when it is an absolute path.
std::optional<std::filesystem::path> HomeFolder();

// LocalAppData: $XDG_DATA_HOME, else ~/.local/share. Relative values are ignored.
std::optional<std::filesystem::path> LocalAppDataFolder();

// RoamingAppData: $XDG_CONFIG_HOME, else ~/.config.
std::optional<std::filesystem::path> RoamingAppDataFolder();

// The running executable's full path and its directory (the app directory).
std::optional<std::filesystem::path> ExecutablePath();
std::filesystem::path ExecutableDirectory();

// The private folder for locks and sockets: $XDG_RUNTIME_DIR/oru-stream-host, else
// /tmp/oru-stream-host-<uid>. Created with mode 0700. Throws std::runtime_error when the
// folder (or the link it is replaced by) is owned by another user or open to others, since
// then someone else could answer our lock and socket requests.
std::filesystem::path RuntimeFolder();

}  // namespace oru::platform

#pragma once

#include <filesystem>
#include <string>

// What the virtual gamepad support asks of the system about a device node and the files that
// grant access to it, answered for this process's own (effective) identity.
namespace oru::platform {

enum class PathPresence {
    Missing,  // nothing by that name
    Present,
    Unknown,  // the name could not be looked at (a folder on the way is unreadable)
};

// Whether something exists at `path` (a symbolic link counts by what it points to).
PathPresence PresenceOf(const std::filesystem::path& path);

// Whether this process may open `path` for writing, by the kernel's own check for the
// effective user and groups (access control lists, read-only mounts and all).
bool MayOpenForWriting(const std::filesystem::path& path);

// The running kernel's release ("6.1.0-18-amd64"); "" when it cannot be had.
std::string KernelRelease();

// Whether `path` is itself a regular file (not a link to one) that only its owner and group
// may change: a file others may write could be swapped between a check and its use.
bool IsRegularFileClosedToOthers(const std::filesystem::path& path);

}  // namespace oru::platform

/*
 * Finds per-user folders from environment variables, following the XDG convention with fallbacks
 * under HOME, and locates the running executable through /proc. RuntimeFolder creates a folder for
 * runtime files when needed. It then checks that the folder is a directory owned by the effective
 * user with no group or other permissions, and throws when it is not.
 */
#include "platform/Folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

namespace oru::platform {
namespace {

std::optional<std::filesystem::path> AbsoluteEnv(const char* name) {
    const char* value = std::getenv(name);
    // Only absolute values count; an unset, empty or relative variable gives nullopt.
    if (value == nullptr || value[0] != '/') {
        return std::nullopt;
    }
    return std::filesystem::path(value);
}

std::optional<std::filesystem::path> XdgFolder(const char* variable, const char* homeRelative) {
    if (auto folder = AbsoluteEnv(variable)) {
        return folder;
    }
    // With XDG_DATA_HOME unset and HOME=/home/u, local app data becomes /home/u/.local/share.
    if (auto home = AbsoluteEnv("HOME")) {
        return *home / homeRelative;
    }
    return std::nullopt;
}

// The folder must be a real directory of ours that nobody else can enter or write to.
void CheckPrivateFolder(const std::filesystem::path& folder) {
    struct stat info {};
    // lstat rather than stat, so a symbolic link at the path is seen as a link and fails the
    // directory test.
    if (::lstat(folder.c_str(), &info) != 0) {
        throw std::system_error(errno, std::generic_category(),
                                "Cannot inspect runtime folder " + folder.string());
    }
    if (!S_ISDIR(info.st_mode)) {
        throw std::runtime_error("Runtime folder is not a directory: " + folder.string());
    }
    // The owner is compared with the effective user id, the identity that created the folder
    // through mkdir.
    if (info.st_uid != ::geteuid()) {
        throw std::runtime_error("Runtime folder belongs to another user: " + folder.string());
    }
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        throw std::runtime_error("Runtime folder is open to other users: " + folder.string());
    }
}

void MakePrivateFolder(const std::filesystem::path& folder) {
    // EEXIST is accepted because an existing folder then goes through the same checks as a new
    // one.
    if (::mkdir(folder.c_str(), S_IRWXU) != 0 && errno != EEXIST) {
        throw std::system_error(errno, std::generic_category(),
                                "Cannot create runtime folder " + folder.string());
    }
    CheckPrivateFolder(folder);
}

}  // namespace

std::optional<std::filesystem::path> HomeFolder() {
    return AbsoluteEnv("HOME");
}

std::optional<std::filesystem::path> LocalAppDataFolder() {
    return XdgFolder("XDG_DATA_HOME", ".local/share");
}

std::optional<std::filesystem::path> RoamingAppDataFolder() {
    return XdgFolder("XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> ExecutablePath() {
    std::error_code error;
    // Without /proc mounted the read fails and gives nullopt.
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || path.empty()) {
        return std::nullopt;
    }
    return path;
}

std::filesystem::path ExecutableDirectory() {
    auto path = ExecutablePath();
    // When the executable cannot be found, the current folder stands in.
    return path ? path->parent_path() : std::filesystem::current_path();
}

std::filesystem::path RuntimeFolder() {
    if (auto runtime = AbsoluteEnv("XDG_RUNTIME_DIR")) {
        auto folder = *runtime / "oru-stream-host";
        MakePrivateFolder(folder);
        return folder;
    }
    // Without XDG_RUNTIME_DIR the folder goes under /tmp, its name carrying the effective user id
    // so that users do not share one.
    auto folder =
        std::filesystem::path("/tmp") / ("oru-stream-host-" + std::to_string(::geteuid()));
    MakePrivateFolder(folder);
    return folder;
}

}  // namespace oru::platform

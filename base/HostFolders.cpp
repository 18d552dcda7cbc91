/*
 * Derives the Host's folders from the platform's user folders, and an unknown user folder is
 * passed on as nullopt.
 */
#include "base/HostFolders.h"

#include "platform/Folders.h"

namespace oru {

std::optional<std::filesystem::path> HostLocalFolder() {
    auto local = platform::LocalAppDataFolder();
    if (!local) {
        return std::nullopt;
    }
    return *local / kHostFolderName;
}

std::optional<std::filesystem::path> HostRoamingFolder() {
    auto roaming = platform::RoamingAppDataFolder();
    if (!roaming) {
        return std::nullopt;
    }
    return *roaming / kHostFolderName;
}

std::filesystem::path EngineDataDirectory() {
    auto local = HostLocalFolder();
    // An unknown local folder falls back to the executable's directory instead of failing.
    return local ? *local / kEngineFolderName : platform::ExecutableDirectory();
}

}  // namespace oru

#include "platform/Steam.h"

#include <optional>

#include "platform/Folders.h"
#include "platform/ReadFileLimited.h"
#include "platform/VdfText.h"

namespace oru::platform {
namespace {

// Steam's registry file is its own and small; anything near this size is not one.
constexpr std::uintmax_t kRegistryFileLimit = 1048576;

}  // namespace

std::filesystem::path SteamPath() {
    const std::optional<std::filesystem::path> home = HomeFolder();
    if (!home) {
        return {};
    }
    return FindSteamPath(ReadFileLimited(*home / ".steam" / "registry.vdf", kRegistryFileLimit));
}

}  // namespace oru::platform

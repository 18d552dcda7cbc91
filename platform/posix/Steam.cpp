#include "platform/Steam.h"

#include <fstream>
#include <optional>
#include <string>

#include "platform/Folders.h"
#include "platform/VdfText.h"

namespace oru::platform {
namespace {

// Steam's registry file is its own and small; anything near this size is not one.
constexpr std::uintmax_t kRegistryFileLimit = 1048576;

// The whole file when it is within the limit; "" otherwise, never a part of it.
std::string ReadRegistryFile(const std::filesystem::path& file) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(file, error);
    if (error || size > kRegistryFileLimit) {
        return {};
    }
    std::ifstream in(file, std::ios::binary);
    // One byte more than announced shows a file that grew since its size was read.
    std::string text(static_cast<std::size_t>(size) + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    const auto got = static_cast<std::uintmax_t>(in.gcount());
    if (!in.is_open() || in.bad() || got > kRegistryFileLimit) {
        return {};
    }
    text.resize(static_cast<std::size_t>(got));
    return text;
}

}  // namespace

std::filesystem::path SteamPath() {
    const std::optional<std::filesystem::path> home = HomeFolder();
    if (!home) {
        return {};
    }
    return FindSteamPath(ReadRegistryFile(*home / ".steam" / "registry.vdf"));
}

}  // namespace oru::platform

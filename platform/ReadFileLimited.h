#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace oru::platform {

// The whole file when its size is at most `maximumSize` and it can be read; otherwise "".
// The size is checked before anything is read, and a file is never returned in part.
std::string ReadFileLimited(const std::filesystem::path& file, std::uintmax_t maximumSize);

}  // namespace oru::platform

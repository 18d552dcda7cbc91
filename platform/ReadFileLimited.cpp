#include "platform/ReadFileLimited.h"

#include <fstream>

namespace oru::platform {

namespace fs = std::filesystem;

std::string ReadFileLimited(const fs::path& file, std::uintmax_t maximumSize) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(file, error);
    if (error || size > maximumSize) {
        return {};
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return {};
    }
    // One byte more than announced shows a file that grew since its size was read.
    std::string bytes(static_cast<std::size_t>(size) + 1, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    const auto got = static_cast<std::uintmax_t>(in.gcount());
    if (in.bad() || got > maximumSize) {
        return {};
    }
    bytes.resize(static_cast<std::size_t>(got));
    return bytes;
}

}  // namespace oru::platform

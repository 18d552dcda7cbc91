#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace oru {

inline constexpr std::size_t kSha256Size = 32;

// The SHA-256 digest of `bytes`.
std::array<std::uint8_t, kSha256Size> Sha256(std::string_view bytes);

}  // namespace oru

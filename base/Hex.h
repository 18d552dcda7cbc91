#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace oru {

inline constexpr std::string_view kLowerHexDigits = "0123456789abcdef";

// Two lower-case hex digits per byte, high nibble first: the form of fingerprints, record
// names and epochs.
std::string LowerHex(std::span<const std::uint8_t> bytes);

}  // namespace oru

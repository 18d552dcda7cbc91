#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace oru {

// Per-receiver registry values carry a suffix derived from the receiver's address or name:
// "_" and 16 upper-case hex digits of a 64-bit FNV-1a variant over the UTF-16 code units.
inline constexpr std::uint64_t kHashSuffixStart = 0x14650FB0739D0383ULL;
inline constexpr std::uint64_t kHashSuffixMultiplier = 0x100000001B3ULL;

std::uint64_t HashUtf16(std::u16string_view text);

// "_%016llX" of HashUtf16. The UTF-8 overload converts strictly first and gives "" for
// text that is not valid UTF-8.
std::string HashSuffix(std::u16string_view text);
std::string HashSuffix(std::string_view utf8);

}  // namespace oru

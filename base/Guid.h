#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace oru {

// A GUID laid out as Windows keeps it; the text form is the braced registry form.
struct Guid {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::array<std::uint8_t, 8> data4{};
};

inline constexpr std::size_t kGuidTextLength = 38;

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hex digits.
std::string FormatGuid(const Guid& guid);

// A version-4 GUID from 16 random bytes (version nibble 4, variant bits 10).
Guid GuidFromRandomBytes(const std::array<std::uint8_t, 16>& bytes);

}  // namespace oru

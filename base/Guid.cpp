/*
 * Builds version-4 GUIDs from random bytes that the caller supplies and formats them as braced
 * upper-case text. The first three fields are read little-endian so the byte order matches the
 * Windows in-memory layout. The version and variant bits are then forced over the random ones.
 */
#include "base/Guid.h"

#include <algorithm>
#include <cstdio>

namespace oru {
namespace {

constexpr std::uint16_t kVersionMask = 0x0FFF;
constexpr std::uint16_t kVersion4 = 0x4000;
constexpr std::uint8_t kVariantMask = 0x3F;
constexpr std::uint8_t kVariantRfc4122 = 0x80;
constexpr std::size_t kData2Offset = 4;
constexpr std::size_t kData3Offset = 6;
constexpr std::size_t kData4Offset = 8;
constexpr unsigned kBitsPerByte = 8;

// The first three fields take their bytes little-endian, as a GUID laid out in memory by
// Windows does, so the same 16 bytes give the same text on both systems.
template <typename T>
T LittleEndian(const std::uint8_t* bytes) {
    T value = 0;
    for (std::size_t i = sizeof(T); i > 0; --i) {
        // Reads from the last byte down, so bytes 01 02 03 04 give 0x04030201.
        value = static_cast<T>((value << kBitsPerByte) | bytes[i - 1]);
    }
    return value;
}

}  // namespace

std::string FormatGuid(const Guid& guid) {
    char text[kGuidTextLength + 1];
    const auto& d = guid.data4;
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(guid.data1), unsigned{guid.data2}, unsigned{guid.data3},
                  unsigned{d[0]}, unsigned{d[1]}, unsigned{d[2]}, unsigned{d[3]}, unsigned{d[4]},
                  unsigned{d[5]}, unsigned{d[6]}, unsigned{d[7]});
    // snprintf writes exactly 38 characters plus the terminator, so the buffer holds all of it.
    return std::string(text, kGuidTextLength);
}

Guid GuidFromRandomBytes(const std::array<std::uint8_t, 16>& bytes) {
    Guid guid;
    guid.data1 = LittleEndian<std::uint32_t>(bytes.data());
    guid.data2 = LittleEndian<std::uint16_t>(bytes.data() + kData2Offset);
    const auto data3 = LittleEndian<std::uint16_t>(bytes.data() + kData3Offset);
    // Keeps the low 12 bits and sets the top nibble to 4, so 0xABCD becomes 0x4BCD.
    guid.data3 = static_cast<std::uint16_t>((data3 & kVersionMask) | kVersion4);
    std::copy_n(bytes.begin() + kData4Offset, guid.data4.size(), guid.data4.begin());
    // The top two bits become 10, so 0xFF becomes 0xBF.
    guid.data4[0] = static_cast<std::uint8_t>((guid.data4[0] & kVariantMask) | kVariantRfc4122);
    return guid;
}

}  // namespace oru

/*
 * Encodes each byte with two nibble lookups, so 0xA5 gives "a5"; empty input gives "".
 */
#include "base/Hex.h"

namespace oru {

std::string LowerHex(std::span<const std::uint8_t> bytes) {
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        text.push_back(kLowerHexDigits[byte >> 4]);
        text.push_back(kLowerHexDigits[byte & 0x0F]);
    }
    return text;
}

}  // namespace oru

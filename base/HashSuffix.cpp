#include "base/HashSuffix.h"

#include <optional>

#include "base/Utf.h"

namespace oru {
namespace {

constexpr std::string_view kHexDigits = "0123456789ABCDEF";
constexpr unsigned kBitsPerHexDigit = 4;
constexpr unsigned kHexDigitsPerHash = 16;
constexpr std::uint64_t kHexDigitMask = 0xF;

}  // namespace

// Each 16-bit unit is XORed in whole, not byte by byte. The suffix names stored values, so
// this must never change.
std::uint64_t HashUtf16(std::u16string_view text) {
    std::uint64_t hash = kHashSuffixStart;
    for (const char16_t unit : text) {
        hash ^= unit;
        hash *= kHashSuffixMultiplier;
    }
    return hash;
}

std::string HashSuffix(std::u16string_view text) {
    std::string suffix(1 + kHexDigitsPerHash, '_');
    std::uint64_t hash = HashUtf16(text);
    for (std::size_t i = kHexDigitsPerHash; i > 0; --i) {
        suffix[i] = kHexDigits[hash & kHexDigitMask];
        hash >>= kBitsPerHexDigit;
    }
    return suffix;
}

std::string HashSuffix(std::string_view utf8) {
    const std::optional<std::u16string> text = Utf8ToUtf16(utf8);
    return text ? HashSuffix(*text) : std::string();
}

}  // namespace oru

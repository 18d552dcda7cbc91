#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace oru {

// Strict conversions: overlong forms, surrogate code points in UTF-8, code points above
// U+10FFFF, truncated sequences and unpaired surrogates in UTF-16 are all rejected.
std::optional<std::u16string> Utf8ToUtf16(std::string_view text);
std::optional<std::string> Utf16ToUtf8(std::u16string_view text);

// Whether `text` is well-formed UTF-8 by the same rules.
bool IsValidUtf8(std::string_view text);

// `text` with every byte that does not begin a well-formed sequence replaced by U+FFFD: a
// peer's text can then be shown and stored whatever bytes it sent, and nothing else changes.
std::string ReplaceInvalidUtf8(std::string_view text);

// A path named by UTF-8 text, on every system (a plain std::string would be read in the
// system's narrow code page on Windows).
std::filesystem::path Utf8Path(std::string_view text);

// A registry string's data: UTF-16 little-endian code units with a terminating NUL.
std::vector<std::uint8_t> EncodeRegSz(std::u16string_view text);
// The code units of a registry string up to its first NUL (or the end; an odd last byte is
// dropped). Nothing is validated: the caller converts and judges the text.
std::u16string DecodeRegSz(std::span<const std::uint8_t> data);

}  // namespace oru

#pragma once

#include <optional>
#include <string>
#include <string_view>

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

}  // namespace oru

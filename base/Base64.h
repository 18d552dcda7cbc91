#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace oru {

// Standard alphabet with '=' padding, no line breaks.
std::string Base64Encode(std::span<const std::uint8_t> bytes);
std::string Base64Encode(std::string_view bytes);

// Strict decoding of exactly the form Base64Encode writes: length a multiple of 4, padding
// only at the end, no blanks or line breaks, and the unused bits of the last character zero.
// Anything else gives nullopt, so a text decodes only if encoding the result gives it back.
std::optional<std::vector<std::uint8_t>> Base64Decode(std::string_view text);

}  // namespace oru

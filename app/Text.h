#pragma once

#include <string_view>

namespace oru {

// The text of `key` in the current language, or "" when no row has that key (exact,
// case-sensitive). Never null; points into constant data for the life of the process.
// Allocates nothing, so it may be called while painting.
const char* Text(std::string_view key) noexcept;

}  // namespace oru

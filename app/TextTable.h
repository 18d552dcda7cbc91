#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace oru {

// One row of the bilingual text table. Every pointer refers to constant UTF-8 text
// with static storage; none is null and no text is empty.
struct TextEntry {
    const char* key;
    const char* indonesian;
    const char* english;
};

inline constexpr std::size_t kTextTableSize = 969;

// The product family's texts, searched first row to last.
extern const std::array<TextEntry, kTextTableSize> TextTable;

// The length of each row's key, so a lookup compares only keys of the right length.
extern const std::array<std::uint8_t, kTextTableSize> TextKeyLengths;

}  // namespace oru

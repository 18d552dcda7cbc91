#include "app/TextTable.h"

#include <string>

namespace oru {

// The rows are kept in three fragments (named keys, then the numbered families) so that
// translators can work on one part at a time.
constexpr std::array<TextEntry, kTextTableSize> TextTable = {{
// The fragments are rows in table order, not headers to sort.
// clang-format off
#include "app/TextTableNamed.inc"
#include "app/TextTableFamiliesA.inc"
#include "app/TextTableFamiliesB.inc"
    // clang-format on
}};

constexpr std::array<std::uint8_t, kTextTableSize> TextKeyLengths = [] {
    std::array<std::uint8_t, kTextTableSize> lengths{};
    for (std::size_t row = 0; row < kTextTableSize; ++row) {
        lengths[row] =
            static_cast<std::uint8_t>(std::char_traits<char>::length(TextTable[row].key));
    }
    return lengths;
}();

}  // namespace oru

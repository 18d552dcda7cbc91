/*
 * Finds a key's text by a linear scan, in the language IsIndonesianUi picks at the time of each
 * call.
 */
#include "app/Text.h"

#include <cstring>

#include "app/TextTable.h"
#include "app/UiLanguage.h"

namespace oru {

const char* Text(std::string_view key) noexcept {
    for (std::size_t row = 0; row < kTextTableSize; ++row) {
        // Checking lengths first keeps memcmp within the row's key.
        if (TextKeyLengths[row] == key.size() &&
            std::memcmp(TextTable[row].key, key.data(), key.size()) == 0) {
            return IsIndonesianUi() ? TextTable[row].indonesian : TextTable[row].english;
        }
    }
    return "";
}

}  // namespace oru

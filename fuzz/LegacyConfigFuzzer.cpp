// Feeds arbitrary bytes to the scan of an old "config.json" and to the conversion of its
// values into numbers. The first line of the input is the key, the rest the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/SettingsStore.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t newline = input.find('\n');
    const std::string_view key = input.substr(0, newline);
    const std::string_view file =
        newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

    const std::string value = oru::LegacyConfigValue(file, key);
    // A value is made of the file's bytes: it can never be longer than the file.
    if (value.size() > file.size()) {
        std::abort();
    }
    if (auto number = oru::LegacyConfigNumber(value)) {
        // Only the two words and leading digits give numbers.
        const bool word = value == "true" || value == "false";
        if (!word && value.find_first_of("0123456789") == std::string::npos) {
            std::abort();
        }
    }
    return 0;
}

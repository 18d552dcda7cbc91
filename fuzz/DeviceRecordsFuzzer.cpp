// Feeds arbitrary bytes to the readers of the device-access store: the first line of the
// input is the epoch file's text, the rest a record file's content.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/DeviceAuthorization.h"

namespace {

// The record's second line as it stands in the bytes, less a carriage return right before
// its line feed: a value read from the record is exactly this or nothing.
std::string_view SecondLine(std::string_view content) {
    const std::size_t first = content.find('\n');
    if (first == std::string_view::npos) {
        return {};
    }
    std::string_view line = content.substr(first + 1);
    const std::size_t end = line.find('\n');
    if (end == std::string_view::npos) {
        return line;
    }
    line = line.substr(0, end);
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return line;
}

// The epoch is the text's first line: never a line feed in it, and nothing but its bytes.
std::string CheckedEpoch(std::string_view text) {
    std::string epoch = oru::EpochFromText(text);
    if (epoch.find('\n') != std::string::npos || text.substr(0, epoch.size()) != epoch) {
        std::abort();
    }
    return epoch;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t newline = input.find('\n');
    const std::string_view epochText = input.substr(0, newline);
    const std::string_view content =
        newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

    const std::string epoch = CheckedEpoch(epochText);
    const std::string value = oru::RecordValue(content, epoch);
    if (!value.empty() && value != SecondLine(content)) {
        std::abort();
    }

    // Read at its own first line's epoch, a record gives its whole second line.
    if (oru::RecordValue(content, CheckedEpoch(content)) != SecondLine(content)) {
        std::abort();
    }

    // What the store writes reads back unchanged, unless the epoch itself ends in a
    // carriage return, which the line break would swallow.
    const std::string written = epoch + "\n" + std::string(SecondLine(content));
    if ((epoch.empty() || epoch.back() != '\r') &&
        oru::RecordValue(written, epoch) != SecondLine(content)) {
        std::abort();
    }
    return 0;
}

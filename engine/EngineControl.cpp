/*
 * Reads the Host's control file into an EngineControl, requiring braced text and all three members
 * to parse, so a partial file yields nullopt.
 */
#include "engine/EngineControl.h"

#include <charconv>
#include <cmath>
#include <string>

#include "base/JsonFields.h"

// The Host writes it as:
//
//   {"audioVolume":1.0,"audioMuted":false,"showCursor":true}
namespace oru::engine {

namespace {

// A volume above this, such as 4.5, makes the whole file rejected.
constexpr double kMaxVolume = 4.0;

std::optional<bool> Boolean(std::string_view text, std::string_view key) {
    const std::string value = JsonFieldText(text, key);
    // Only the exact words true and false count; any other value rejects the file.
    if (value == "true") {
        return true;
    }
    if (value == "false") {
        return false;
    }
    return std::nullopt;
}

std::optional<double> Volume(std::string_view text) {
    std::string value = JsonFieldText(text, "audioVolume");
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
        value.pop_back();
    }
    double volume = 0;
    // from_chars accepts "inf" and "nan", which the isfinite check rejects; a leading '+' fails to
    // parse.
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), volume);
    if (value.empty() || error != std::errc() || end != value.data() + value.size() ||
        !std::isfinite(volume) || volume < 0 || volume > kMaxVolume) {
        return std::nullopt;
    }
    return volume;
}

}  // namespace

std::optional<EngineControl> ParseEngineControl(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    const std::size_t last = text.find_last_not_of(" \t\r\n");
    // A file cut off before its closing brace fails here; last is valid whenever first is.
    if (first == std::string_view::npos || text[first] != '{' || text[last] != '}') {
        return std::nullopt;
    }
    const auto volume = Volume(text);
    const auto muted = Boolean(text, "audioMuted");
    const auto cursor = Boolean(text, "showCursor");
    if (!volume || !muted || !cursor) {
        return std::nullopt;
    }
    return EngineControl{*volume, *muted, *cursor};
}

}  // namespace oru::engine

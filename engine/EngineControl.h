#pragma once

#include <optional>
#include <string_view>

// What the Host may change while a stream runs, through "control.json".
namespace oru::engine {

struct EngineControl {
    double audioVolume = 1.0;
    bool audioMuted = false;
    bool showCursor = false;

    bool operator==(const EngineControl&) const = default;
};

// Reads the file's text; std::nullopt when it is not one object with the three members and
// values of their kinds (a file caught half-written by another writer is ignored, not
// obeyed).
std::optional<EngineControl> ParseEngineControl(std::string_view text);

}  // namespace oru::engine

#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// The options of "encoder-settings.ini" that mean something to the encoders this engine has
// (VA-API, x264, x265, SVT-AV1). The file's other options tune encoders and display
// handling of other systems and are read past.
namespace oru::engine {

struct EncoderTuning {
    std::string encoder = "auto";   // "software" keeps to the CPU encoders
    std::string hevcMode = "auto";  // "disabled": automatic choice never takes HEVC
    std::string av1Mode = "auto";   // likewise for AV1
    std::string chroma = "420";     // "444": full-resolution colour (software H.264/HEVC)
    std::string softwarePreset = "superfast";
    std::string softwareTune = "zerolatency";
    int minThreads = 2;
};

// Reads "key=value" lines; unknown keys, malformed lines and values out of their range leave
// the defaults.
EncoderTuning ParseEncoderTuning(std::string_view text);

// The file's tuning; the defaults when it is missing or unreadable.
EncoderTuning LoadEncoderTuning(const std::filesystem::path& file);

}  // namespace oru::engine

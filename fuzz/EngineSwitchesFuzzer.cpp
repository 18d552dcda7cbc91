// Input: the engine's command line, its arguments separated by NUL bytes, e.g.
//
//   --status-file\0/data/status.json\0--width\01920\0--session-token\09251432235063317001
//
// Whatever the command line, the engine either refuses it with std::invalid_argument or runs
// with values inside the ranges its encoder and capture code rely on.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/EngineOptions.h"
#include "fuzz/FuzzCheck.h"

using oru::fuzz::Check;

// Splits the input at NUL bytes into arguments, hands them to the engine's switch parser, and
// checks that the options it returns stay inside the ranges the encoder and capture code rely on.
// A refusal with std::invalid_argument ends the run quietly, while any violated check aborts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> arguments;
    for (std::size_t start = 0; start < input.size();) {
        // When no NUL follows, npos is clamped to the input's size, so the last argument runs to
        // the end; "a\0\0b" gives "a", "" and "b", while a trailing NUL adds no empty argument.
        const std::size_t end = std::min(input.find('\0', start), input.size());
        arguments.emplace_back(input.substr(start, end - start));
        start = end + 1;
    }
    oru::engine::EngineOptions o;
    try {
        o = oru::engine::ParseEngineSwitches(arguments);
    } catch (const std::invalid_argument&) {
        return 0;
    }
    using oru::engine::kMaxPictureSide;
    Check(
        o.width >= 1 && o.width <= kMaxPictureSide && o.height >= 1 && o.height <= kMaxPictureSide,
        "picture size in range");
    Check(o.fps >= 1 && o.fps <= oru::engine::kMaxFps, "frame rate in range");
    Check(o.bitrateMbps >= 1 && o.bitrateMbps <= oru::engine::kMaxBitrateMbps, "bitrate in range");
    Check(o.audioChannels == 2 || o.audioChannels == 6 || o.audioChannels == 8,
          "a channel count the sound capture takes");
    Check(std::isfinite(o.audioVolume) && o.audioVolume >= 0, "a usable volume");
    Check(o.videoCodec == "auto" || o.videoCodec == "h264" || o.videoCodec == "hevc" ||
              o.videoCodec == "av1",
          "a known codec");
    // Only a stream task must carry a status file and a nonzero token; other tasks skip this
    // check.
    if (o.task == oru::engine::EngineTask::Stream) {
        Check(!o.statusFile.empty() && o.sessionToken != 0, "a stream has its file and token");
    }
    // The capture area is optional and is checked only when present.
    if (o.captureArea) {
        Check(o.captureArea->width >= 1 && o.captureArea->height >= 1,
              "a capture area is not empty");
    }
    return 0;
}

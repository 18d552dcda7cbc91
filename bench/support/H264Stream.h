#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

// An x264 stream as a phone's encoder hands it to the camera link, for the camera benchmarks.
namespace oru::bench {

using StreamBytes = std::vector<std::uint8_t>;

struct AccessUnit {
    StreamBytes bytes;
    bool key = false;
};

struct H264Stream {
    StreamBytes configuration;  // SPS and PPS with their start codes
    std::vector<AccessUnit> units;
};

// Makes `frames` pictures of ffmpeg's moving test picture at `width` x `height` and 30 fps
// with libx264 (veryfast, no B-frames, a key frame every 30 pictures) into `file`, as Annex-B.
// False when ffmpeg fails.
bool MakeTestStream(const std::filesystem::path& file, std::uint32_t width, std::uint32_t height,
                    int frames);

StreamBytes ReadBytes(const std::filesystem::path& file);

// Splits an Annex-B stream without B-frames the way a phone's encoder hands it out: the
// parameter sets apart, then one access unit per picture (SEI and slices together).
H264Stream SplitAccessUnits(const StreamBytes& data);

}  // namespace oru::bench

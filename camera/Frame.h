#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace oru::camera {

// One decoded camera picture, upright, in system memory. Published once and never changed
// afterwards, so any number of threads may read it while they hold a reference.
struct Frame {
    std::uint32_t width = 0;  // after rotation, even
    std::uint32_t height = 0;
    std::int64_t pts = 0;            // the camera packet's timestamp
    std::uint64_t receivedTick = 0;  // monotonic milliseconds at publication
    std::vector<std::uint8_t> nv12;  // width*height luma, then height/2 rows of CbCr pairs
    std::int32_t colorspace = 2;     // FFmpeg numbering; 2 = unspecified
    std::int32_t colorRange = 0;     // FFmpeg numbering: 0 unspecified, 1 limited, 2 full
};

using SharedFrame = std::shared_ptr<const Frame>;

}  // namespace oru::camera

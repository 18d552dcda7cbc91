/*
 * Builds and splits a test H.264 stream for the camera benchmarks. MakeTestStream has ffmpeg write
 * an Annex-B file, and ReadBytes loads that file whole. SplitAccessUnits finds every start code,
 * sets the SPS and PPS apart, and groups the other NAL units into one access unit per picture. The
 * grouping depends on the encoder settings chosen here: no B-frames and a fixed key interval.
 */
#include "bench/support/H264Stream.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "platform/Process.h"

namespace oru::bench {
namespace {

// Passed as keyint together with scenecut=0, so x264 places a key frame every 30 pictures and at
// no other picture.
constexpr int kKeyInterval = 30;

// The NAL unit type is the low five bits of the first byte after the start code.
int NalType(const StreamBytes& data, std::size_t payload) {
    return data[payload] & 0x1F;
}

}  // namespace

bool MakeTestStream(const std::filesystem::path& file, std::uint32_t width, std::uint32_t height,
                    int frames) {
    const auto run = platform::RunAndCapture(
        {"ffmpeg",
         "-hide_banner",
         "-loglevel",
         "error",
         "-y",
         "-f",
         "lavfi",
         "-i",
         "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=30",
         "-frames:v",
         std::to_string(frames),
         "-c:v",
         "libx264",
         "-preset",
         "veryfast",
         "-pix_fmt",
         "yuv420p",
         "-bf",
         "0",
         "-x264-params",
         "keyint=" + std::to_string(kKeyInterval) + ":scenecut=0",
         "-f",
         "h264",
         file.string()},
        std::chrono::minutes(10));
    // False both when ffmpeg cannot be run and when it exits with a non-zero code.
    return run && run->exitCode == 0;
}

StreamBytes ReadBytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

H264Stream SplitAccessUnits(const StreamBytes& data) {
    std::vector<std::pair<std::size_t, std::size_t>> starts;  // start code, payload
    // Looks for 00 00 01. When a zero comes just before it, the start code is the four-byte form,
    // so the unit's begin moves back one byte to include that zero. Skipping two bytes after a
    // match stops the scan from matching again inside the same start code.
    for (std::size_t i = 0; i + 3 <= data.size(); ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            starts.emplace_back(i > 0 && data[i - 1] == 0 ? i - 1 : i, i + 3);
            i += 2;
        }
    }
    H264Stream stream;
    AccessUnit current;
    bool hasPicture = false;
    for (std::size_t n = 0; n < starts.size(); ++n) {
        const auto [begin, payload] = starts[n];
        // A unit runs up to the next unit's begin, so a four-byte start code's leading zero
        // belongs to the unit that follows it.
        const std::size_t end = n + 1 < starts.size() ? starts[n + 1].first : data.size();
        const int type = NalType(data, payload);
        const bool slice = type == 1 || type == 5;
        // For slice types 1 and 5, a set top bit in the first slice-header byte means
        // first_mb_in_slice is 0, because its Exp-Golomb code is a single 1 bit. That marks the
        // first slice of a new picture.
        const bool firstSlice = slice && payload + 1 < end && (data[payload + 1] & 0x80) != 0;
        // An open picture closes when a non-slice unit or a new picture's first slice arrives. For
        // example, SEI, slice, SEI, slice gives two units, and each SEI travels with the slice
        // after it.
        if (hasPicture && (!slice || firstSlice)) {
            stream.units.push_back(std::move(current));
            current = AccessUnit{};
            hasPicture = false;
        }
        // SPS (7) and PPS (8) always go to configuration and never into an access unit, so a
        // repeated set is appended there again.
        StreamBytes& target = (type == 7 || type == 8) ? stream.configuration : current.bytes;
        target.insert(target.end(), data.begin() + static_cast<std::ptrdiff_t>(begin),
                      data.begin() + static_cast<std::ptrdiff_t>(end));
        hasPicture = hasPicture || slice;
        current.key = current.key || type == 5;
    }
    // Non-slice units that come after the last picture are dropped.
    if (hasPicture) {
        stream.units.push_back(std::move(current));
    }
    return stream;
}

}  // namespace oru::bench

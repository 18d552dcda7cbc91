#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace oru::camera {

// What a consumer of the frame socket asks for. The request is 8 bytes: two 32-bit
// little-endian words. With the top bit of the first word clear they are the width and
// height of the picture wanted, e.g. 00 05 00 00 d0 02 00 00 for 1280 x 720; with it set the
// request is an extended query (80 00 05 00 ... reads as 0x80000500).
struct FrameRequest {
    enum class Kind {
        Picture,          // a supported size: 640 x 480, 1280 x 720 or 1920 x 1080
        UnsupportedSize,  // a picture of any other size: disconnected without an answer
        ExtendedQuery,    // answered with kExtendedQueryAnswerSize zero bytes
    };
    Kind kind = Kind::UnsupportedSize;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

inline constexpr std::size_t kFrameRequestSize = 8;
inline constexpr std::size_t kExtendedQueryAnswerSize = 232;

// std::nullopt unless `bytes` is exactly one request.
std::optional<FrameRequest> ParseFrameRequest(std::span<const std::uint8_t> bytes);

}  // namespace oru::camera

/*
 * Turns one packet from the frame socket into a FrameRequest: exactly 8 bytes read as two
 * little-endian words, with the extended-query bit checked before the size is matched against the
 * supported picture sizes.
 */
#include "camera/FrameRequest.h"

namespace oru::camera {
namespace {

struct Size {
    std::uint32_t width;
    std::uint32_t height;
};

constexpr Size kPictureSizes[] = {{640, 480}, {1280, 720}, {1920, 1080}};
constexpr std::uint32_t kExtendedQueryBit = 0x80000000u;

// Byte 0 is the lowest, so 00 05 00 00 gives 0x500, which is 1280.
std::uint32_t LittleEndianWord(std::span<const std::uint8_t> bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

}  // namespace

std::optional<FrameRequest> ParseFrameRequest(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != kFrameRequestSize) {
        return std::nullopt;
    }
    FrameRequest request;
    request.width = LittleEndianWord(bytes.first(4));
    request.height = LittleEndianWord(bytes.subspan(4));
    // Only the first word's top bit decides this, and the height is then kept as it is, unchecked.
    if ((request.width & kExtendedQueryBit) != 0) {
        request.kind = FrameRequest::Kind::ExtendedQuery;
        return request;
    }
    for (const Size& size : kPictureSizes) {
        if (request.width == size.width && request.height == size.height) {
            request.kind = FrameRequest::Kind::Picture;
        }
    }
    return request;
}

}  // namespace oru::camera

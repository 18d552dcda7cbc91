// Input: one packet from a client of the camera frame socket, normally the 8 bytes
//
//   00 05 00 00 d0 02 00 00   (1280 x 720)   or   00 05 00 80 00 00 00 00   (extended query)
//
// Any process of the user can connect, so no packet may crash the parser, and what it
// accepts must be something the server can answer: an exact request, a picture only in a
// supported size, an extended query only with the top bit set.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "camera/FrameRequest.h"

namespace {

bool Supported(std::uint32_t width, std::uint32_t height) {
    return (width == 640 && height == 480) || (width == 1280 && height == 720) ||
           (width == 1920 && height == 1080);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using oru::camera::FrameRequest;
    const std::span<const std::uint8_t> bytes(data, size);
    const auto request = oru::camera::ParseFrameRequest(bytes);
    if (size != oru::camera::kFrameRequestSize) {
        if (request) {
            std::abort();
        }
        return 0;
    }
    if (!request) {
        std::abort();
    }
    const bool topBit = (data[3] & 0x80) != 0;
    switch (request->kind) {
        case FrameRequest::Kind::ExtendedQuery:
            if (!topBit) {
                std::abort();
            }
            break;
        case FrameRequest::Kind::Picture:
            if (topBit || !Supported(request->width, request->height)) {
                std::abort();
            }
            break;
        case FrameRequest::Kind::UnsupportedSize:
            if (topBit || Supported(request->width, request->height)) {
                std::abort();
            }
            break;
    }
    return 0;
}

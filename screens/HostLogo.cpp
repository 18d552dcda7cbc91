/*
 * Turns the stored 128 x 128 premultiplied BGRA logo into a straight-alpha scene image by dividing
 * each pixel's colour channels by its alpha; input of any other length gives nullptr.
 */
#include "screens/HostLogo.h"

#include <algorithm>
#include <vector>

namespace oru::screens {

std::shared_ptr<const desktop::SceneImage> HostLogoImage(std::span<const std::uint8_t> bgra) {
    if (bgra.size() != kHostLogoBytes) {
        return nullptr;
    }
    constexpr std::size_t kStep = desktop::SceneImage::kBytesPerPixel;
    std::vector<std::uint8_t> pixels(bgra.begin(), bgra.end());
    for (std::size_t at = 0; at < pixels.size(); at += kStep) {
        const unsigned alpha = pixels[at + 3];
        // Alpha 0 would divide by zero and alpha 255 leaves the colours as they are, so both are
        // skipped.
        if (alpha == 0 || alpha == 255) {
            continue;
        }
        // Rounded division, clamped to 255: a channel of 64 at alpha 128 gives (16320 + 64) / 128
        // = 128.
        for (std::size_t c = 0; c < 3; ++c) {
            pixels[at + c] = static_cast<std::uint8_t>(
                std::min(255u, (pixels[at + c] * 255u + alpha / 2) / alpha));
        }
    }
    return desktop::SceneImage::FromBgra(kHostLogoSide, kHostLogoSide, std::move(pixels));
}

}  // namespace oru::screens

#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "desktop/Scene.h"

// Pictures the Host ships as PNG (the encoder badges, the Android wordmark, the application icon)
// become scene images here.
namespace oru::desktop {

// Larger pictures are refused before anything is allocated for them: the reader sizes its
// whole bitmap from the file's header, so a few bytes could otherwise ask for gigabytes.
inline constexpr std::int64_t kPngMaxPixels = 4096 * 4096;

// PNG bytes to a scene image: BGRA with straight alpha, rows top to bottom, as SceneImage holds
// it (the renderer premultiplies). Decodes through Cairo's PNG reader from memory; every PNG colour
// type and bit depth is accepted, a picture without alpha comes out opaque. Cairo hands the
// pixels over premultiplied, so a half-transparent colour comes back to within rounding of the
// file's, and a fully transparent pixel comes back as zero. Throws
// std::invalid_argument("Invalid scene image") for anything that is not a valid PNG, or one of
// more than kPngMaxPixels pixels.
std::shared_ptr<const SceneImage> DecodePngImage(std::span<const std::uint8_t> png);

}  // namespace oru::desktop

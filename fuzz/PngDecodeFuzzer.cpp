// Input: PNG bytes, e.g. the start of an encoder badge:
//
//   89 50 4E 47 0D 0A 1A 0A 00 00 00 0D 49 48 44 52 00 00 00 A0 00 00 00 30 08 06 00 00 00 ...
//
// The pictures the Host decodes are compiled into it, but the decoder must hold for any bytes:
// either the one error text, or an image within the size limit in which a fully transparent
// pixel is all zero.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <stdexcept>

#include "desktop/ImageDecode.h"
#include "fuzz/FuzzCheck.h"

namespace {

using oru::fuzz::Check;

void CheckImage(const oru::desktop::SceneImage& image) {
    Check(image.width() > 0 && image.height() > 0, "a decoded picture has pixels");
    Check(static_cast<std::int64_t>(image.width()) * image.height() <= oru::desktop::kPngMaxPixels,
          "the size limit holds");
    const auto pixels = image.pixels();
    Check(pixels.size() == static_cast<std::size_t>(image.width()) *
                               static_cast<std::size_t>(image.height()) * 4,
          "four bytes a pixel");
    for (std::size_t at = 0; at < pixels.size(); at += 4) {
        Check(pixels[at + 3] != 0 || std::max({pixels[at], pixels[at + 1], pixels[at + 2]}) == 0,
              "a fully transparent pixel has no colour");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const auto image = oru::desktop::DecodePngImage(std::span<const std::uint8_t>(data, size));
        Check(image != nullptr, "an image or an error");
        CheckImage(*image);
    } catch (const std::invalid_argument& error) {
        Check(std::strcmp(error.what(), "Invalid scene image") == 0, "the one error text");
    }
    return 0;
}

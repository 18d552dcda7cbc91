#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/ImageDecode.h"

namespace oru::desktop {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Pixel {
    std::uint8_t b, g, r, a;
};

using Surface = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;

Bytes EncodePng(cairo_surface_t* surface) {
    Bytes png;
    const auto write = [](void* closure, const unsigned char* bytes, unsigned int length) {
        Bytes& out = *static_cast<Bytes*>(closure);
        out.insert(out.end(), bytes, bytes + length);
        return CAIRO_STATUS_SUCCESS;
    };
    EXPECT_EQ(cairo_surface_write_to_png_stream(surface, write, &png), CAIRO_STATUS_SUCCESS);
    return png;
}

// A PNG written by Cairo from the given premultiplied pixels (rows top to bottom).
Bytes PngOf(cairo_format_t format, int width, int height, const std::vector<Pixel>& pixels) {
    const Surface surface(cairo_image_surface_create(format, width, height), cairo_surface_destroy);
    cairo_surface_flush(surface.get());
    unsigned char* data = cairo_image_surface_get_data(surface.get());
    const int stride = cairo_image_surface_get_stride(surface.get());
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const Pixel& p = pixels[static_cast<std::size_t>(y * width + x)];
            const std::uint32_t word = static_cast<std::uint32_t>(p.a) << 24 |
                                       static_cast<std::uint32_t>(p.r) << 16 |
                                       static_cast<std::uint32_t>(p.g) << 8 | p.b;
            std::memcpy(data + y * stride + x * 4, &word, sizeof word);
        }
    }
    cairo_surface_mark_dirty(surface.get());
    return EncodePng(surface.get());
}

Bytes Flatten(const std::vector<Pixel>& pixels) {
    Bytes bytes;
    for (const Pixel& p : pixels) {
        bytes.insert(bytes.end(), {p.b, p.g, p.r, p.a});
    }
    return bytes;
}

struct DecodeCase {
    const char* name;
    cairo_format_t format;
    int width;
    int height;
    std::vector<Pixel> drawn;     // premultiplied, as Cairo draws
    std::vector<Pixel> expected;  // straight, as the file stores them and scene images hold them
};

// The half-transparent pixel is drawn premultiplied (0x10 0x20 0x40 at alpha 0x80), stored
// straight in the file (0x20 0x40 0x80) and must come back straight; a picture without alpha must
// come back opaque.
const DecodeCase kDecodeCases[] = {
    {"rgba",
     CAIRO_FORMAT_ARGB32,
     3,
     2,
     {{0x00, 0x00, 0xFF, 0xFF},
      {0x10, 0x20, 0x40, 0x80},
      {0x00, 0x00, 0x00, 0x00},
      {0xFF, 0x00, 0x00, 0xFF},
      {0x00, 0xFF, 0x00, 0xFF},
      {0x11, 0x22, 0x33, 0xFF}},
     {{0x00, 0x00, 0xFF, 0xFF},
      {0x20, 0x40, 0x80, 0x80},
      {0x00, 0x00, 0x00, 0x00},
      {0xFF, 0x00, 0x00, 0xFF},
      {0x00, 0xFF, 0x00, 0xFF},
      {0x11, 0x22, 0x33, 0xFF}}},
    {"rgb",
     CAIRO_FORMAT_RGB24,
     2,
     1,
     {{0x30, 0x60, 0x90, 0x00}, {0xFF, 0xFF, 0xFF, 0x00}},
     {{0x30, 0x60, 0x90, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF}}},
};

TEST(DecodePngImageTest, GivesSizeAndStraightBgraPixels) {
    for (const DecodeCase& c : kDecodeCases) {
        SCOPED_TRACE(c.name);
        const Bytes png = PngOf(c.format, c.width, c.height, c.drawn);
        const std::shared_ptr<const SceneImage> image = DecodePngImage(png);
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(image->width(), c.width);
        EXPECT_EQ(image->height(), c.height);
        const Bytes pixels(image->pixels().begin(), image->pixels().end());
        EXPECT_EQ(pixels, Flatten(c.expected));
    }
}

// The message of the std::invalid_argument that decoding throws, or what happened instead.
std::string DecodeFailure(const Bytes& bytes) {
    try {
        DecodePngImage(bytes);
    } catch (const std::invalid_argument& error) {
        return error.what();
    } catch (const std::exception& error) {
        return std::string("other exception: ") + error.what();
    }
    return "decoded";
}

TEST(DecodePngImageTest, RefusesWhatIsNotAWholeValidPng) {
    const Bytes valid = PngOf(CAIRO_FORMAT_ARGB32, 8, 8, std::vector<Pixel>(64, {1, 2, 3, 4}));
    ASSERT_EQ(DecodeFailure(valid), "decoded");
    const std::string text = "GIF89a and then some bytes that are not a picture at all";

    Bytes truncated(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(valid.size() / 2));
    Bytes headerOnly(valid.begin(), valid.begin() + 33);  // signature and the header chunk
    Bytes noEnd(valid.begin(), valid.end() - 12);         // everything but the end chunk
    const std::string_view dataType = "IDAT";
    const auto dataChunk =
        std::search(valid.begin(), valid.end(), dataType.begin(), dataType.end());
    ASSERT_NE(dataChunk, valid.end());
    Bytes badChecksum = valid;
    // Inside the image data, so its checksum no longer matches.
    badChecksum[static_cast<std::size_t>(dataChunk - valid.begin()) + dataType.size() + 2] ^= 0xFF;
    Bytes badSignature = valid;
    badSignature[1] = 'p';
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"empty", {}},
        {"text", Bytes(text.begin(), text.end())},
        {"signature only", Bytes(valid.begin(), valid.begin() + 8)},
        {"header only", headerOnly},
        {"half a file", truncated},
        {"no end chunk", noEnd},
        {"corrupted data", badChecksum},
        {"wrong signature", badSignature},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DecodeFailure(c.bytes), "Invalid scene image");
    }
}

// A valid PNG one pixel larger than the limit: refused, though Cairo could read it.
TEST(DecodePngImageTest, RefusesPicturesAboveTheLimit) {
    constexpr int kSide = 4096;
    static_assert(static_cast<std::int64_t>(kSide) * kSide == kPngMaxPixels);
    const Surface surface(cairo_image_surface_create(CAIRO_FORMAT_A8, kSide + 1, kSide),
                          cairo_surface_destroy);
    const Bytes png = EncodePng(surface.get());
    EXPECT_EQ(DecodeFailure(png), "Invalid scene image");
}

}  // namespace
}  // namespace oru::desktop

// A PNG as the Host ships it starts with the signature and the header chunk, which holds the
// picture's size (here an encoder badge, 160 x 48):
//
//   89 50 4E 47 0D 0A 1A 0A   00 00 00 0D   49 48 44 52   00 00 00 A0   00 00 00 30   08 06 ...
//   signature                 length 13     "IHDR"        width 160     height 48     depth, type
//
// Only that size is read here, to refuse a giant before Cairo allocates for it; everything else
// is Cairo's PNG reader's work.
#include "desktop/ImageDecode.h"

#include <cairo.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

namespace oru::desktop {
namespace {

constexpr const char* kInvalidImage = "Invalid scene image";
constexpr std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::uint8_t kHeaderType[] = {'I', 'H', 'D', 'R'};
constexpr std::size_t kHeaderTypeAt = 12;
constexpr std::size_t kWidthAt = 16;
constexpr std::size_t kHeightAt = 20;
constexpr std::size_t kSizeEnd = 24;

using Surface = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;

[[noreturn]] void Fail() {
    throw std::invalid_argument(kInvalidImage);
}

std::uint32_t BigEndian32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) << 24 |
           static_cast<std::uint32_t>(bytes[at + 1]) << 16 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 8 | bytes[at + 3];
}

bool Holds(std::span<const std::uint8_t> bytes, std::size_t at,
           std::span<const std::uint8_t> part) {
    return bytes.size() >= at + part.size() &&
           std::equal(part.begin(), part.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

// A PNG must open with its header chunk; what does not is no PNG, and one too large is refused.
void CheckHeader(std::span<const std::uint8_t> png) {
    if (png.size() < kSizeEnd || !Holds(png, 0, kSignature) ||
        !Holds(png, kHeaderTypeAt, kHeaderType)) {
        Fail();
    }
    const std::uint64_t pixels =
        static_cast<std::uint64_t>(BigEndian32(png, kWidthAt)) * BigEndian32(png, kHeightAt);
    if (pixels > static_cast<std::uint64_t>(kPngMaxPixels)) {
        Fail();
    }
}

struct ReadCursor {
    std::span<const std::uint8_t> rest;
};

cairo_status_t ReadFromMemory(void* closure, unsigned char* data, unsigned int length) {
    ReadCursor& cursor = *static_cast<ReadCursor*>(closure);
    if (length > cursor.rest.size()) {
        return CAIRO_STATUS_READ_ERROR;
    }
    std::copy_n(cursor.rest.begin(), length, data);
    cursor.rest = cursor.rest.subspan(length);
    return CAIRO_STATUS_SUCCESS;
}

// Cairo gives RGB24 for a picture without alpha (its fourth byte undefined) and may give other
// formats in later versions; painting onto ARGB32 turns each of them into the one form read
// below.
Surface ToArgb32(Surface decoded) {
    if (cairo_image_surface_get_format(decoded.get()) == CAIRO_FORMAT_ARGB32) {
        return decoded;
    }
    Surface converted(cairo_image_surface_create(CAIRO_FORMAT_ARGB32,
                                                 cairo_image_surface_get_width(decoded.get()),
                                                 cairo_image_surface_get_height(decoded.get())),
                      cairo_surface_destroy);
    cairo_t* cr = cairo_create(converted.get());
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, decoded.get(), 0, 0);
    cairo_paint(cr);
    const cairo_status_t status = cairo_status(cr);
    cairo_destroy(cr);
    if (status != CAIRO_STATUS_SUCCESS) {
        Fail();
    }
    cairo_surface_flush(converted.get());
    return converted;
}

std::uint8_t Unpremultiply(std::uint32_t colour, std::uint32_t alpha) {
    if (alpha == 0) {
        return 0;
    }
    return static_cast<std::uint8_t>(
        std::min<std::uint32_t>(0xFF, (colour * 0xFF + alpha / 2) / alpha));
}

// Cairo's ARGB32 is a native-endian 32-bit word with premultiplied colour; scene images are the
// bytes B, G, R, A with straight colour.
std::vector<std::uint8_t> StraightBgraBytes(cairo_surface_t* surface) {
    const int width = cairo_image_surface_get_width(surface);
    const int height = cairo_image_surface_get_height(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) *
                                     static_cast<std::size_t>(height) * SceneImage::kBytesPerPixel);
    std::uint8_t* out = pixels.data();
    for (int y = 0; y < height; ++y) {
        const unsigned char* row = data + static_cast<std::ptrdiff_t>(y) * stride;
        for (int x = 0; x < width; ++x) {
            std::uint32_t word = 0;
            std::memcpy(&word, row + static_cast<std::ptrdiff_t>(x) * 4, sizeof word);
            const std::uint32_t alpha = word >> 24;
            *out++ = Unpremultiply(word & 0xFF, alpha);
            *out++ = Unpremultiply((word >> 8) & 0xFF, alpha);
            *out++ = Unpremultiply((word >> 16) & 0xFF, alpha);
            *out++ = static_cast<std::uint8_t>(alpha);
        }
    }
    return pixels;
}

}  // namespace

std::shared_ptr<const SceneImage> DecodePngImage(std::span<const std::uint8_t> png) {
    CheckHeader(png);
    ReadCursor cursor{png};
    Surface decoded(cairo_image_surface_create_from_png_stream(ReadFromMemory, &cursor),
                    cairo_surface_destroy);
    if (cairo_surface_status(decoded.get()) != CAIRO_STATUS_SUCCESS) {
        Fail();
    }
    const Surface argb = ToArgb32(std::move(decoded));
    return SceneImage::FromBgra(cairo_image_surface_get_width(argb.get()),
                                cairo_image_surface_get_height(argb.get()),
                                StraightBgraBytes(argb.get()));
}

}  // namespace oru::desktop

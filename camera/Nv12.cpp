#include "camera/Nv12.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace oru::camera {
namespace {

// Rotation walks the destination in square tiles so that the source columns it reads stay
// in cache; a plain row-by-row walk touches a new cache line for every sample.
constexpr std::size_t kTile = 32;

// One sample of Size bytes: a luma byte, or a Cb, Cr pair that must move together.
template <std::size_t Size>
inline void CopySample(std::uint8_t* to, const std::uint8_t* from) {
    std::memcpy(to, from, Size);
}

// Rotates a plane of w x h samples. For 90 and 270 the destination is h samples wide.
template <std::size_t Size>
void RotatePlane(const std::uint8_t* src, std::uint8_t* dst, std::size_t w, std::size_t h,
                 int degrees) {
    if (degrees == 180) {
        for (std::size_t y = 0; y < h; ++y) {
            const std::uint8_t* from = src + y * w * Size;
            std::uint8_t* to = dst + (h - 1 - y) * w * Size;
            for (std::size_t x = 0; x < w; ++x) {
                CopySample<Size>(to + (w - 1 - x) * Size, from + x * Size);
            }
        }
        return;
    }
    // Destination rows are source columns; each tile walks the source columns forwards.
    for (std::size_t x0 = 0; x0 < w; x0 += kTile) {
        const std::size_t x1 = std::min(w, x0 + kTile);
        for (std::size_t j0 = 0; j0 < h; j0 += kTile) {
            const std::size_t j1 = std::min(h, j0 + kTile);
            for (std::size_t x = x0; x < x1; ++x) {
                if (degrees == 90) {
                    // Source column x becomes destination row x, read bottom to top.
                    std::uint8_t* to = dst + x * h * Size;
                    for (std::size_t j = j0; j < j1; ++j) {
                        CopySample<Size>(to + j * Size, src + ((h - 1 - j) * w + x) * Size);
                    }
                } else {
                    // 270: source column x becomes destination row w-1-x, read top to bottom.
                    std::uint8_t* to = dst + (w - 1 - x) * h * Size;
                    for (std::size_t j = j0; j < j1; ++j) {
                        CopySample<Size>(to + j * Size, src + (j * w + x) * Size);
                    }
                }
            }
        }
    }
}

bool ValidSide(std::uint32_t side) {
    return side != 0 && side % 2 == 0 && side <= kMaxNv12Side;
}

std::size_t Nv12Size(std::uint32_t width, std::uint32_t height) {
    return static_cast<std::size_t>(width) * height * 3 / 2;
}

}  // namespace

void RotateNv12(std::vector<std::uint8_t>& buffer, std::uint32_t& width, std::uint32_t& height,
                int degrees) {
    if (degrees != 0 && degrees != 90 && degrees != 180 && degrees != 270) {
        throw std::invalid_argument("Invalid camera rotation");
    }
    if (degrees == 0) {
        return;
    }
    if (width % 2 != 0 || height % 2 != 0 || buffer.size() != Nv12Size(width, height)) {
        throw std::invalid_argument("Invalid NV12 rotation input");
    }
    // The scratch buffer is kept per thread: the decoder rotates every picture, and swapping
    // buffers avoids a fresh allocation of a whole picture each time.
    thread_local std::vector<std::uint8_t> scratch;
    scratch.resize(buffer.size());
    const std::size_t lumaSize = static_cast<std::size_t>(width) * height;
    RotatePlane<1>(buffer.data(), scratch.data(), width, height, degrees);
    RotatePlane<2>(buffer.data() + lumaSize, scratch.data() + lumaSize, width / 2, height / 2,
                   degrees);
    buffer.swap(scratch);
    if (degrees != 180) {
        std::swap(width, height);
    }
}

std::vector<std::uint8_t> BlackNv12(std::uint32_t width, std::uint32_t height) {
    const std::size_t lumaSize = static_cast<std::size_t>(width) * height;
    std::vector<std::uint8_t> picture(Nv12Size(width, height), kNeutralChroma);
    std::fill_n(picture.begin(), lumaSize, kBlackLuma);
    return picture;
}

std::vector<std::uint8_t> FitNv12(std::span<const std::uint8_t> source, std::uint32_t sourceWidth,
                                  std::uint32_t sourceHeight, std::uint32_t targetWidth,
                                  std::uint32_t targetHeight) {
    if (!ValidSide(sourceWidth) || !ValidSide(sourceHeight) || !ValidSide(targetWidth) ||
        !ValidSide(targetHeight) || source.size() != Nv12Size(sourceWidth, sourceHeight)) {
        throw std::invalid_argument("Invalid NV12 fit input");
    }
    if (sourceWidth == targetWidth && sourceHeight == targetHeight) {
        return {source.begin(), source.end()};
    }
    std::vector<std::uint8_t> target = BlackNv12(targetWidth, targetHeight);

    // 64-bit products: 4096 * 4096 fits in 32 bits, but keep the arithmetic obviously safe.
    const auto sw = static_cast<std::uint64_t>(sourceWidth);
    const auto sh = static_cast<std::uint64_t>(sourceHeight);
    std::uint64_t fittedWidth = targetWidth;
    std::uint64_t fittedHeight = (targetWidth * sh / sw) & ~std::uint64_t{1};
    if (fittedHeight > targetHeight) {
        fittedHeight = targetHeight;
        fittedWidth = (targetHeight * sw / sh) & ~std::uint64_t{1};
    }
    if (fittedWidth == 0 || fittedHeight == 0) {
        return target;
    }
    const std::size_t left = ((targetWidth - fittedWidth) / 2) & ~std::size_t{1};
    const std::size_t top = ((targetHeight - fittedHeight) / 2) & ~std::size_t{1};

    std::vector<std::uint32_t> columns(fittedWidth);
    for (std::size_t c = 0; c < fittedWidth; ++c) {
        columns[c] = static_cast<std::uint32_t>(c * sw / fittedWidth);
    }
    const bool sameWidth = fittedWidth == sw;

    const std::uint8_t* sourceLuma = source.data();
    for (std::size_t r = 0; r < fittedHeight; ++r) {
        const std::uint8_t* from = sourceLuma + (r * sh / fittedHeight) * sw;
        std::uint8_t* to = target.data() + (top + r) * targetWidth + left;
        if (sameWidth) {
            std::memcpy(to, from, fittedWidth);
        } else {
            for (std::size_t c = 0; c < fittedWidth; ++c) {
                to[c] = from[columns[c]];
            }
        }
    }

    const std::uint8_t* sourceChroma = source.data() + sw * sh;
    std::uint8_t* targetChroma =
        target.data() + static_cast<std::size_t>(targetWidth) * targetHeight;
    for (std::size_t r = 0; r < fittedHeight / 2; ++r) {
        const std::uint8_t* from = sourceChroma + (r * sh / fittedHeight) * sw;
        std::uint8_t* to = targetChroma + (top / 2 + r) * targetWidth + left;
        if (sameWidth) {
            std::memcpy(to, from, fittedWidth);
        } else {
            for (std::size_t c = 0; c < fittedWidth; c += 2) {
                const std::size_t pair = columns[c] & ~std::uint32_t{1};
                to[c] = from[pair];
                to[c + 1] = from[pair + 1];
            }
        }
    }
    return target;
}

void Nv12ToI420(std::span<const std::uint8_t> nv12, std::uint32_t width, std::uint32_t height,
                std::vector<std::uint8_t>& i420) {
    if (width == 0 || height == 0 || width % 2 != 0 || height % 2 != 0 ||
        nv12.size() != Nv12Size(width, height)) {
        throw std::invalid_argument("Invalid NV12 conversion input");
    }
    const std::size_t lumaSize = static_cast<std::size_t>(width) * height;
    const std::size_t pairs = lumaSize / 4;
    i420.resize(nv12.size());
    std::memcpy(i420.data(), nv12.data(), lumaSize);
    const std::uint8_t* chroma = nv12.data() + lumaSize;
    std::uint8_t* cb = i420.data() + lumaSize;
    std::uint8_t* cr = cb + pairs;
    for (std::size_t i = 0; i < pairs; ++i) {
        cb[i] = chroma[2 * i];
        cr[i] = chroma[2 * i + 1];
    }
}

}  // namespace oru::camera

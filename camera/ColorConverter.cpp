#include "camera/ColorConverter.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>

#include "camera/Nv12.h"
#include "platform/SharedLibrary.h"

namespace oru::camera {

// The entry points are resolved by name from the loaded library; only their types come from
// the headers, so nothing here links against libswscale directly.
struct ColorConverter::Api {
    std::optional<platform::SharedLibrary> library;
    decltype(&sws_getCachedContext) getCachedContext = nullptr;
    decltype(&sws_scale) scale = nullptr;
    decltype(&sws_freeContext) freeContext = nullptr;
    decltype(&sws_getCoefficients) getCoefficients = nullptr;
    decltype(&sws_setColorspaceDetails) setColorspaceDetails = nullptr;
    SwsContext* context = nullptr;
    // swscale's vector code writes a few pixels past the end of each output row, which would
    // paint into the right-hand bar and, on the last row, past the caller's buffer. It scales
    // into this padded picture instead, copied row by row into place.
    std::vector<std::uint8_t> scratch;
    // The frame's chroma as two planes, for the I420 conversion.
    std::vector<std::uint8_t> chromaPlanes;

    ~Api() {
        if (context != nullptr) {
            freeContext(context);
        }
    }
};

namespace {

constexpr std::uint32_t kMaxSide = 4096;
constexpr int kUnitFixed16 = 1 << 16;  // 1.0 in 16.16 fixed point
constexpr std::int32_t kFullRange = 2;
// Room past each scaled row for swscale's overlong vector stores.
constexpr std::size_t kRowSlack = 64;

// Resolves one entry point into the matching function pointer.
template <typename Function>
bool Resolve(const platform::SharedLibrary& library, const char* name, Function& function) {
    void* address = library.Symbol(name);
    // The loader hands symbols out as data pointers, which on every system we run on can hold
    // a function's address.
    function = reinterpret_cast<Function>(address);
    return address != nullptr;
}

// The swscale coefficient table for an FFmpeg colour space. The colour spaces that have a
// table of their own share their number with it; every other one is treated as BT.601,
// which is what phones send when they say nothing.
int SwscaleColorspace(std::int32_t colorspace) {
    switch (colorspace) {
        case AVCOL_SPC_BT709:
            return SWS_CS_ITU709;
        case AVCOL_SPC_FCC:
            return SWS_CS_FCC;
        case AVCOL_SPC_SMPTE240M:
            return SWS_CS_SMPTE240M;
        case AVCOL_SPC_BT2020_NCL:
            return SWS_CS_BT2020;
        default:
            return SWS_CS_DEFAULT;
    }
}

bool ValidFrameSide(std::uint32_t side) {
    return side != 0 && side % 2 == 0 && side <= kMaxSide;
}
bool ValidOutputSide(std::uint32_t side) {
    return side != 0 && side <= kMaxSide;
}

// A row stride with room for swscale's overlong stores, kept aligned for its vector code.
std::size_t PaddedStride(std::size_t rowBytes) {
    return (rowBytes + kRowSlack + 63) & ~std::size_t{63};
}

// Paints `bar` around the rectangle of `width` x `height` bytes at (left, top) of a plane of
// `planeWidth` x `planeHeight` bytes, leaving the rectangle as it is.
void PaintBars(std::uint8_t* plane, std::size_t planeWidth, std::size_t planeHeight,
               std::size_t left, std::size_t top, std::size_t width, std::size_t height,
               std::uint8_t bar) {
    std::memset(plane, bar, top * planeWidth);
    for (std::size_t row = top; row < top + height; ++row) {
        std::uint8_t* to = plane + row * planeWidth;
        std::memset(to, bar, left);
        std::memset(to + left + width, bar, planeWidth - left - width);
    }
    std::memset(plane + (top + height) * planeWidth, bar,
                (planeHeight - top - height) * planeWidth);
}

// Copies a picture of `width` x `height` bytes into a plane of `planeWidth` x `planeHeight`
// at (left, top) and paints only the rest with `bar`: every byte of the plane is written once.
void PlaceBetweenBars(const std::uint8_t* picture, std::size_t pictureStride, std::uint8_t* plane,
                      std::size_t planeWidth, std::size_t planeHeight, std::size_t left,
                      std::size_t top, std::size_t width, std::size_t height, std::uint8_t bar) {
    std::memset(plane, bar, top * planeWidth);
    for (std::size_t row = 0; row < height; ++row) {
        std::uint8_t* to = plane + (top + row) * planeWidth;
        std::memset(to, bar, left);
        std::memcpy(to + left, picture + row * pictureStride, width);
        std::memset(to + left + width, bar, planeWidth - left - width);
    }
    std::memset(plane + (top + height) * planeWidth, bar,
                (planeHeight - top - height) * planeWidth);
}

}  // namespace

ColorConverter::ColorConverter(std::unique_ptr<Api> api) : api_(std::move(api)) {}
ColorConverter::ColorConverter(ColorConverter&&) noexcept = default;
ColorConverter& ColorConverter::operator=(ColorConverter&&) noexcept = default;
ColorConverter::~ColorConverter() = default;

std::filesystem::path SwscalePath() {
    return platform::RunTimeLibraryPath(ORU_SWSCALE_LIBRARY);
}

ColorConverter LoadColorConverter(const std::filesystem::path& path) {
    if (!path.is_absolute()) {
        throw std::invalid_argument("swscale path must be absolute");
    }
    auto api = std::make_unique<ColorConverter::Api>();
    api->library = platform::SharedLibrary::Open(path);
    if (!api->library) {
        throw std::runtime_error("Camera color converter unavailable");
    }
    const platform::SharedLibrary& library = *api->library;
    if (!Resolve(library, "sws_getCachedContext", api->getCachedContext) ||
        !Resolve(library, "sws_scale", api->scale) ||
        !Resolve(library, "sws_freeContext", api->freeContext) ||
        !Resolve(library, "sws_getCoefficients", api->getCoefficients) ||
        !Resolve(library, "sws_setColorspaceDetails", api->setColorspaceDetails)) {
        throw std::runtime_error("Camera color converter API incomplete");
    }
    return ColorConverter(std::move(api));
}

void ConvertToBgr24(ColorConverter& converter, const Frame& frame, std::uint32_t outWidth,
                    std::uint32_t outHeight, std::vector<std::uint8_t>& out) {
    const std::uint64_t width = frame.width;
    const std::uint64_t height = frame.height;
    if (!ValidFrameSide(frame.width) || !ValidFrameSide(frame.height) ||
        !ValidOutputSide(outWidth) || !ValidOutputSide(outHeight) ||
        frame.nv12.size() != width * height * 3 / 2) {
        throw std::runtime_error("Invalid camera frame dimensions");
    }
    std::uint64_t fittedWidth = outWidth;
    std::uint64_t fittedHeight = height * outWidth / width;
    if (fittedHeight > outHeight) {
        fittedHeight = outHeight;
        fittedWidth = outHeight * width / height;
    }
    if (fittedWidth == 0 || fittedHeight == 0) {
        throw std::runtime_error("Invalid camera aspect ratio");
    }

    ColorConverter::Api& api = *converter.api_;
    api.context = api.getCachedContext(
        api.context, static_cast<int>(width), static_cast<int>(height), AV_PIX_FMT_NV12,
        static_cast<int>(fittedWidth), static_cast<int>(fittedHeight), AV_PIX_FMT_BGR24,
        SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (api.context == nullptr) {
        throw std::runtime_error("Camera color converter allocation failed");
    }
    const int* table = api.getCoefficients(SwscaleColorspace(frame.colorspace));
    const int sourceFull = frame.colorRange == kFullRange ? 1 : 0;
    if (api.setColorspaceDetails(api.context, table, sourceFull, table, 1, 0, kUnitFixed16,
                                 kUnitFixed16) < 0) {
        throw std::runtime_error("Camera color metadata unsupported");
    }

    const std::uint8_t* const planes[4] = {frame.nv12.data(), frame.nv12.data() + width * height,
                                           nullptr, nullptr};
    const int sourceStrides[4] = {static_cast<int>(width), static_cast<int>(width), 0, 0};
    // Scaled straight into place. swscale writes the rows in order, so what its overlong
    // stores put past a row's end lands in the bar beside it or at the start of the next
    // row, which is written afterwards; the bars are painted last, and the slack past the
    // picture's end takes the last row's overrun and is cut off again.
    const std::size_t pictureBytes = static_cast<std::size_t>(outWidth) * outHeight * 3;
    out.resize(pictureBytes + kRowSlack);
    const std::size_t outStride = std::size_t{outWidth} * 3;
    const std::size_t top = (outHeight - fittedHeight) / 2;
    const std::size_t left = (outWidth - fittedWidth) / 2;
    std::uint8_t* const destination[4] = {out.data() + top * outStride + left * 3, nullptr, nullptr,
                                          nullptr};
    const int destinationStrides[4] = {static_cast<int>(outStride), 0, 0, 0};
    const int rows = api.scale(api.context, planes, sourceStrides, 0, static_cast<int>(height),
                               destination, destinationStrides);
    out.resize(pictureBytes);
    if (rows < static_cast<int>(fittedHeight)) {
        throw std::runtime_error("Camera color conversion incomplete");
    }
    PaintBars(out.data(), outStride, outHeight, left * 3, top, fittedWidth * 3, fittedHeight, 0);
}

void ConvertToI420(ColorConverter& converter, const Frame& frame, std::uint32_t outWidth,
                   std::uint32_t outHeight, std::vector<std::uint8_t>& out) {
    const std::size_t width = frame.width;
    const std::size_t height = frame.height;
    if (!ValidFrameSide(frame.width) || !ValidFrameSide(frame.height) ||
        !ValidFrameSide(outWidth) || !ValidFrameSide(outHeight) ||
        frame.nv12.size() != width * height * 3 / 2) {
        throw std::runtime_error("Invalid camera frame dimensions");
    }
    // The NV12 fit's geometry: 4:2:0 chroma needs even sizes and offsets, and the picture
    // lands where the frame socket's consumers see it too.
    std::size_t fittedWidth = outWidth;
    std::size_t fittedHeight = (outWidth * height / width) & ~std::size_t{1};
    if (fittedHeight > outHeight) {
        fittedHeight = outHeight;
        fittedWidth = (outHeight * width / height) & ~std::size_t{1};
    }
    if (fittedWidth == 0 || fittedHeight == 0) {
        throw std::runtime_error("Invalid camera aspect ratio");
    }
    const std::size_t lumaSize = std::size_t{outWidth} * outHeight;
    const std::size_t top = ((outHeight - fittedHeight) / 2) & ~std::size_t{1};
    const std::size_t left = ((outWidth - fittedWidth) / 2) & ~std::size_t{1};
    out.resize(lumaSize * 3 / 2);
    const bool fullRange = frame.colorRange == kFullRange;
    if (!fullRange && fittedWidth == width && fittedHeight == height) {
        // Nothing to scale and the range is already the webcam's, so swscale would copy: the
        // frame goes into its place in one pass, its chroma split on the way, and only the
        // bars are painted.
        PlaceBetweenBars(frame.nv12.data(), width, out.data(), outWidth, outHeight, left, top,
                         width, height, kBlackLuma);
        const std::size_t chromaWidth = outWidth / 2;
        const std::size_t chromaHeight = outHeight / 2;
        std::uint8_t* const cb = out.data() + lumaSize;
        std::uint8_t* const cr = cb + lumaSize / 4;
        const auto bars = [&](std::size_t from, std::size_t to) {
            std::memset(cb + from, kNeutralChroma, to - from);
            std::memset(cr + from, kNeutralChroma, to - from);
        };
        bars(0, top / 2 * chromaWidth);
        for (std::size_t row = 0; row < height / 2; ++row) {
            const std::size_t at = (top / 2 + row) * chromaWidth;
            bars(at, at + left / 2);
            SplitChroma(frame.nv12.data() + width * (height + row), cb + at + left / 2,
                        cr + at + left / 2, width / 2);
            bars(at + left / 2 + width / 2, at + chromaWidth);
        }
        bars((top + height) / 2 * chromaWidth, chromaHeight * chromaWidth);
        return;
    }

    ColorConverter::Api& api = *converter.api_;
    // swscale takes the range from its pixel format when it builds the context and never
    // revisits it for a same-size conversion, which it does as a plain copy; only the
    // full-range planar format makes it convert there. A limited-range frame is read as NV12
    // as it stands, which scales to the same samples as its split planes.
    api.context =
        api.getCachedContext(api.context, static_cast<int>(width), static_cast<int>(height),
                             fullRange ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_NV12,
                             static_cast<int>(fittedWidth), static_cast<int>(fittedHeight),
                             AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (api.context == nullptr) {
        throw std::runtime_error("Camera color converter allocation failed");
    }
    const int* table = api.getCoefficients(SwscaleColorspace(frame.colorspace));
    if (api.setColorspaceDetails(api.context, table, fullRange ? 1 : 0, table, 0, 0, kUnitFixed16,
                                 kUnitFixed16) < 0) {
        throw std::runtime_error("Camera color metadata unsupported");
    }

    const std::uint8_t* planes[4] = {frame.nv12.data(), frame.nv12.data() + width * height, nullptr,
                                     nullptr};
    int sourceStrides[4] = {static_cast<int>(width), static_cast<int>(width), 0, 0};
    if (fullRange) {
        // The planar format wants the interleaved chroma as two planes.
        const std::size_t pairs = width * height / 4;
        api.chromaPlanes.resize(pairs * 2);
        const std::uint8_t* interleaved = frame.nv12.data() + width * height;
        std::uint8_t* const cb = api.chromaPlanes.data();
        std::uint8_t* const cr = cb + pairs;
        SplitChroma(interleaved, cb, cr, pairs);
        planes[1] = cb;
        planes[2] = cr;
        sourceStrides[1] = static_cast<int>(width / 2);
        sourceStrides[2] = static_cast<int>(width / 2);
    }

    const std::size_t lumaStride = PaddedStride(fittedWidth);
    const std::size_t chromaStride = PaddedStride(fittedWidth / 2);
    const std::size_t lumaBytes = lumaStride * (fittedHeight + 1);
    const std::size_t chromaBytes = chromaStride * (fittedHeight / 2 + 1);
    api.scratch.resize(lumaBytes + chromaBytes * 2);
    std::uint8_t* const destination[4] = {api.scratch.data(), api.scratch.data() + lumaBytes,
                                          api.scratch.data() + lumaBytes + chromaBytes, nullptr};
    const int destinationStrides[4] = {static_cast<int>(lumaStride), static_cast<int>(chromaStride),
                                       static_cast<int>(chromaStride), 0};
    const int rows = api.scale(api.context, planes, sourceStrides, 0, static_cast<int>(height),
                               destination, destinationStrides);
    if (rows < static_cast<int>(fittedHeight)) {
        throw std::runtime_error("Camera color conversion incomplete");
    }

    PlaceBetweenBars(destination[0], lumaStride, out.data(), outWidth, outHeight, left, top,
                     fittedWidth, fittedHeight, kBlackLuma);
    for (int plane = 1; plane <= 2; ++plane) {
        PlaceBetweenBars(destination[plane], chromaStride,
                         out.data() + lumaSize + (plane - 1) * (lumaSize / 4), outWidth / 2,
                         outHeight / 2, left / 2, top / 2, fittedWidth / 2, fittedHeight / 2,
                         kNeutralChroma);
    }
}

}  // namespace oru::camera

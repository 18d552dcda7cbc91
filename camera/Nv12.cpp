#include "camera/Nv12.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace oru::camera {
namespace {

// A Cb, Cr sample pair of the chroma plane; made of bytes, so it may view the plane's bytes.
struct Pair {
    std::uint8_t cb;
    std::uint8_t cr;
};
static_assert(sizeof(Pair) == 2 && alignof(Pair) == 1);

Pair* ChromaPairs(std::uint8_t* plane) {
    return reinterpret_cast<Pair*>(plane);
}

// A source plane of samples whose rows lie `stride` bytes apart: a packed picture's plane or
// a decoder's, padded.
template <typename Sample>
struct Plane {
    using Value = Sample;
    const std::uint8_t* data;
    std::ptrdiff_t stride;

    const Sample* Row(std::size_t y) const {
        return reinterpret_cast<const Sample*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    }
    Sample At(std::size_t y, std::size_t x) const { return Row(y)[x]; }
#if defined(__SSE2__)
    // The 16 bytes of samples from (x, y) on.
    __m128i Load(std::size_t y, std::size_t x) const {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(Row(y) + x));
    }
    void Prefetch(std::size_t y, std::size_t x) const {
        _mm_prefetch(reinterpret_cast<const char*>(Row(y) + x), _MM_HINT_T0);
    }
#endif
};

// Planar Cb and Cr read as Cb, Cr pairs: a decoder's chroma turned straight into NV12.
struct PlanarPairs {
    using Value = Pair;
    Plane<std::uint8_t> cb;
    Plane<std::uint8_t> cr;

    Pair At(std::size_t y, std::size_t x) const { return {cb.At(y, x), cr.At(y, x)}; }
#if defined(__SSE2__)
    __m128i Load(std::size_t y, std::size_t x) const {
        return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cb.Row(y) + x)),
                                 _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cr.Row(y) + x)));
    }
    void Prefetch(std::size_t y, std::size_t x) const {
        cb.Prefetch(y, x);
        cr.Prefetch(y, x);
    }
#endif
};

// Quarter turns move square blocks: a block is read row by row from the source, transposed
// in registers and written row by row to the destination, so both sides are walked along
// their rows. Samples are bytes (luma) or Cb, Cr pairs that move together (chroma, handled
// as 16-bit units): 16 x 16 bytes or 8 x 8 pairs fill sixteen or eight 16-byte rows.
template <typename Sample>
constexpr std::size_t kBlock = 16 / sizeof(Sample);
// How far below the block being turned its source rows are fetched ahead.
constexpr std::size_t kPrefetchRows = 256;

#if defined(__SSE2__)
// rows[i] holds source row i of the block; afterwards rows[j] holds source column j.
void Transpose(__m128i (&r)[16], std::uint8_t) {
    __m128i t[16];
    __m128i u[16];
    for (int k = 0; k < 8; ++k) {
        t[2 * k] = _mm_unpacklo_epi8(r[2 * k], r[2 * k + 1]);
        t[2 * k + 1] = _mm_unpackhi_epi8(r[2 * k], r[2 * k + 1]);
    }
    for (int k = 0; k < 4; ++k) {
        const int b = 4 * k;
        u[b] = _mm_unpacklo_epi16(t[b], t[b + 2]);
        u[b + 1] = _mm_unpackhi_epi16(t[b], t[b + 2]);
        u[b + 2] = _mm_unpacklo_epi16(t[b + 1], t[b + 3]);
        u[b + 3] = _mm_unpackhi_epi16(t[b + 1], t[b + 3]);
    }
    for (int k = 0; k < 2; ++k) {
        const int b = 8 * k;
        for (int i = 0; i < 4; ++i) {
            t[b + 2 * i] = _mm_unpacklo_epi32(u[b + i], u[b + 4 + i]);
            t[b + 2 * i + 1] = _mm_unpackhi_epi32(u[b + i], u[b + 4 + i]);
        }
    }
    for (int i = 0; i < 8; ++i) {
        r[2 * i] = _mm_unpacklo_epi64(t[i], t[8 + i]);
        r[2 * i + 1] = _mm_unpackhi_epi64(t[i], t[8 + i]);
    }
}

void Transpose(__m128i (&r)[8], Pair) {
    __m128i t[8];
    for (int k = 0; k < 4; ++k) {
        t[2 * k] = _mm_unpacklo_epi16(r[2 * k], r[2 * k + 1]);
        t[2 * k + 1] = _mm_unpackhi_epi16(r[2 * k], r[2 * k + 1]);
    }
    __m128i u[8];
    for (int k = 0; k < 2; ++k) {
        const int b = 4 * k;
        u[b] = _mm_unpacklo_epi32(t[b], t[b + 2]);
        u[b + 1] = _mm_unpackhi_epi32(t[b], t[b + 2]);
        u[b + 2] = _mm_unpacklo_epi32(t[b + 1], t[b + 3]);
        u[b + 3] = _mm_unpackhi_epi32(t[b + 1], t[b + 3]);
    }
    for (int i = 0; i < 4; ++i) {
        r[2 * i] = _mm_unpacklo_epi64(u[i], u[4 + i]);
        r[2 * i + 1] = _mm_unpackhi_epi64(u[i], u[4 + i]);
    }
}

// One block whose top-left source sample is (x0, y0), into the strip of destination rows
// that source columns x0 to x0 + n - 1 become (`h` samples each); `clockwise` tells 90 from
// 270.
template <typename Source, typename Sample = typename Source::Value>
void RotateBlock(const Source& src, Sample* strip, std::size_t h, std::size_t x0, std::size_t y0,
                 bool clockwise, bool prefetch) {
    constexpr std::size_t n = kBlock<Sample>;
    __m128i rows[n];
    for (std::size_t i = 0; i < n; ++i) {
        // Clockwise, the bottom source row ends up first in each destination row.
        const std::size_t y = clockwise ? y0 + n - 1 - i : y0 + i;
        rows[i] = src.Load(y, x0);
    }
    // The rows a few blocks further down are asked for now: walking down a column of blocks
    // goes to a new cache line for every row, which the processor does not foresee. Only
    // needed where a cache line starts; the later blocks of that line find it already here.
    if (prefetch) {
        for (std::size_t i = 0; i < n; ++i) {
            src.Prefetch(y0 + kPrefetchRows + i, x0);
        }
    }
    Transpose(rows, Sample{});
    for (std::size_t j = 0; j < n; ++j) {
        // Source column x0 + j is the strip's row j (90) or, counted from its end, n - 1 - j.
        Sample* to = clockwise ? strip + j * h + (h - n - y0) : strip + (n - 1 - j) * h + y0;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to), rows[j]);
    }
}

// Copies into memory that is not read again soon: whole 16-byte units bypass the caches, so
// the destination is neither read in before it is written nor left to push other data out.
void StreamCopy(void* to, const void* from, std::size_t bytes) {
    auto* d = static_cast<std::uint8_t*>(to);
    const auto* s = static_cast<const std::uint8_t*>(from);
    const std::size_t head = std::min(bytes, (16 - reinterpret_cast<std::uintptr_t>(d) % 16) % 16);
    std::memcpy(d, s, head);
    d += head;
    s += head;
    bytes -= head;
    for (; bytes >= 64; bytes -= 64, d += 64, s += 64) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32));
        const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 48));
        _mm_stream_si128(reinterpret_cast<__m128i*>(d), a);
        _mm_stream_si128(reinterpret_cast<__m128i*>(d + 16), b);
        _mm_stream_si128(reinterpret_cast<__m128i*>(d + 32), c);
        _mm_stream_si128(reinterpret_cast<__m128i*>(d + 48), e);
    }
    for (; bytes >= 16; bytes -= 16, d += 16, s += 16) {
        _mm_stream_si128(reinterpret_cast<__m128i*>(d),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(s)));
    }
    std::memcpy(d, s, bytes);
}

// Makes the streamed stores visible to other threads in order with everything after it.
void StreamFence() {
    _mm_sfence();
}
constexpr bool kBlockTransposes = true;
#else
template <typename Source, typename Sample>
void RotateBlock(const Source&, Sample*, std::size_t, std::size_t, std::size_t, bool, bool) {}
void StreamCopy(void* to, const void* from, std::size_t bytes) {
    std::memcpy(to, from, bytes);
}
void StreamFence() {}
constexpr bool kBlockTransposes = false;
#endif

// The portable path for one sample.
template <typename Source, typename Sample>
inline void RotateSample(const Source& src, Sample* dst, std::size_t w, std::size_t h,
                         std::size_t x, std::size_t y, bool clockwise) {
    if (clockwise) {
        dst[x * h + (h - 1 - y)] = src.At(y, x);
    } else {
        dst[(w - 1 - x) * h + y] = src.At(y, x);
    }
}

// A quarter turn of a plane of w x h samples into a destination h samples wide. Each run of
// n source columns becomes n whole destination rows, which follow one another in memory:
// they are put together block by block in a small buffer that stays in the nearest cache
// and then streamed out in one go, so the destination is written once, front to back, and
// never read. The source's rows are read a block's width at a time; the rest of each cache
// line is still at hand for the next run. Columns left over at the right edge go sample by
// sample.
template <typename Source, typename Sample = typename Source::Value>
void QuarterTurn(const Source& src, Sample* dst, std::size_t w, std::size_t h, bool clockwise) {
    constexpr std::size_t n = kBlock<Sample>;
    const std::size_t wBlocks = kBlockTransposes ? w - w % n : 0;
    const std::size_t hBlocks = h - h % n;
    thread_local std::vector<Sample> stripBuffer;
    stripBuffer.resize(n * h);
    Sample* strip = stripBuffer.data();
    for (std::size_t x0 = 0; x0 < wBlocks; x0 += n) {
        for (std::size_t y0 = 0; y0 < hBlocks; y0 += n) {
            RotateBlock(src, strip, h, x0, y0, clockwise, y0 + kPrefetchRows + n <= h);
        }
        for (std::size_t y = hBlocks; y < h; ++y) {
            for (std::size_t j = 0; j < n; ++j) {
                if (clockwise) {
                    strip[j * h + (h - 1 - y)] = src.At(y, x0 + j);
                } else {
                    strip[(n - 1 - j) * h + y] = src.At(y, x0 + j);
                }
            }
        }
        StreamCopy(clockwise ? dst + x0 * h : dst + (w - n - x0) * h, strip,
                   n * h * sizeof(Sample));
    }
    for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = wBlocks; x < w; ++x) {
            RotateSample(src, dst, w, h, x, y, clockwise);
        }
    }
    StreamFence();
}

// 180 degrees is the plane's samples in reverse order: done in place, 16 bytes from each end
// at a time, the rest sample by sample.
#if defined(__SSE2__)
inline __m128i Reversed(__m128i v, Pair) {
    v = _mm_shufflelo_epi16(v, _MM_SHUFFLE(0, 1, 2, 3));
    v = _mm_shufflehi_epi16(v, _MM_SHUFFLE(0, 1, 2, 3));
    return _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2));
}
inline __m128i Reversed(__m128i v, std::uint8_t) {
    v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
    return Reversed(v, Pair{});
}
#endif

template <typename Sample>
void HalfTurn(Sample* plane, std::size_t count) {
    std::size_t front = 0;
    std::size_t back = count;
#if defined(__SSE2__)
    constexpr std::size_t n = kBlock<Sample>;
    while (back - front >= 2 * n) {
        auto* low = reinterpret_cast<__m128i*>(plane + front);
        auto* high = reinterpret_cast<__m128i*>(plane + back - n);
        const __m128i a = _mm_loadu_si128(low);
        const __m128i b = _mm_loadu_si128(high);
        _mm_storeu_si128(low, Reversed(b, Sample{}));
        _mm_storeu_si128(high, Reversed(a, Sample{}));
        front += n;
        back -= n;
    }
#endif
    std::reverse(plane + front, plane + back);
}

// A row reversed into another place: the half turn of a plane read from a decoder's rows.
template <typename Sample>
void ReversedRow(const Sample* src, Sample* dst, std::size_t count) {
    std::size_t i = 0;
#if defined(__SSE2__)
    constexpr std::size_t n = kBlock<Sample>;
    for (; i + n <= count; i += n) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + count - i - n));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), Reversed(v, Sample{}));
    }
#endif
    for (; i < count; ++i) {
        dst[i] = src[count - 1 - i];
    }
}

// Rows of `rowBytes` copied out of a padded plane: one copy when there is no padding.
void CopyRows(Plane<std::uint8_t> src, std::uint8_t* dst, std::size_t rowBytes, std::size_t rows) {
    if (src.stride == static_cast<std::ptrdiff_t>(rowBytes)) {
        std::memcpy(dst, src.data, rowBytes * rows);
        return;
    }
    for (std::size_t y = 0; y < rows; ++y) {
        std::memcpy(dst + y * rowBytes, src.Row(y), rowBytes);
    }
}

// One row of planar Cb and Cr made into Cb, Cr pairs; `reversed` takes the pairs from the
// row's end (the half turn).
void InterleaveRow(const std::uint8_t* cb, const std::uint8_t* cr, std::uint8_t* out,
                   std::size_t pairs, bool reversed) {
    std::size_t i = 0;
#if defined(__SSE2__)
    for (; i + 16 <= pairs; i += 16) {
        const std::size_t at = reversed ? pairs - i - 16 : i;
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cb + at));
        __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cr + at));
        if (reversed) {
            b = Reversed(b, std::uint8_t{});
            r = Reversed(r, std::uint8_t{});
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_unpacklo_epi8(b, r));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i + 16), _mm_unpackhi_epi8(b, r));
    }
#endif
    for (; i < pairs; ++i) {
        const std::size_t at = reversed ? pairs - 1 - i : i;
        out[2 * i] = cb[at];
        out[2 * i + 1] = cr[at];
    }
}

// One plane of w x h samples from `src` into the packed plane `dst`, turned by `degrees`.
template <typename Sample>
void TurnPlane(Plane<Sample> src, Sample* dst, std::size_t w, std::size_t h, int degrees) {
    switch (degrees) {
        case 0:
            CopyRows({src.data, src.stride}, reinterpret_cast<std::uint8_t*>(dst),
                     w * sizeof(Sample), h);
            break;
        case 180:
            for (std::size_t y = 0; y < h; ++y) {
                ReversedRow(src.Row(h - 1 - y), dst + y * w, w);
            }
            break;
        default:
            QuarterTurn(src, dst, w, h, degrees == 90);
            break;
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
    const std::size_t lumaSize = static_cast<std::size_t>(width) * height;
    const std::size_t pairs = lumaSize / 4;
    if (degrees == 180) {
        HalfTurn(buffer.data(), lumaSize);
        HalfTurn(ChromaPairs(buffer.data() + lumaSize), pairs);
        return;
    }
    // The scratch buffer is kept per thread: swapping buffers avoids a fresh allocation of a
    // whole picture each time.
    thread_local std::vector<std::uint8_t> scratch;
    scratch.resize(buffer.size());
    const auto stride = static_cast<std::ptrdiff_t>(width);
    const Yuv420Planes planes{{buffer.data(), stride}, {buffer.data() + lumaSize, stride}, {}};
    PackNv12(planes, width, height, degrees, scratch);
    buffer.swap(scratch);
}

void PackNv12(const Yuv420Planes& planes, std::uint32_t& width, std::uint32_t& height, int degrees,
              std::span<std::uint8_t> out) {
    if (degrees != 0 && degrees != 90 && degrees != 180 && degrees != 270) {
        throw std::invalid_argument("Invalid camera rotation");
    }
    if (width % 2 != 0 || height % 2 != 0 || out.size() != Nv12Size(width, height)) {
        throw std::invalid_argument("Invalid NV12 packing input");
    }
    const std::size_t w = width;
    const std::size_t h = height;
    TurnPlane(Plane<std::uint8_t>{planes.luma.data, planes.luma.stride}, out.data(), w, h, degrees);
    Pair* chroma = ChromaPairs(out.data() + w * h);
    if (planes.cr.data == nullptr) {
        TurnPlane(Plane<Pair>{planes.chroma.data, planes.chroma.stride}, chroma, w / 2, h / 2,
                  degrees);
    } else if (degrees == 0 || degrees == 180) {
        const bool reversed = degrees == 180;
        for (std::size_t y = 0; y < h / 2; ++y) {
            const std::size_t from = reversed ? h / 2 - 1 - y : y;
            InterleaveRow(
                planes.chroma.data + static_cast<std::ptrdiff_t>(from) * planes.chroma.stride,
                planes.cr.data + static_cast<std::ptrdiff_t>(from) * planes.cr.stride,
                reinterpret_cast<std::uint8_t*>(chroma + y * (w / 2)), w / 2, reversed);
        }
    } else {
        const PlanarPairs pairs{{planes.chroma.data, planes.chroma.stride},
                                {planes.cr.data, planes.cr.stride}};
        QuarterTurn(pairs, chroma, w / 2, h / 2, degrees == 90);
    }
    if (degrees == 90 || degrees == 270) {
        std::swap(width, height);
    }
}

std::vector<std::uint8_t> BlackNv12(std::uint32_t width, std::uint32_t height) {
    const std::size_t lumaSize = static_cast<std::size_t>(width) * height;
    std::vector<std::uint8_t> picture(Nv12Size(width, height), kNeutralChroma);
    std::fill_n(picture.begin(), lumaSize, kBlackLuma);
    return picture;
}

void FitNv12(std::span<const std::uint8_t> source, std::uint32_t sourceWidth,
             std::uint32_t sourceHeight, std::uint32_t targetWidth, std::uint32_t targetHeight,
             std::vector<std::uint8_t>& target) {
    if (!ValidSide(sourceWidth) || !ValidSide(sourceHeight) || !ValidSide(targetWidth) ||
        !ValidSide(targetHeight) || source.size() != Nv12Size(sourceWidth, sourceHeight)) {
        throw std::invalid_argument("Invalid NV12 fit input");
    }
    if (sourceWidth == targetWidth && sourceHeight == targetHeight) {
        target.assign(source.begin(), source.end());
        return;
    }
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
        target = BlackNv12(targetWidth, targetHeight);
        return;
    }
    const std::size_t left = ((targetWidth - fittedWidth) / 2) & ~std::size_t{1};
    const std::size_t top = ((targetHeight - fittedHeight) / 2) & ~std::size_t{1};
    const std::size_t right = left + fittedWidth;
    const std::size_t bottom = top + fittedHeight;

    target.resize(Nv12Size(targetWidth, targetHeight));
    std::uint8_t* targetLuma = target.data();
    std::uint8_t* targetChroma = target.data() + std::size_t{targetWidth} * targetHeight;
    // Only the bars are painted black; the picture's samples are all written below.
    const auto bars = [&](std::uint8_t* plane, std::size_t rows, std::size_t rowTop,
                          std::size_t rowBottom, std::uint8_t value) {
        std::fill_n(plane, rowTop * targetWidth, value);
        for (std::size_t r = rowTop; r < rowBottom; ++r) {
            std::fill_n(plane + r * targetWidth, left, value);
            std::fill_n(plane + r * targetWidth + right, targetWidth - right, value);
        }
        std::fill_n(plane + rowBottom * targetWidth, (rows - rowBottom) * targetWidth, value);
    };
    bars(targetLuma, targetHeight, top, bottom, kBlackLuma);
    bars(targetChroma, targetHeight / 2, top / 2, bottom / 2, kNeutralChroma);

    std::vector<std::uint32_t> columns(fittedWidth);
    for (std::size_t c = 0; c < fittedWidth; ++c) {
        columns[c] = static_cast<std::uint32_t>(c * sw / fittedWidth);
    }
    const bool sameWidth = fittedWidth == sw;

    // Enlarging repeats source rows: a target row made from the same source row as the one
    // above it is a copy of that row.
    const std::uint8_t* sourceLuma = source.data();
    std::uint64_t previous = sh;
    for (std::size_t r = 0; r < fittedHeight; ++r) {
        const std::uint64_t row = r * sh / fittedHeight;
        std::uint8_t* to = targetLuma + (top + r) * targetWidth + left;
        const std::uint8_t* from = sourceLuma + row * sw;
        if (row == previous) {
            std::memcpy(to, to - targetWidth, fittedWidth);
        } else if (sameWidth) {
            std::memcpy(to, from, fittedWidth);
        } else {
            for (std::size_t c = 0; c < fittedWidth; ++c) {
                to[c] = from[columns[c]];
            }
        }
        previous = row;
    }

    const Pair* sourcePairs = reinterpret_cast<const Pair*>(source.data() + sw * sh);
    previous = sh;
    for (std::size_t r = 0; r < fittedHeight / 2; ++r) {
        const std::uint64_t row = r * sh / fittedHeight;
        std::uint8_t* to = targetChroma + (top / 2 + r) * targetWidth + left;
        const Pair* from = sourcePairs + row * (sw / 2);
        if (row == previous) {
            std::memcpy(to, to - targetWidth, fittedWidth);
        } else if (sameWidth) {
            std::memcpy(to, from, fittedWidth);
        } else {
            Pair* pairs = ChromaPairs(to);
            for (std::size_t c = 0; c < fittedWidth / 2; ++c) {
                pairs[c] = from[columns[2 * c] / 2];
            }
        }
        previous = row;
    }
}

std::vector<std::uint8_t> FitNv12(std::span<const std::uint8_t> source, std::uint32_t sourceWidth,
                                  std::uint32_t sourceHeight, std::uint32_t targetWidth,
                                  std::uint32_t targetHeight) {
    std::vector<std::uint8_t> target;
    FitNv12(source, sourceWidth, sourceHeight, targetWidth, targetHeight, target);
    return target;
}

void SplitChroma(const std::uint8_t* pairs, std::uint8_t* cb, std::uint8_t* cr, std::size_t count) {
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i low = _mm_set1_epi16(0x00FF);
    for (; i + 16 <= count; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pairs + 2 * i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pairs + 2 * i + 16));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(cb + i),
                         _mm_packus_epi16(_mm_and_si128(a, low), _mm_and_si128(b, low)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(cr + i),
                         _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8)));
    }
#endif
    for (; i < count; ++i) {
        cb[i] = pairs[2 * i];
        cr[i] = pairs[2 * i + 1];
    }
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
    SplitChroma(nv12.data() + lumaSize, i420.data() + lumaSize, i420.data() + lumaSize + pairs,
                pairs);
}

}  // namespace oru::camera

/*
 * Tests the swscale-backed ColorConverter from the outside. A converter is loaded from
 * SwscalePath(), and then ConvertToBgr24 and ConvertToI420 turn NV12 Frames into pictures fitted
 * inside the requested size, with black bars around them. Colour matrices are checked against
 * values worked out by hand and the bars against exact black. Every output byte is also checked
 * against Reference, which runs swscale directly with the same fitting rule. Further tests cover
 * the size checks, loading failures and a moved converter, and several reuse one output vector
 * across cases that starts with stale bytes.
 */
#include <gtest/gtest.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include "camera/ColorConverter.h"
#include "platform/Folders.h"
#include "tests/support/TestEnvironment.h"

namespace oru::camera {
namespace {

using test::FailureOf;

// Builds an NV12 frame of one colour: the luma plane holds y everywhere and the chroma plane after
// it repeats the pair (cb, cr). A 32 x 16 frame has 768 bytes: 512 luma and 256 chroma, i.e. 128
// pairs. The defaults, colorspace 2 and range 1, are what the colour cases call an unspecified
// matrix and limited range.
Frame UniformFrame(std::uint32_t width, std::uint32_t height, std::uint8_t y, std::uint8_t cb,
                   std::uint8_t cr, std::int32_t colorspace = 2, std::int32_t colorRange = 1) {
    Frame frame;
    frame.width = width;
    frame.height = height;
    frame.colorspace = colorspace;
    frame.colorRange = colorRange;
    frame.nv12.assign(width * height * 3 / 2, y);
    // Starting at width * height, the first chroma byte, each step writes one (cb, cr) pair.
    for (std::size_t i = width * height; i < frame.nv12.size(); i += 2) {
        frame.nv12[i] = cb;
        frame.nv12[i + 1] = cr;
    }
    return frame;
}

// One colour check: the frame's colorspace and range codes, the NV12 sample the frame is filled
// with, and the BGR result expected from it within a tolerance.
struct ColourCase {
    const char* name;
    std::int32_t colorspace;
    std::int32_t colorRange;
    std::uint8_t y, cb, cr;
    int blue, green, red;
};

// Expected values from the matrices' definitions (Kr, Kb of 0.299, 0.114 for BT.601 and
// 0.2126, 0.0722 for BT.709), limited range scaled by 255/219 and 255/224, computed apart.
constexpr ColourCase kColourCases[] = {
    {"BT.709 teal-grey", 1, 1, 126, 150, 100, 175, 138, 78},
    {"BT.601 teal-grey", 6, 1, 126, 150, 100, 172, 142, 83},
    {"unspecified means BT.601", 2, 1, 126, 150, 100, 172, 142, 83},
    {"BT.601 full range", 6, 2, 126, 150, 100, 165, 138, 87},
    {"BT.709 red", 1, 1, 81, 90, 240, 0, 24, 255},
    {"BT.601 red", 6, 1, 81, 90, 240, 0, 0, 254},
};

// Converts a 32 x 16 uniform frame at its own size, so neither scaling nor bars are involved and
// only the matrix and range chosen from the frame decide the output. The first four cases share
// the sample (126, 150, 100) and differ only in their codes, and code 2 must give what code 6
// gives.
TEST(ColorConverterTest, ColourMatrixFollowsTheFrame) {
    ColorConverter converter = LoadColorConverter(SwscalePath());
    std::vector<std::uint8_t> out;
    for (const ColourCase& c : kColourCases) {
        SCOPED_TRACE(c.name);
        const Frame frame = UniformFrame(32, 16, c.y, c.cb, c.cr, c.colorspace, c.colorRange);
        ConvertToBgr24(converter, frame, 32, 16, out);
        // Three bytes per pixel with no row padding: 32 * 16 * 3 = 1536.
        ASSERT_EQ(out.size(), 32u * 16 * 3);
        // Every pixel, not just one: a uniform picture stays uniform (swscale's last rows take
        // a less precise path, hence the tolerance).
        for (std::size_t i = 0; i < out.size(); i += 3) {
            ASSERT_NEAR(out[i], c.blue, 3) << i;
            ASSERT_NEAR(out[i + 1], c.green, 3) << i;
            ASSERT_NEAR(out[i + 2], c.red, 3) << i;
        }
    }
}

// A letterbox check: converting a frameWidth x frameHeight frame into outWidth x outHeight must
// put the picture in the given rectangle and black everywhere else.
struct LetterboxCase {
    std::uint32_t frameWidth, frameHeight, outWidth, outHeight;
    std::uint32_t left, top, width, height;  // where the picture lands
};

// The rectangles follow the fitting rule: full width first, and full height when the width-scaled
// height is too tall. 1280 x 720 into 80 x 60 gets 720 * 80 / 1280 = 45 rows at top (60 - 45) / 2
// = 7. 36 x 64 into 64 x 64 would need 113 rows, so it takes 64 rows and 36 columns at left 14.
constexpr LetterboxCase kLetterboxCases[] = {
    {64, 36, 64, 64, 0, 14, 64, 36},    // bars above and below
    {36, 64, 64, 64, 14, 0, 36, 64},    // bars left and right
    {64, 36, 128, 72, 0, 0, 128, 72},   // same shape, scaled up
    {1280, 720, 80, 60, 0, 7, 80, 45},  // odd fitted height
};

TEST(ColorConverterTest, BarsAroundTheFittedPictureAreBlack) {
    // (180 - 16) * 255 / 219; filtering at the picture's edges strays a little from it.
    constexpr int kGrey = 191;
    ColorConverter converter = LoadColorConverter(SwscalePath());
    std::vector<std::uint8_t> out(5, 99);  // stale content must not survive
    for (const LetterboxCase& c : kLetterboxCases) {
        SCOPED_TRACE(testing::Message() << c.frameWidth << "x" << c.frameHeight << " into "
                                        << c.outWidth << "x" << c.outHeight);
        // Luma 180 with neutral chroma: a light grey, far from black in every channel.
        const Frame frame = UniformFrame(c.frameWidth, c.frameHeight, 180, 128, 128);
        ConvertToBgr24(converter, frame, c.outWidth, c.outHeight, out);
        ASSERT_EQ(out.size(), c.outWidth * c.outHeight * 3);
        // Walks the whole output. Pixels inside the rectangle must be near grey in all three
        // channels and every other byte exactly zero, so grey bars or a picture shifted by one
        // column fail.
        for (std::uint32_t y = 0; y < c.outHeight; ++y) {
            for (std::uint32_t x = 0; x < c.outWidth; ++x) {
                const bool inside =
                    y >= c.top && y < c.top + c.height && x >= c.left && x < c.left + c.width;
                for (int channel = 0; channel < 3; ++channel) {
                    const int value = out[(y * c.outWidth + x) * 3 + channel];
                    if (inside) {
                        ASSERT_NEAR(value, kGrey, 5) << y << "," << x;
                    } else {
                        ASSERT_EQ(value, 0) << y << "," << x;
                    }
                }
            }
        }
    }
}

// What the conversions are defined to give: swscale's bilinear conversion of the frame at the
// fitted size, made here with the library itself into a roomy picture of its own, placed at
// the fitted offset between black bars. `i420` chooses the webcam's planar picture (even
// geometry, limited range out, chroma split into planes first) over 24-bit BGR.
std::vector<std::uint8_t> Reference(const Frame& frame, std::uint32_t outWidth,
                                    std::uint32_t outHeight, bool i420) {
    // Sides are widened to 64 bits so that products such as height * outWidth cannot overflow
    // before the division.
    const std::uint64_t width = frame.width;
    const std::uint64_t height = frame.height;
    // For I420 the mask clears the lowest bit, rounding fitted sizes and offsets down to even so
    // the half-size chroma planes line up. For BGR it keeps every bit, so odd sizes stay odd.
    const std::uint64_t even = i420 ? ~std::uint64_t{1} : ~std::uint64_t{0};
    std::uint64_t fittedWidth = outWidth;
    // Fits by width first: 96 x 54 into 64 x 64 gives 54 * 64 / 96 = 36 rows. The width is derived
    // from the full height only when that height exceeds the output.
    std::uint64_t fittedHeight = (height * outWidth / width) & even;
    if (fittedHeight > outHeight) {
        fittedHeight = outHeight;
        fittedWidth = (outHeight * width / height) & even;
    }
    const bool full = frame.colorRange == 2;
    // With chroma split into planes, the source is described as planar 4:2:0, with the J variant
    // for full-range input. The BGR path reads the interleaved NV12 bytes as they are.
    const AVPixelFormat from =
        i420 ? (full ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P) : AV_PIX_FMT_NV12;
    SwsContext* context = sws_getContext(
        static_cast<int>(width), static_cast<int>(height), from, static_cast<int>(fittedWidth),
        static_cast<int>(fittedHeight), i420 ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_BGR24, SWS_BILINEAR,
        nullptr, nullptr, nullptr);
    // Colorspace code 1 selects the BT.709 coefficients and every other code selects swscale's
    // default, which is why code 2 gives the BT.601 results in the colour cases.
    const int colorspace = frame.colorspace == 1 ? SWS_CS_ITU709 : SWS_CS_DEFAULT;
    const int* table = sws_getCoefficients(colorspace);
    // The source is full range only for colorRange 2, and the destination is limited range for
    // I420 and full range for BGR. Brightness 0, with contrast and saturation at 1 << 16 (1.0 in
    // swscale's 16.16 fixed point), leaves the colours otherwise untouched.
    sws_setColorspaceDetails(context, table, full ? 1 : 0, table, i420 ? 0 : 1, 0, 1 << 16,
                             1 << 16);
    const std::size_t luma = width * height;
    std::vector<std::uint8_t> cb(luma / 4);
    std::vector<std::uint8_t> cr(luma / 4);
    // Splits the interleaved chroma into separate Cb and Cr planes of luma / 4 samples each, for
    // the planar input.
    for (std::size_t i = 0; i < luma / 4; ++i) {
        cb[i] = frame.nv12[luma + 2 * i];
        cr[i] = frame.nv12[luma + 2 * i + 1];
    }
    // By default the second plane is the interleaved chroma right after the luma, with a stride of
    // width bytes because each row holds width / 2 pairs.
    const std::uint8_t* planes[4] = {frame.nv12.data(), frame.nv12.data() + luma, nullptr, nullptr};
    int strides[4] = {static_cast<int>(width), static_cast<int>(width), 0, 0};
    if (i420) {
        planes[1] = cb.data();
        planes[2] = cr.data();
        strides[1] = strides[2] = static_cast<int>(width / 2);
    }
    // Every destination row gets 16384 bytes, more than the 12288 of a 4096-pixel BGR row. Each
    // plane also gets one row more than the fitted height.
    const int roomy = 4 * 4096;
    std::vector<std::uint8_t> scaled(std::size_t{roomy} * (fittedHeight + 1) * 3);
    std::uint8_t* destination[4] = {scaled.data(), scaled.data() + roomy * (fittedHeight + 1),
                                    scaled.data() + 2 * roomy * (fittedHeight + 1), nullptr};
    const int destinationStrides[4] = {roomy, roomy, roomy, 0};
    // The whole frame is converted as one slice starting at row 0.
    sws_scale(context, planes, strides, 0, static_cast<int>(height), destination,
              destinationStrides);
    sws_freeContext(context);

    // Centring offsets, rounded down to even for I420; the picture keeps its fitted size and is
    // not stretched to fill the output.
    const std::size_t top = ((outHeight - fittedHeight) / 2) & even;
    const std::size_t left = ((outWidth - fittedWidth) / 2) & even;
    std::vector<std::uint8_t> out;
    // Appends one output plane of planeWidth x planeHeight pixels filled with the bar value. It
    // then copies rows rows of rowBytes each from the scaled picture, read at stride 16384, to
    // column x0 and row y0 of that plane. Planes land in call order, so luma, Cb and Cr follow
    // each other as I420 lays them out.
    const auto place = [&](const std::uint8_t* picture, std::size_t planeWidth,
                           std::size_t planeHeight, std::size_t x0, std::size_t y0,
                           std::size_t rowBytes, std::size_t rows, std::size_t pixel,
                           std::uint8_t bar) {
        const std::size_t start = out.size();
        out.resize(start + planeWidth * planeHeight * pixel, bar);
        for (std::size_t row = 0; row < rows; ++row) {
            std::copy_n(picture + row * roomy, rowBytes,
                        out.begin() + static_cast<std::ptrdiff_t>(
                                          start + ((y0 + row) * planeWidth + x0) * pixel));
        }
    };
    if (!i420) {
        // BGR is a single plane whose bars are 0 in every channel.
        place(destination[0], outWidth, outHeight, left, top, fittedWidth * 3, fittedHeight, 3, 0);
        return out;
    }
    // I420 bars are limited-range black: luma 16 and neutral chroma 128. The chroma planes are
    // half size each way with halved offsets, which is exact because the sizes and offsets were
    // made even.
    place(destination[0], outWidth, outHeight, left, top, fittedWidth, fittedHeight, 1, 16);
    for (int plane = 1; plane <= 2; ++plane) {
        place(destination[plane], outWidth / 2, outHeight / 2, left / 2, top / 2, fittedWidth / 2,
              fittedHeight / 2, 1, 128);
    }
    return out;
}

// Fills a frame with random bytes from the shared generator, so consecutive calls draw different
// pictures.
Frame RandomFrame(std::uint32_t width, std::uint32_t height, std::int32_t colorspace,
                  std::int32_t colorRange, std::mt19937& random) {
    Frame frame;
    frame.width = width;
    frame.height = height;
    frame.colorspace = colorspace;
    frame.colorRange = colorRange;
    frame.nv12.resize(std::size_t{width} * height * 3 / 2);
    for (auto& byte : frame.nv12) {
        byte = static_cast<std::uint8_t>(random());
    }
    return frame;
}

// A scaled check: frame size, requested size, and the frame's colorspace and range codes.
struct ScaledCase {
    std::uint32_t frameWidth, frameHeight, outWidth, outHeight;
    std::int32_t colorspace, colorRange;
};

// Same size, larger, smaller, portrait into landscape and back, each range: the bars, the
// placement and every sample of the picture, random samples so that nothing lines up by luck.
constexpr ScaledCase kScaledCases[] = {
    {64, 36, 64, 36, 1, 1},       {64, 36, 64, 36, 6, 2}, {64, 36, 128, 72, 1, 1},
    {96, 54, 64, 64, 6, 2},       {36, 64, 64, 64, 1, 1}, {64, 36, 64, 64, 2, 0},
    {320, 180, 64, 36, 1, 1},     {64, 36, 80, 60, 1, 2}, {128, 72, 128, 72, 6, 0},
    {1280, 720, 1280, 720, 1, 1},
};

// Requires byte-for-byte equality with Reference for both outputs. The converter must therefore
// match swscale's bilinear result together with the same fitting, centring and range settings. The
// fixed seed 11 makes any failing picture reproducible.
TEST(ColorConverterTest, PicturesAreSwscalesConversionBetweenBars) {
    std::mt19937 random(11);
    ColorConverter converter = LoadColorConverter(SwscalePath());
    std::vector<std::uint8_t> out(7, 99);  // stale content must not survive
    for (const ScaledCase& c : kScaledCases) {
        const Frame frame =
            RandomFrame(c.frameWidth, c.frameHeight, c.colorspace, c.colorRange, random);
        for (const bool i420 : {false, true}) {
            // BGR also takes odd sizes.
            for (const std::uint32_t less : {0u, i420 ? 0u : 1u}) {
                // BGR is tried at the listed size and at one less on each side, e.g. 64 x 36 into
                // 63 x 35. I420 runs its even size twice, the second time into a vector already
                // holding the first answer.
                const std::uint32_t outWidth = c.outWidth - less;
                const std::uint32_t outHeight = c.outHeight - less;
                SCOPED_TRACE(testing::Message() << c.frameWidth << "x" << c.frameHeight << " range "
                                                << c.colorRange << " into " << outWidth << "x"
                                                << outHeight << (i420 ? " I420" : " BGR"));
                if (i420) {
                    ConvertToI420(converter, frame, outWidth, outHeight, out);
                } else {
                    ConvertToBgr24(converter, frame, outWidth, outHeight, out);
                }
                EXPECT_TRUE(out == Reference(frame, outWidth, outHeight, i420));
            }
        }
    }
}

// Each case fails one check: odd width 63, zero width, width 4098, a buffer with only the luma
// bytes, zero output width, and output height 4097. The 4096 x 2 case passes the size checks, but
// its fitted height into 1 x 1 would be 2 * 1 / 4096 = 0 rows, so it is refused for its shape.
TEST(ColorConverterTest, RefusesInvalidDimensions) {
    ColorConverter converter = LoadColorConverter(SwscalePath());
    struct Case {
        std::uint32_t width, height;
        std::size_t bytes;
        std::uint32_t outWidth, outHeight;
        const char* failure;
    };
    constexpr Case kCases[] = {
        {63, 36, 63 * 36 * 3 / 2, 64, 36, "Invalid camera frame dimensions"},
        {0, 36, 0, 64, 36, "Invalid camera frame dimensions"},
        {4098, 2, 4098 * 3, 64, 36, "Invalid camera frame dimensions"},
        {64, 36, 64 * 36, 64, 36, "Invalid camera frame dimensions"},
        {64, 36, 64 * 36 * 3 / 2, 0, 36, "Invalid camera frame dimensions"},
        {64, 36, 64 * 36 * 3 / 2, 64, 4097, "Invalid camera frame dimensions"},
        {4096, 2, 4096 * 3, 1, 1, "Invalid camera aspect ratio"},
    };
    std::vector<std::uint8_t> out;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.failure);
        Frame frame;
        frame.width = c.width;
        frame.height = c.height;
        // The byte count is set apart from the stated size, so a buffer whose length disagrees
        // with width and height can be tried.
        frame.nv12.assign(c.bytes, 16);
        EXPECT_EQ(
            FailureOf([&] { ConvertToBgr24(converter, frame, c.outWidth, c.outHeight, out); }),
            c.failure);
    }
}

// Covers odd output width 641, odd output height 1, output width 4098, and a 4096 x 2 frame whose
// fitted height in 2 x 2 rounds to zero. After these, an even 64 x 36 frame with its last NV12
// byte removed must also be refused.
TEST(ColorConverterTest, I420NeedsEvenSidesOnBothEnds) {
    ColorConverter converter = LoadColorConverter(SwscalePath());
    struct Case {
        std::uint32_t width, height, outWidth, outHeight;
        const char* failure;
    };
    constexpr Case kCases[] = {
        {64, 36, 641, 480, "Invalid camera frame dimensions"},
        {64, 36, 640, 1, "Invalid camera frame dimensions"},
        {62, 36, 4098, 480, "Invalid camera frame dimensions"},
        {4096, 2, 2, 2, "Invalid camera aspect ratio"},
    };
    std::vector<std::uint8_t> out;
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.outWidth << "x" << c.outHeight);
        const Frame frame = UniformFrame(c.width, c.height, 16, 128, 128);
        EXPECT_EQ(FailureOf([&] { ConvertToI420(converter, frame, c.outWidth, c.outHeight, out); }),
                  c.failure);
    }
    Frame shortFrame = UniformFrame(64, 36, 16, 128, 128);
    shortFrame.nv12.pop_back();
    EXPECT_EQ(FailureOf([&] { ConvertToI420(converter, shortFrame, 640, 480, out); }),
              "Invalid camera frame dimensions");
}

TEST(ColorConverterTest, LoadingFailures) {
    // The bare name would load through the system search path, so its refusal shows that the
    // path was checked before any attempt.
    const std::string bareName = SwscalePath().filename().string();
    EXPECT_EQ(FailureOf([&] { LoadColorConverter(bareName); }), "swscale path must be absolute");
    EXPECT_THROW(LoadColorConverter(bareName), std::invalid_argument);

    // A path inside a fresh empty directory names no existing file, which gives the unavailable
    // failure rather than the absolute-path one.
    test::TempDir dir;
    EXPECT_EQ(FailureOf([&] { LoadColorConverter(dir.path() / "libswscale.so.6"); }),
              "Camera color converter unavailable");
    // Built beside the test program.
    EXPECT_EQ(FailureOf([&] {
                  // A library built beside the test that does not provide the full set of entry
                  // points the converter needs: it loads, yet the converter is refused.
                  LoadColorConverter(platform::ExecutableDirectory() / ORU_NOT_SWSCALE_LIBRARY);
              }),
              "Camera color converter API incomplete");
}

// Converts once, moves the converter, then converts through the new one into a smaller 8 x 8 size.
// Luma 235 at limited range is white, so a first byte near 255 shows the moved-to converter still
// works.
TEST(ColorConverterTest, SurvivesAMove) {
    ColorConverter first = LoadColorConverter(SwscalePath());
    std::vector<std::uint8_t> out;
    ConvertToBgr24(first, UniformFrame(16, 16, 16, 128, 128), 16, 16, out);
    ColorConverter second = std::move(first);
    ConvertToBgr24(second, UniformFrame(16, 16, 235, 128, 128), 8, 8, out);
    EXPECT_EQ(out.size(), 8u * 8 * 3);
    EXPECT_NEAR(out[0], 255, 1);
}

}  // namespace
}  // namespace oru::camera

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "camera/ColorConverter.h"
#include "tests/support/TestEnvironment.h"

namespace oru::camera {
namespace {

using test::FailureOf;

Frame UniformFrame(std::uint32_t width, std::uint32_t height, std::uint8_t y, std::uint8_t cb,
                   std::uint8_t cr, std::int32_t colorspace = 2, std::int32_t colorRange = 1) {
    Frame frame;
    frame.width = width;
    frame.height = height;
    frame.colorspace = colorspace;
    frame.colorRange = colorRange;
    frame.nv12.assign(width * height * 3 / 2, y);
    for (std::size_t i = width * height; i < frame.nv12.size(); i += 2) {
        frame.nv12[i] = cb;
        frame.nv12[i + 1] = cr;
    }
    return frame;
}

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

TEST(ColorConverterTest, ColourMatrixFollowsTheFrame) {
    ColorConverter converter = LoadColorConverter(SystemSwscalePath());
    std::vector<std::uint8_t> out;
    for (const ColourCase& c : kColourCases) {
        SCOPED_TRACE(c.name);
        const Frame frame = UniformFrame(32, 16, c.y, c.cb, c.cr, c.colorspace, c.colorRange);
        ConvertToBgr24(converter, frame, 32, 16, out);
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

struct LetterboxCase {
    std::uint32_t frameWidth, frameHeight, outWidth, outHeight;
    std::uint32_t left, top, width, height;  // where the picture lands
};

constexpr LetterboxCase kLetterboxCases[] = {
    {64, 36, 64, 64, 0, 14, 64, 36},    // bars above and below
    {36, 64, 64, 64, 14, 0, 36, 64},    // bars left and right
    {64, 36, 128, 72, 0, 0, 128, 72},   // same shape, scaled up
    {1280, 720, 80, 60, 0, 7, 80, 45},  // odd fitted height
};

TEST(ColorConverterTest, BarsAroundTheFittedPictureAreBlack) {
    // (180 - 16) * 255 / 219; filtering at the picture's edges strays a little from it.
    constexpr int kGrey = 191;
    ColorConverter converter = LoadColorConverter(SystemSwscalePath());
    std::vector<std::uint8_t> out(5, 99);  // stale content must not survive
    for (const LetterboxCase& c : kLetterboxCases) {
        SCOPED_TRACE(testing::Message() << c.frameWidth << "x" << c.frameHeight << " into "
                                        << c.outWidth << "x" << c.outHeight);
        // Luma 180 with neutral chroma: a light grey, far from black in every channel.
        const Frame frame = UniformFrame(c.frameWidth, c.frameHeight, 180, 128, 128);
        ConvertToBgr24(converter, frame, c.outWidth, c.outHeight, out);
        ASSERT_EQ(out.size(), c.outWidth * c.outHeight * 3);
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

TEST(ColorConverterTest, RefusesInvalidDimensions) {
    ColorConverter converter = LoadColorConverter(SystemSwscalePath());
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
        frame.nv12.assign(c.bytes, 16);
        EXPECT_EQ(
            FailureOf([&] { ConvertToBgr24(converter, frame, c.outWidth, c.outHeight, out); }),
            c.failure);
    }
}

TEST(ColorConverterTest, I420NeedsEvenSidesOnBothEnds) {
    ColorConverter converter = LoadColorConverter(SystemSwscalePath());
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
    const std::string bareName = SystemSwscalePath().filename().string();
    EXPECT_EQ(FailureOf([&] { LoadColorConverter(bareName); }), "swscale path must be absolute");
    EXPECT_THROW(LoadColorConverter(bareName), std::invalid_argument);

    test::TempDir dir;
    EXPECT_EQ(FailureOf([&] { LoadColorConverter(dir.path() / "libswscale.so.6"); }),
              "Camera color converter unavailable");
    EXPECT_EQ(FailureOf([&] { LoadColorConverter(ORU_NOT_SWSCALE_LIBRARY); }),
              "Camera color converter API incomplete");
}

TEST(ColorConverterTest, SurvivesAMove) {
    ColorConverter first = LoadColorConverter(SystemSwscalePath());
    std::vector<std::uint8_t> out;
    ConvertToBgr24(first, UniformFrame(16, 16, 16, 128, 128), 16, 16, out);
    ColorConverter second = std::move(first);
    ConvertToBgr24(second, UniformFrame(16, 16, 235, 128, 128), 8, 8, out);
    EXPECT_EQ(out.size(), 8u * 8 * 3);
    EXPECT_NEAR(out[0], 255, 1);
}

}  // namespace
}  // namespace oru::camera

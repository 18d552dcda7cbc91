/*
 * Tests the NV12 helpers RotateNv12, PackNv12, FitNv12, Nv12ToI420 and BlackNv12 against rules
 * written out sample by sample. MakeLabelled gives samples values tied to their position, and
 * Rotated maps a position through a clockwise turn, so rotations can be checked sample by sample.
 * PaddedPicture models decoder planes with padded rows for PackNv12. Refusals are checked through
 * FailureOf's messages or the std::invalid_argument type, and several tests check that a refused
 * call leaves its outputs as they were.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include "camera/Nv12.h"
#include "tests/support/TestEnvironment.h"

namespace oru::camera {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::FailureOf;

// A picture whose every luma sample and chroma pair carries its own position, so that a
// sample moved to the wrong place is seen.
struct Labelled {
    std::uint32_t width;
    std::uint32_t height;
    Bytes nv12;

    // The accessors read the packed layout: luma rows of width bytes, then chroma rows of width
    // bytes holding width / 2 (Cb, Cr) pairs. Cb at chroma row r and pair column c is at width *
    // height + r * width + 2c.
    std::uint8_t Luma(std::uint32_t row, std::uint32_t column) const {
        return nv12[row * width + column];
    }
    std::uint8_t Cb(std::uint32_t row, std::uint32_t column) const {
        return nv12[width * height + row * width + column * 2];
    }
    std::uint8_t Cr(std::uint32_t row, std::uint32_t column) const {
        return nv12[width * height + row * width + column * 2 + 1];
    }
};

// Luma sample i holds i and chroma pair i holds (100 + i, 200 + i), each truncated to a byte, so
// small pictures label every sample. A 4 x 2 picture gets luma 0..7 and the pairs (100, 200) and
// (101, 201).
Labelled MakeLabelled(std::uint32_t width, std::uint32_t height) {
    Labelled picture{width, height, Bytes(width * height * 3 / 2)};
    for (std::uint32_t i = 0; i < width * height; ++i) {
        picture.nv12[i] = static_cast<std::uint8_t>(i);
    }
    for (std::uint32_t i = 0; i < width * height / 4; ++i) {
        picture.nv12[width * height + i * 2] = static_cast<std::uint8_t>(100 + i);
        picture.nv12[width * height + i * 2 + 1] = static_cast<std::uint8_t>(200 + i);
    }
    return picture;
}

TEST(RotateNv12Test, SmallPictureAtNinetyDegrees) {
    // 4 x 2 luma 0..7 and two chroma pairs (100, 200), (101, 201).
    Labelled picture = MakeLabelled(4, 2);
    RotateNv12(picture.nv12, picture.width, picture.height, 90);
    EXPECT_EQ(picture.width, 2u);
    EXPECT_EQ(picture.height, 4u);
    // Turned clockwise, the bottom row becomes the left column, so output row 0 is (4, 0). The
    // single chroma row of two pairs becomes a column of one pair per row.
    const Bytes expected = {4, 0, 5, 1, 6, 2, 7, 3, 100, 200, 101, 201};
    EXPECT_EQ(picture.nv12, expected);
}

// Where the sample at (row, column) of a width x height plane lands, clockwise.
struct Position {
    std::uint32_t row;
    std::uint32_t column;
};

// At 90 degrees a column becomes a row and rows count back from the right, so in a 4 x 2 plane (0,
// 3) lands at (3, 1). 180 mirrors both ways, and 270 is the opposite quarter turn. Any other angle
// leaves the position as it is, which covers 0.
Position Rotated(int degrees, std::uint32_t row, std::uint32_t column, std::uint32_t width,
                 std::uint32_t height) {
    switch (degrees) {
        case 90:
            return {column, height - 1 - row};
        case 180:
            return {height - 1 - row, width - 1 - column};
        case 270:
            return {width - 1 - column, row};
        default:
            return {row, column};
    }
}

// Luma is read back through a plane of the turned width, and chroma through the half-size chroma
// plane. The Labelled accessors use the width and height that RotateNv12 updated, for every angle
// including 0.
TEST(RotateNv12Test, EverySampleLandsWhereItBelongs) {
    // 70 x 10 crosses the rotation's 32-sample tile edges in one direction only.
    for (const auto& [width, height] : {std::pair{12u, 8u}, std::pair{70u, 10u}}) {
        for (const int degrees : {0, 90, 180, 270}) {
            SCOPED_TRACE(testing::Message() << width << "x" << height << " at " << degrees);
            const Labelled before = MakeLabelled(width, height);
            Labelled after = before;
            RotateNv12(after.nv12, after.width, after.height, degrees);
            const bool swapped = degrees == 90 || degrees == 270;
            ASSERT_EQ(after.width, swapped ? height : width);
            ASSERT_EQ(after.height, swapped ? width : height);
            ASSERT_EQ(after.nv12.size(), before.nv12.size());
            for (std::uint32_t y = 0; y < height; ++y) {
                for (std::uint32_t x = 0; x < width; ++x) {
                    const Position to = Rotated(degrees, y, x, width, height);
                    ASSERT_EQ(after.Luma(to.row, to.column), before.Luma(y, x)) << y << "," << x;
                }
            }
            // Chroma positions turn within the width / 2 x height / 2 plane of pairs, 35 x 5 for
            // 70 x 10, and Cb and Cr of a pair must move together.
            for (std::uint32_t y = 0; y < height / 2; ++y) {
                for (std::uint32_t x = 0; x < width / 2; ++x) {
                    const Position to = Rotated(degrees, y, x, width / 2, height / 2);
                    ASSERT_EQ(after.Cb(to.row, to.column), before.Cb(y, x)) << y << "," << x;
                    ASSERT_EQ(after.Cr(to.row, to.column), before.Cr(y, x)) << y << "," << x;
                }
            }
        }
    }
}

// Pictures that fill the rotation's 16 x 16 luma and 8 x 8 chroma blocks, with strips left
// over at the right and bottom edges; random bytes, so no misplaced sample looks right.
TEST(RotateNv12Test, BlocksAndEdgeStripsMatchTheSampleBySampleTurn) {
    std::mt19937 random(19);
    // 48 x 34 leaves a 2-row luma strip and a 1-row chroma strip at the bottom. 66 x 40 leaves a
    // 2-column, 8-row luma strip and a 1-pair, 4-row chroma strip. 32 x 16 and 1280 x 720 divide
    // into whole blocks.
    for (const auto& [width, height] :
         {std::pair{48u, 34u}, std::pair{66u, 40u}, std::pair{32u, 16u}, std::pair{1280u, 720u}}) {
        Bytes before(width * height * 3 / 2);
        for (auto& byte : before) {
            byte = static_cast<std::uint8_t>(random());
        }
        for (const int degrees : {90, 180, 270}) {
            SCOPED_TRACE(testing::Message() << width << "x" << height << " at " << degrees);
            // Only 180 keeps the width. outWidth is the row length of the turned luma plane, and
            // in bytes also of the turned chroma plane.
            const bool swapped = degrees != 180;
            const std::uint32_t outWidth = swapped ? height : width;
            Bytes expected(before.size());
            for (std::uint32_t y = 0; y < height; ++y) {
                for (std::uint32_t x = 0; x < width; ++x) {
                    const Position to = Rotated(degrees, y, x, width, height);
                    expected[to.row * outWidth + to.column] = before[y * width + x];
                }
            }
            const std::size_t luma = std::size_t{width} * height;
            for (std::uint32_t y = 0; y < height / 2; ++y) {
                for (std::uint32_t x = 0; x < width / 2; ++x) {
                    const Position to = Rotated(degrees, y, x, width / 2, height / 2);
                    // Chroma rows in the target are outWidth bytes long because a turned chroma
                    // row holds outWidth / 2 pairs.
                    const std::size_t at = luma + to.row * outWidth + to.column * 2;
                    expected[at] = before[luma + y * width + x * 2];
                    expected[at + 1] = before[luma + y * width + x * 2 + 1];
                }
            }
            Bytes after = before;
            std::uint32_t w = width;
            std::uint32_t h = height;
            RotateNv12(after, w, h, degrees);
            EXPECT_EQ(after, expected);
        }
    }
}

TEST(RotateNv12Test, HdPictureBecomesPortrait) {
    Labelled picture = MakeLabelled(1280, 720);
    const Labelled original = picture;
    RotateNv12(picture.nv12, picture.width, picture.height, 90);
    EXPECT_EQ(picture.width, 720u);
    EXPECT_EQ(picture.height, 1280u);
    // The bottom-left source sample becomes the top-left one.
    EXPECT_EQ(picture.Luma(0, 0), original.Luma(719, 0));
    // Chroma follows the same turn in the 640 x 360 plane of pairs, so pair (359, 0) becomes pair
    // (0, 0).
    EXPECT_EQ(picture.Cb(0, 0), original.Cb(359, 0));
    // Three more quarter turns give the original back.
    for (int i = 0; i < 3; ++i) {
        RotateNv12(picture.nv12, picture.width, picture.height, 90);
    }
    EXPECT_EQ(picture.width, 1280u);
    EXPECT_EQ(picture.height, 720u);
    EXPECT_EQ(picture.nv12, original.nv12);
}

// Angles other than the four quarter turns are refused, -90 and 360 included, and the width is
// left as it was.
TEST(RotateNv12Test, RefusesOtherAngles) {
    for (const int degrees : {45, -90, 360}) {
        Labelled picture = MakeLabelled(4, 2);
        EXPECT_EQ(
            FailureOf([&] { RotateNv12(picture.nv12, picture.width, picture.height, degrees); }),
            "Invalid camera rotation");
        EXPECT_EQ(picture.width, 4u);
    }
    // Ten bytes fall short of the twelve a 4 x 2 NV12 picture needs.
    Bytes tooShort(10);
    std::uint32_t width = 4;
    std::uint32_t height = 2;
    EXPECT_THROW(RotateNv12(tooShort, width, height, 90), std::invalid_argument);
}

// A decoder's picture: planes with padded rows, as NV12 (luma and pairs) or planar (luma, Cb,
// Cr), random samples and random padding.
struct PaddedPicture {
    std::uint32_t width;
    std::uint32_t height;
    bool planar;
    Bytes luma;
    Bytes chroma;  // the pairs, or Cb
    Bytes cr;
    // Row strides in bytes: width plus padding for luma. For chroma the stride is width bytes of
    // pairs, or width / 2 samples per plane, plus the same padding.
    std::ptrdiff_t lumaStride;
    std::ptrdiff_t chromaStride;

    // Only the planar layout fills cr; the interleaved layout leaves it default, so the pairs come
    // from the chroma plane alone.
    Yuv420Planes Planes() const {
        Yuv420Planes planes{{luma.data(), lumaStride}, {chroma.data(), chromaStride}, {}};
        if (planar) {
            planes.cr = {cr.data(), chromaStride};
        }
        return planes;
    }

    // The same picture packed sample by sample.
    Bytes Packed() const {
        // Copies only the first width bytes of each padded luma row. It then writes one (Cb, Cr)
        // pair per chroma sample, taken from the two planes or from adjacent bytes of the pair
        // plane.
        Bytes nv12;
        for (std::uint32_t y = 0; y < height; ++y) {
            nv12.insert(nv12.end(), luma.begin() + y * lumaStride,
                        luma.begin() + y * lumaStride + width);
        }
        for (std::uint32_t y = 0; y < height / 2; ++y) {
            for (std::uint32_t x = 0; x < width / 2; ++x) {
                if (planar) {
                    nv12.push_back(chroma[y * chromaStride + x]);
                    nv12.push_back(cr[y * chromaStride + x]);
                } else {
                    nv12.push_back(chroma[y * chromaStride + 2 * x]);
                    nv12.push_back(chroma[y * chromaStride + 2 * x + 1]);
                }
            }
        }
        return nv12;
    }
};

PaddedPicture MakePadded(std::uint32_t width, std::uint32_t height, bool planar,
                         std::ptrdiff_t padding, std::mt19937& random) {
    PaddedPicture picture{width, height, planar, {}, {}, {}, width + padding, 0};
    picture.chromaStride = (planar ? width / 2 : width) + padding;
    // The random fill covers the padding too, so padding read by mistake shows up as wrong bytes.
    const auto fill = [&](Bytes& plane, std::size_t bytes) {
        plane.resize(bytes);
        for (auto& byte : plane) {
            byte = static_cast<std::uint8_t>(random());
        }
    };
    // Planar 48 x 34 with padding 32 has a luma stride of 80 and a chroma stride of 56, giving
    // planes of 2720 and 952 bytes.
    fill(picture.luma, picture.lumaStride * height);
    fill(picture.chroma, picture.chromaStride * height / 2);
    if (planar) {
        fill(picture.cr, picture.chromaStride * height / 2);
    }
    return picture;
}

// Packing straight from the decoder's planes gives the bytes of packing them row by row and
// then turning the packed picture, for both layouts, padded or not, at every angle, with
// sizes that leave edge strips and rows shorter and longer than a vector.
TEST(PackNv12Test, MatchesPackingThenTurning) {
    std::mt19937 random(23);
    for (const auto& [width, height] :
         {std::pair{48u, 34u}, std::pair{66u, 40u}, std::pair{2u, 2u}, std::pair{320u, 180u}}) {
        for (const bool planar : {false, true}) {
            for (const std::ptrdiff_t padding : {0, 32}) {
                const PaddedPicture picture = MakePadded(width, height, planar, padding, random);
                for (const int degrees : {0, 90, 180, 270}) {
                    SCOPED_TRACE(testing::Message()
                                 << width << "x" << height << " planar " << planar << " padding "
                                 << padding << " at " << degrees);
                    // The expected bytes come from helpers already checked: Packed removes padding
                    // and interleaves, then RotateNv12 turns the result. PackNv12 must give the
                    // same bytes and the same turned width and height in one step.
                    Bytes expected = picture.Packed();
                    std::uint32_t expectedWidth = width;
                    std::uint32_t expectedHeight = height;
                    RotateNv12(expected, expectedWidth, expectedHeight, degrees);
                    // Stale bytes in the target, as in a reused buffer.
                    Bytes packed(expected.size(), 0xA5);
                    std::uint32_t w = width;
                    std::uint32_t h = height;
                    PackNv12(picture.Planes(), w, h, degrees, packed);
                    EXPECT_EQ(w, expectedWidth);
                    EXPECT_EQ(h, expectedHeight);
                    EXPECT_EQ(packed, expected);
                }
            }
        }
    }
}

// Checks three refusals: angle 45, a target one byte short of the 48 bytes an 8 x 4 picture needs,
// and odd width 7. The width and height passed by reference stay as they were after each one.
TEST(PackNv12Test, RefusesBadAnglesAndTargets) {
    std::mt19937 random(5);
    const PaddedPicture picture = MakePadded(8, 4, true, 0, random);
    std::uint32_t width = 8;
    std::uint32_t height = 4;
    Bytes target(8 * 4 * 3 / 2);
    EXPECT_EQ(FailureOf([&] { PackNv12(picture.Planes(), width, height, 45, target); }),
              "Invalid camera rotation");
    Bytes tooShort(target.size() - 1);
    EXPECT_EQ(FailureOf([&] { PackNv12(picture.Planes(), width, height, 90, tooShort); }),
              "Invalid NV12 packing input");
    std::uint32_t odd = 7;
    EXPECT_EQ(FailureOf([&] { PackNv12(picture.Planes(), odd, height, 0, target); }),
              "Invalid NV12 packing input");
    EXPECT_EQ(width, 8u);
    EXPECT_EQ(height, 4u);
}

// NV12 bytes of one colour: luma everywhere, then the (cb, cr) pair repeated through the chroma
// plane.
Bytes Uniform(std::uint32_t width, std::uint32_t height, std::uint8_t luma, std::uint8_t cb,
              std::uint8_t cr) {
    Bytes picture(width * height * 3 / 2, luma);
    for (std::size_t i = width * height; i < picture.size(); i += 2) {
        picture[i] = cb;
        picture[i + 1] = cr;
    }
    return picture;
}

// Every target sample against the nearest-neighbour rule taken sample by sample, for
// enlarging (rows repeat), shrinking and both orientations; random bytes in the source.
TEST(FitNv12Test, EverySampleFollowsTheNearestNeighbourRule) {
    std::mt19937 random(7);
    const struct {
        std::uint32_t sw, sh, tw, th;
    } cases[] = {{1280, 720, 1920, 1080},
                 {1920, 1080, 640, 480},
                 {640, 480, 1280, 720},
                 {720, 1280, 1280, 720},
                 {64, 48, 66, 50}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " into " << c.tw << "x" << c.th);
        Bytes source(std::size_t{c.sw} * c.sh * 3 / 2);
        for (auto& byte : source) {
            byte = static_cast<std::uint8_t>(random());
        }
        // 720 x 1280 into 1280 x 720 first tries a height of 1280 * 1280 / 720 = 2275, which is
        // too tall. It therefore takes 720 rows and 720 * 720 / 1280 = 405 columns, made even as
        // 404, at left (1280 - 404) / 2 = 438.
        std::uint64_t fw = c.tw;
        std::uint64_t fh = (std::uint64_t{c.tw} * c.sh / c.sw) & ~std::uint64_t{1};
        if (fh > c.th) {
            fh = c.th;
            fw = (std::uint64_t{c.th} * c.sw / c.sh) & ~std::uint64_t{1};
        }
        // Offsets are rounded down to even as well: 64 x 48 into 66 x 50 fits 48 rows, so (50 -
        // 48) / 2 = 1 becomes top 0 and both bar rows fall at the bottom.
        const std::uint64_t left = ((c.tw - fw) / 2) & ~std::uint64_t{1};
        const std::uint64_t top = ((c.th - fh) / 2) & ~std::uint64_t{1};
        Bytes expected = BlackNv12(c.tw, c.th);
        // Each fitted luma sample takes source row y * sh / fh and column x * sw / fw, truncated,
        // so enlarging repeats rows and columns.
        for (std::uint64_t y = 0; y < fh; ++y) {
            for (std::uint64_t x = 0; x < fw; ++x) {
                expected[(top + y) * c.tw + left + x] =
                    source[(y * c.sh / fh) * c.sw + x * c.sw / fw];
            }
        }
        const std::size_t targetLuma = std::size_t{c.tw} * c.th;
        const std::size_t sourceLuma = std::size_t{c.sw} * c.sh;
        // Chroma rows use the same row rule within the half-height plane. Each target pair at even
        // byte x takes the source pair starting at x * sw / fw rounded down to even, which keeps
        // Cb and Cr together. The target chroma row top / 2 + y is exact because top is even.
        for (std::uint64_t y = 0; y < fh / 2; ++y) {
            for (std::uint64_t x = 0; x < fw; x += 2) {
                const std::uint64_t pair = (x * c.sw / fw) & ~std::uint64_t{1};
                const std::size_t to = targetLuma + (top / 2 + y) * c.tw + left + x;
                const std::size_t from = sourceLuma + (y * c.sh / fh) * c.sw + pair;
                expected[to] = source[from];
                expected[to + 1] = source[from + 1];
            }
        }
        EXPECT_EQ(FitNv12(source, c.sw, c.sh, c.tw, c.th), expected);
        // A kept answer of the same size is overwritten whole, bars included.
        Bytes kept(expected.size(), 0x55);
        FitNv12(source, c.sw, c.sh, c.tw, c.th, kept);
        EXPECT_EQ(kept, expected);
    }
    // Refused input leaves a kept answer as it was.
    Bytes kept(6, 1);
    // Five bytes fall short of the six a 2 x 2 picture needs.
    EXPECT_THROW(FitNv12(Bytes(5), 2, 2, 2, 2, kept), std::invalid_argument);
    EXPECT_EQ(kept, Bytes(6, 1));
}

TEST(FitNv12Test, SameSizeIsACopy) {
    const Labelled picture = MakeLabelled(64, 32);
    EXPECT_EQ(FitNv12(picture.nv12, 64, 32, 64, 32), picture.nv12);
}

TEST(FitNv12Test, NearestNeighbourDoublesEverySample) {
    const Labelled picture = MakeLabelled(4, 2);
    // For chroma, x = 2 gives 2 * 4 / 8 = 1, rounded down to pair start 0, so the first two target
    // pairs repeat source pair 0 and the next two repeat pair 1. Target chroma row 1 reads source
    // row 1 * 2 / 4 = 0.
    const Bytes fitted = FitNv12(picture.nv12, 4, 2, 8, 4);
    const Bytes luma = {0, 0, 1, 1, 2, 2, 3, 3, 0, 0, 1, 1, 2, 2, 3, 3,
                        4, 4, 5, 5, 6, 6, 7, 7, 4, 4, 5, 5, 6, 6, 7, 7};
    const Bytes chroma = {100, 200, 100, 200, 101, 201, 101, 201,
                          100, 200, 100, 200, 101, 201, 101, 201};
    Bytes expectedAll = luma;
    expectedAll.insert(expectedAll.end(), chroma.begin(), chroma.end());
    EXPECT_EQ(fitted, expectedAll);
}

struct BarsCase {
    std::uint32_t sourceWidth, sourceHeight, targetWidth, targetHeight;
    std::uint32_t left, top, width, height;  // where the picture lands
};

// For 720 x 1280 into 1920 x 1080 the width is 1080 * 720 / 1280 = 607.5, truncated and made even
// as 606. 1280 x 720 into 640 x 480 fits 360 rows with top 60, and 640 x 480 into 1280 x 720 fits
// 960 columns with left 160.
constexpr BarsCase kBarsCases[] = {
    {1280, 720, 1920, 1080, 0, 0, 1920, 1080},  // same shape fills the target
    {720, 1280, 1280, 720, 438, 0, 404, 720},   // portrait into landscape, centred
    {1280, 720, 640, 480, 0, 60, 640, 360},     // bars above and below
    {640, 480, 1280, 720, 160, 0, 960, 720},
    {720, 1280, 1920, 1080, 656, 0, 606, 1080},  // left 657 rounded down to even
};

TEST(FitNv12Test, PlacesThePictureBetweenBlackBars) {
    for (const BarsCase& c : kBarsCases) {
        SCOPED_TRACE(testing::Message() << c.sourceWidth << "x" << c.sourceHeight << " into "
                                        << c.targetWidth << "x" << c.targetHeight);
        const Bytes fitted = FitNv12(Uniform(c.sourceWidth, c.sourceHeight, 200, 60, 70),
                                     c.sourceWidth, c.sourceHeight, c.targetWidth, c.targetHeight);
        ASSERT_EQ(fitted.size(), c.targetWidth * c.targetHeight * 3 / 2);
        const auto inside = [&](std::uint32_t row, std::uint32_t column) {
            return row >= c.top && row < c.top + c.height && column >= c.left &&
                   column < c.left + c.width;
        };
        for (std::uint32_t y = 0; y < c.targetHeight; ++y) {
            for (std::uint32_t x = 0; x < c.targetWidth; ++x) {
                ASSERT_EQ(fitted[y * c.targetWidth + x], inside(y, x) ? 200 : 16) << y << "," << x;
            }
        }
        const std::uint8_t* chroma = fitted.data() + c.targetWidth * c.targetHeight;
        for (std::uint32_t y = 0; y < c.targetHeight / 2; ++y) {
            for (std::uint32_t x = 0; x < c.targetWidth; x += 2) {
                // A chroma pair covers luma rows 2y and 2y + 1 and columns x and x + 1. Fitted
                // sizes and offsets are even, so luma position (2y, x) decides it: inside pairs
                // keep (60, 70) and bar pairs are neutral 128.
                const bool in = inside(y * 2, x);
                ASSERT_EQ(chroma[y * c.targetWidth + x], in ? 60 : 128) << y << "," << x;
                ASSERT_EQ(chroma[y * c.targetWidth + x + 1], in ? 70 : 128) << y << "," << x;
            }
        }
    }
}

// 64 x 36 into 96 x 54 has the same shape, so there are no bars. The last luma (53, 95) reads
// source (35, 63). The chroma pair at bytes 94 and 95 of chroma row 26 reads source pair column 94
// * 64 / 96 / 2 = 31 of chroma row 26 * 36 / 54 = 17.
TEST(FitNv12Test, CornersComeFromTheSourceCorners) {
    const Labelled picture = MakeLabelled(64, 36);
    const Bytes fitted = FitNv12(picture.nv12, 64, 36, 96, 54);
    EXPECT_EQ(fitted[0], picture.Luma(0, 0));
    EXPECT_EQ(fitted[53 * 96 + 95], picture.Luma(35, 63));
    const std::uint8_t* chroma = fitted.data() + 96 * 54;
    EXPECT_EQ(chroma[26 * 96 + 94], picture.Cb(17, 31));
    EXPECT_EQ(chroma[26 * 96 + 95], picture.Cr(17, 31));
}

TEST(FitNv12Test, RefusesInvalidSizes) {
    struct Case {
        std::uint32_t sourceWidth, sourceHeight, targetWidth, targetHeight;
        std::size_t bytes;
    };
    // Each case fails one check: odd target sides, odd source width, zero target width, target
    // width 4098, and a source one byte short. All give the same message.
    constexpr Case kCases[] = {
        {64, 36, 95, 54, 64 * 36 * 3 / 2},      // odd target width
        {64, 36, 96, 53, 64 * 36 * 3 / 2},      // odd target height
        {63, 36, 96, 54, 63 * 36 * 3 / 2},      // odd source width
        {64, 36, 0, 54, 64 * 36 * 3 / 2},       // empty target
        {64, 36, 4098, 54, 64 * 36 * 3 / 2},    // too wide
        {64, 36, 96, 54, 64 * 36 * 3 / 2 - 1},  // short source
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.sourceWidth << "x" << c.sourceHeight << " into "
                                        << c.targetWidth << "x" << c.targetHeight);
        const Bytes source(c.bytes, 0);
        EXPECT_EQ(FailureOf([&] {
                      FitNv12(source, c.sourceWidth, c.sourceHeight, c.targetWidth, c.targetHeight);
                  }),
                  "Invalid NV12 fit input");
    }
}

TEST(Nv12ToI420Test, SeparatesTheChromaPlanes) {
    const Labelled picture = MakeLabelled(4, 4);
    Bytes i420(3, 7);  // resized, not appended to
    // I420 keeps the 16 luma bytes, then all Cb as one plane, then all Cr, so the pairs (100, 200)
    // to (103, 203) become 100..103 followed by 200..203.
    Nv12ToI420(picture.nv12, 4, 4, i420);
    Bytes expected(picture.nv12.begin(), picture.nv12.begin() + 16);
    for (const std::uint8_t value : {100, 101, 102, 103, 200, 201, 202, 203}) {
        expected.push_back(value);
    }
    EXPECT_EQ(i420, expected);
    // Height 3 is refused as odd, and a 10-byte buffer is refused as shorter than the 24 bytes a 4
    // x 4 picture needs.
    EXPECT_EQ(FailureOf([&] { Nv12ToI420(picture.nv12, 4, 3, i420); }),
              "Invalid NV12 conversion input");
    EXPECT_EQ(FailureOf([&] { Nv12ToI420(Bytes(10), 4, 4, i420); }),
              "Invalid NV12 conversion input");
}

}  // namespace
}  // namespace oru::camera

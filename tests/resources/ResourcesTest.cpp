/*
 * Checks the resources that Find returns from the program. The host logo must be raw premultiplied
 * four-byte pixels equal to the committed file. The PNG pictures must decode at their sizes with a
 * see-through top-left corner, and the application icon must match the logo at twice the size. The
 * notices text must equal the copy beside the test app, and names must match byte for byte.
 * Committed files are found through ORU_SOURCE_DIR or, when it is unset, three directories above
 * this source file.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/Utf.h"
#include "desktop/ImageDecode.h"
#include "resources/Resources.h"
#include "tests/support/TestEnvironment.h"

namespace oru::resources {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kLogoSide = 128;
// 128 × 128 pixels × 4 bytes gives 65,536.
constexpr std::size_t kLogoBytes = 65'536;
constexpr std::size_t kBytesPerPixel = 4;
// Each pixel's fourth byte is its alpha, as the BGRA order puts it last.
constexpr std::size_t kAlpha = 3;
constexpr std::uint8_t kOpaque = 0xFF;

// Without the variable, the path of this file, three levels up from tests/resources, is taken as
// the source root.
fs::path SourceDirectory() {
    const char* source = std::getenv("ORU_SOURCE_DIR");
    return source != nullptr ? fs::path(source)
                             : fs::path(__FILE__).parent_path().parent_path().parent_path();
}

std::string AsText(std::span<const std::uint8_t> bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Pixels are row-major with no row padding, so pixel (x, y) starts at (y × side + x) × 4. For
// example, (1, 2) in a 128-wide image starts at (2 × 128 + 1) × 4 = 1028.
std::span<const std::uint8_t> Pixel(std::span<const std::uint8_t> image, std::size_t side,
                                    std::size_t x, std::size_t y) {
    return image.subspan((y * side + x) * kBytesPerPixel, kBytesPerPixel);
}

TEST(ResourcesTest, HostLogoIsRawPremultipliedBgraOfTheExactSize) {
    const std::optional<std::span<const std::uint8_t>> logo = Find("HOST_LOGO");
    ASSERT_TRUE(logo.has_value());
    ASSERT_EQ(logo->size(), kLogoBytes);
    // No colour channel can exceed its alpha once premultiplied.
    std::size_t straight = 0;
    for (std::size_t at = 0; at < logo->size(); at += kBytesPerPixel) {
        const auto pixel = logo->subspan(at, kBytesPerPixel);
        // Counts pixels whose largest colour byte exceeds alpha. With premultiplication this
        // cannot happen, which also forces every fully transparent pixel to be all zero.
        straight += std::max({pixel[0], pixel[1], pixel[2]}) > pixel[kAlpha] ? 1 : 0;
    }
    EXPECT_EQ(straight, 0u);
    // A rounded tile: see-through in the corner, solid in the middle.
    EXPECT_EQ(Pixel(*logo, kLogoSide, 0, 0)[kAlpha], 0);
    EXPECT_EQ(Pixel(*logo, kLogoSide, kLogoSide / 2, kLogoSide / 2)[kAlpha], kOpaque);

    const std::optional<std::string> committed =
        test::ReadFileText(SourceDirectory() / "resources" / "host-logo.bgra");
    ASSERT_TRUE(committed.has_value());
    EXPECT_TRUE(AsText(*logo) == *committed) << "embedded bytes differ from the file";
}

TEST(ResourcesTest, PicturesDecodeAtTheirSizesWithTransparentCorners) {
    const struct {
        const char* name;
        std::int32_t width;
        std::int32_t height;
    } cases[] = {
        {"101", 256, 256},        {"INTEL_ENCODER", 160, 48},    {"NVIDIA_ENCODER", 160, 48},
        {"AMD_ENCODER", 160, 48}, {"ANDROID_WORDMARK", 240, 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<std::span<const std::uint8_t>> png = Find(c.name);
        ASSERT_TRUE(png.has_value());
        const std::shared_ptr<const desktop::SceneImage> image = desktop::DecodePngImage(*png);
        EXPECT_EQ(image->width(), c.width);
        EXPECT_EQ(image->height(), c.height);
        // Index 3 of the whole buffer is the alpha of pixel (0, 0).
        EXPECT_EQ(image->pixels()[kAlpha], 0) << "the top-left corner must be see-through";
    }
}

// Both are drawn from one design; the icon premultiplied and halved must give the logo back, up
// to the difference between drawing at 256 and averaging down to 128.
TEST(ResourcesTest, ApplicationIconIsTheLogoAtTwiceTheSize) {
    constexpr double kMeanTolerance = 1.0;
    // Each logo pixel (x, y) is compared with the mean of the 2×2 icon block whose top-left is
    // (2x, 2y).
    constexpr std::array<std::pair<std::size_t, std::size_t>, 4> kQuad = {
        {{0, 0}, {1, 0}, {0, 1}, {1, 1}}};
    const std::optional<std::span<const std::uint8_t>> logo = Find("HOST_LOGO");
    const std::optional<std::span<const std::uint8_t>> png = Find("101");
    ASSERT_TRUE(logo.has_value() && logo->size() == kLogoBytes && png.has_value());
    const auto icon = desktop::DecodePngImage(*png);
    ASSERT_EQ(icon->width(), static_cast<std::int32_t>(2 * kLogoSide));
    double difference = 0;
    for (std::size_t y = 0; y < kLogoSide; ++y) {
        for (std::size_t x = 0; x < kLogoSide; ++x) {
            for (std::size_t channel = 0; channel < kBytesPerPixel; ++channel) {
                double sum = 0;
                for (const auto& [dx, dy] : kQuad) {
                    const auto pixel = Pixel(icon->pixels(), 2 * kLogoSide, 2 * x + dx, 2 * y + dy);
                    // Decoded icon colours are treated as straight alpha and premultiplied before
                    // averaging. For example, colour 200 with alpha 128 contributes 200 × 128 /
                    // 255 ≈ 100.4, while alpha is averaged as it is.
                    sum += channel == kAlpha ? pixel[kAlpha]
                                             : pixel[channel] * pixel[kAlpha] / double{kOpaque};
                }
                difference += std::abs(sum / static_cast<double>(kQuad.size()) -
                                       Pixel(*logo, kLogoSide, x, y)[channel]);
            }
        }
    }
    // The summed absolute difference over all 65,536 channel values must average under one unit
    // per channel.
    EXPECT_LT(difference / static_cast<double>(kLogoBytes), kMeanTolerance);
}

TEST(ResourcesTest, AcknowledgmentsAreTheNoticesFileBesideTheExecutable) {
    const std::optional<std::span<const std::uint8_t>> notices = Find("4582");
    ASSERT_TRUE(notices.has_value());
    const std::string text = AsText(*notices);
    EXPECT_FALSE(text.empty());
    EXPECT_TRUE(IsValidUtf8(text));
    const std::optional<std::string> beside =
        test::ReadFileText(fs::path(ORU_TEST_APP_DIR) / "THIRD-PARTY-NOTICES.txt");
    ASSERT_TRUE(beside.has_value()) << "the build must copy the notices into the app directory";
    EXPECT_TRUE(*beside == text) << "the copy beside the executable differs from the embedded one";
}

TEST(ResourcesTest, NamesMatchExactly) {
    ASSERT_TRUE(Find("HOST_LOGO").has_value());
    ASSERT_TRUE(Find("4582").has_value());
    // The list covers case changes, surrounding blanks, truncation, an extra character, the empty
    // name, a leading zero and a trailing NUL. The last is a string_view of length 5 that keeps
    // the \0 byte, so a lookup stopping at a terminator would wrongly match.
    constexpr std::string_view kNotNames[] = {
        "host_logo",  "Host_Logo", "HOST_LOGO ", " HOST_LOGO", "HOST_LOG",
        "HOST_LOGO_", "",          "04582",      "458",        std::string_view("4582\0", 5),
    };
    for (const std::string_view name : kNotNames) {
        SCOPED_TRACE(std::string(name));
        EXPECT_FALSE(Find(name).has_value());
    }
}

}  // namespace
}  // namespace oru::resources

// Rendering is compared with reference images made by the toolkit itself and looked at by a
// person before they were committed. To make new ones after a deliberate change of style:
//   ORU_UPDATE_REFERENCES=1 build/dev/tests/desktop/oru_desktop_tests --gtest_filter='SceneRender*'
// then look at every file in tests/desktop/references before committing it.
#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "desktop/SceneRenderer.h"
#include "tests/support/TestEnvironment.h"

namespace oru::desktop {
namespace {

namespace fs = std::filesystem;

// Logical size of the gallery's root surface, also passed to RenderToPng for every reference case,
// whatever the scale.
constexpr int kWidth = 480;
constexpr int kHeight = 320;
// A pixel differs when a channel is off by more than this; a few such pixels are allowed
// for anti-aliasing differences between library builds.
constexpr int kChannelTolerance = 48;
// At most this fraction of pixels may differ: for a 480 x 320 image, 0.004 allows about 614
// pixels.
constexpr double kDifferingShare = 0.004;
// Icon for the "Verified" button. Its stroke uses currentColor, so it takes whatever colour the
// renderer gives the icon.
constexpr const char* kCheckIcon =
    R"(<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2"><path d="M4 12l5 5L20 6"/></svg>)";

// ORU_SOURCE_DIR wins when set. Otherwise three parent_path steps up from
// tests/desktop/SceneRendererTest.cpp reach the source root, which works only if __FILE__ holds
// that directory path.
fs::path SourceDirectory() {
    const char* source = std::getenv("ORU_SOURCE_DIR");
    return source != nullptr ? fs::path(source)
                             : fs::path(__FILE__).parent_path().parent_path().parent_path();
}

// Text must come out the same on every machine that runs the tests: only the DejaVu fonts
// that the dependency script installs are visible to fontconfig here.
class SceneRenderTest : public ::testing::Test {
  protected:
    // Runs once before the suite's first test. The TempDir is static, so the config file and its
    // cache directory stay in place for every later render in the process.
    static void SetUpTestSuite() {
        static test::TempDir fontconfig;
        // The config lives in its own scratch directory, so no font setting on the machine can
        // reach the tests.
        const fs::path config = fontconfig.path() / "fonts.conf";
        // The product's families, and the generic one, all mean DejaVu Sans here.
        std::string aliases;
        // Each alias makes fontconfig prefer DejaVu Sans for the family, so text drawn in Outfit
        // or Manrope measures the same everywhere.
        for (const char* family : {"Outfit", "Manrope", "sans-serif"}) {
            aliases += std::string("  <alias><family>") + family +
                       "</family><prefer><family>DejaVu Sans</family></prefer></alias>\n";
        }
        // The config lists only the DejaVu directory and puts the cache in the scratch directory,
        // so the test run writes nothing into the user's font cache.
        test::WriteFileText(config,
                            "<?xml version=\"1.0\"?>\n<fontconfig>\n"
                            "  <dir>/usr/share/fonts/truetype/dejavu</dir>\n"
                            "  <cachedir>" +
                                (fontconfig.path() / "cache").string() + "</cachedir>\n" + aliases +
                                "</fontconfig>\n");
        ::setenv("FONTCONFIG_FILE", config.c_str(), 1);
    }
};

// One of every kind, in the states a window shows them in.
void BuildGallery(Scene& scene) {
    // The root spans the whole render. The content panel starts 44 DIP lower and fills the rest of
    // the height.
    const NodeId root =
        scene.AddNode(NodeKind::Surface, SceneRect{0, 0, kWidth, kHeight}, "Gallery");
    const NodeId content =
        scene.AddNode(NodeKind::Panel, SceneRect{0, 44, kWidth, kHeight - 44}, "", root);
    SceneStyle card;
    // Card style for the first panel: a 1-DIP border, 10-DIP corners, and fillColor set to 0.
    card.fillColor = 0;
    card.borderWidth = 1;
    card.cornerRadius = 10;
    const NodeId panel = scene.AddNode(NodeKind::Panel, SceneRect{16, 56, 216, 120}, "", content);
    scene.SetStyle(panel, card);
    scene.AddNode(NodeKind::Text, SceneRect{28, 64, 192, 40},
                  "Living room TV · ready to receive a stream", panel);
    const NodeId primary =
        scene.AddNode(NodeKind::Button, SceneRect{28, 124, 92, 36}, "Connect", panel);
    SceneStyle quiet;
    // Marks the secondary buttons, so the references show both button looks side by side.
    quiet.secondaryStyle = 1;
    const NodeId secondary =
        scene.AddNode(NodeKind::Button, SceneRect{128, 124, 92, 36}, "Cancel", panel);
    scene.SetStyle(secondary, quiet);
    // Focus on the primary button puts the focused look into the references.
    scene.SetFocus(primary);

    const NodeId disabled =
        scene.AddNode(NodeKind::Button, SceneRect{248, 56, 100, 36}, "Disabled", content);
    // A disabled button, so the references show that state too.
    scene.SetEnabled(disabled, false);
    const NodeId iconButton =
        scene.AddNode(NodeKind::Button, SceneRect{356, 56, 108, 36}, "Verified", content);
    // A button with both an icon and a label, drawn in the secondary style.
    scene.SetIcon(iconButton, kCheckIcon);
    scene.SetStyle(iconButton, quiet);

    const NodeId input =
        scene.AddNode(NodeKind::TextInput, SceneRect{248, 104, 216, 32}, "192.168.1.40", content);
    scene.SetSelection(input, 8, 12);
    const NodeId slider =
        scene.AddNode(NodeKind::Slider, SceneRect{248, 148, 216, 28}, "", content);
    // The range must come before the value; in SceneTest a slider without a range ignores drags.
    scene.SetSliderRange(slider, 0, 100);
    scene.SetSliderValue(slider, 35);

    // A scroll view whose rows reach past its bottom edge, so it has room to scroll.
    const NodeId list =
        scene.AddNode(NodeKind::ScrollView, SceneRect{16, 188, 216, 116}, "", content);
    // Rows sit 40 DIP apart from y 188. The fifth row ends at 188 + 160 + 36 = 384, past the
    // view's bottom at 304, so the view can scroll up to 80.
    for (int row = 0; row < 5; ++row) {
        const NodeId item =
            scene.AddNode(NodeKind::Panel, SceneRect{16, 188 + row * 40.0f, 216, 36}, "", list);
        SceneStyle outline;
        outline.borderWidth = 1;
        outline.cornerRadius = 6;
        scene.SetStyle(item, outline);
        scene.AddNode(NodeKind::Text, SceneRect{28, 188 + row * 40.0f, 192, 36},
                      "Receiver " + std::to_string(row + 1), item);
    }
    // Scrolls 30 of the 80 available, leaving rows cut at both edges for the clip to show.
    scene.ScrollBy(list, 0, 30);

    const NodeId busy = scene.AddNode(NodeKind::Panel, SceneRect{248, 188, 48, 48}, "", content);
    // Starts the busy indicator that the Tick below advances.
    scene.StartBusy(busy);
    std::vector<std::uint8_t> pixels;
    // A 16 x 16 checkerboard of 4 x 4 blocks. A block is dark when (x / 4 + y / 4) is even. Each
    // pixel is pushed in B, G, R, A order, as FromBgra takes it.
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            const bool dark = (x / 4 + y / 4) % 2 == 0;
            pixels.insert(pixels.end(), {static_cast<std::uint8_t>(dark ? 0x80 : 0xFF), 0x60,
                                         static_cast<std::uint8_t>(dark ? 0x20 : 0xC0), 0xFF});
        }
    }
    const NodeId picture = scene.AddNode(NodeKind::Panel, SceneRect{312, 188, 64, 48}, "", content);
    // The 16 x 16 image goes into a 64 x 48 panel, so the reference also shows how it is scaled.
    scene.SetImage(picture, SceneImage::FromBgra(16, 16, std::move(pixels)));
    const NodeId faded =
        scene.AddNode(NodeKind::Text, SceneRect{248, 248, 216, 40}, "Half-faded text", content);
    // The fade goes to half opacity with zero duration and no bounce. SceneTest shows that such a
    // fade lands on its target at the first Tick.
    scene.AnimateFade(faded, SceneFade{1.0f, 0.0f}, SceneFade{0.5f, 0.0f}, 0, false);
    // A quarter of a second in: the fade has ended, the busy arc is a quarter turn on.
    scene.Tick(250'000'000);
}

// The defaults mean "not comparable": sameSize is false and a share of 1.0 also fails the share
// check.
struct Compared {
    bool sameSize = false;
    double differingShare = 1.0;
};

// Loads both PNGs and counts pixels where any channel is off by more than kChannelTolerance. A
// file that is missing, unreadable or of another size leaves the defaults.
Compared Compare(const fs::path& actual, const fs::path& expected) {
    cairo_surface_t* a = cairo_image_surface_create_from_png(actual.c_str());
    cairo_surface_t* b = cairo_image_surface_create_from_png(expected.c_str());
    Compared result;
    // The sizes must match, or the two pixel loops would read past one of the buffers.
    if (cairo_surface_status(a) == CAIRO_STATUS_SUCCESS &&
        cairo_surface_status(b) == CAIRO_STATUS_SUCCESS &&
        cairo_image_surface_get_width(a) == cairo_image_surface_get_width(b) &&
        cairo_image_surface_get_height(a) == cairo_image_surface_get_height(b)) {
        result.sameSize = true;
        const int width = cairo_image_surface_get_width(a);
        const int height = cairo_image_surface_get_height(a);
        // Each image is read with its own stride, since rows may be padded differently.
        const int strideA = cairo_image_surface_get_stride(a);
        const int strideB = cairo_image_surface_get_stride(b);
        const unsigned char* pa = cairo_image_surface_get_data(a);
        const unsigned char* pb = cairo_image_surface_get_data(b);
        long differing = 0;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                for (int c = 0; c < 4; ++c) {
                    if (std::abs(pa[y * strideA + x * 4 + c] - pb[y * strideB + x * 4 + c]) >
                        kChannelTolerance) {
                        ++differing;
                        // Stops at the first channel that is too far off, so each pixel counts at
                        // most once.
                        break;
                    }
                }
            }
        }
        // Share of all pixels: differing pixels divided by width times height.
        result.differingShare =
            static_cast<double>(differing) / (static_cast<double>(width) * height);
    }
    // Both surfaces are destroyed on every path, including Cairo's error surfaces for files that
    // could not be read.
    cairo_surface_destroy(a);
    cairo_surface_destroy(b);
    return result;
}

// Renders the gallery in light and dark palettes at scales 1 and 2 and checks each render against
// its committed reference PNG.
TEST_F(SceneRenderTest, MatchesTheReferences) {
    struct Case {
        const char* name;
        float scale;
        ScenePalette palette;
    } cases[] = {
        {"gallery-light-1x", 1.0f, kLightPalette},
        {"gallery-light-2x", 2.0f, kLightPalette},
        {"gallery-dark-1x", 1.0f, kDarkPalette},
        {"gallery-dark-2x", 2.0f, kDarkPalette},
    };
    // With ORU_UPDATE_REFERENCES set, the renders overwrite the references in the source tree and
    // nothing is compared.
    const bool update = std::getenv("ORU_UPDATE_REFERENCES") != nullptr;
    test::TempDir scratch;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fixed clock: the busy indicator and the fade are caught at the same moment.
        Scene scene([] { return std::int64_t{0}; });
        BuildGallery(scene);
        SceneRenderer renderer;
        RenderOptions options;
        options.scale = c.scale;
        options.palette = c.palette;
        const fs::path reference =
            SourceDirectory() / "tests" / "desktop" / "references" / (std::string(c.name) + ".png");
        // Normal runs render into the scratch directory so the committed files are never touched.
        const fs::path actual =
            update ? reference : scratch.path() / (std::string(c.name) + ".png");
        renderer.RenderToPng(scene, actual, kWidth, kHeight, options);
        if (update) {
            // Comparing a reference with the render just written over it would prove nothing.
            continue;
        }
        const Compared compared = Compare(actual, reference);
        EXPECT_TRUE(compared.sameSize) << "reference missing or of another size: " << reference;
        EXPECT_LE(compared.differingShare, kDifferingShare)
            << "rendered image kept at " << (fs::temp_directory_path() / c.name).string();
        // A failing render is copied out of the scratch directory so a person can look at it next
        // to the reference.
        if (compared.differingShare > kDifferingShare) {
            fs::copy_file(actual, fs::temp_directory_path() / (std::string(c.name) + ".png"),
                          fs::copy_options::overwrite_existing);
        }
    }
}

// Each node carries input the renderer must survive: 100 000 characters, invalid UTF-8, a fade
// with NaN values and an infinite target, an SVG path that stops after "Q", and a 40000 x 1 image
// with exactly 40000 * 4 bytes.
TEST_F(SceneRenderTest, BadContentIsClippedNeverFatal) {
    Scene scene;
    const NodeId root = scene.AddNode(NodeKind::Surface, SceneRect{0, 0, 200, 100});
    scene.AddNode(NodeKind::Text, SceneRect{0, 0, 200, 100}, std::string(100'000, 'W'), root);
    scene.AddNode(NodeKind::Text, SceneRect{0, 0, 200, 100}, "\xFF\xFE not UTF-8 \xC0\x80", root);
    const NodeId nan = scene.AddNode(NodeKind::Panel, SceneRect{0, 0, 50, 50}, "", root);
    scene.AnimateFade(nan, SceneFade{std::nanf(""), std::nanf("")},
                      SceneFade{std::numeric_limits<float>::infinity(), 0}, 10, true);
    // Applies the NaN fade before rendering.
    scene.Tick(0);
    const NodeId icon = scene.AddNode(NodeKind::Button, SceneRect{0, 50, 50, 50}, "", root);
    scene.SetIcon(icon, "<svg viewBox='0 0 24 24'><path d='M 1 2 Q'/></svg>");
    const NodeId huge = scene.AddNode(NodeKind::Panel, SceneRect{50, 50, 50, 50}, "", root);
    scene.SetImage(huge, SceneImage::FromBgra(40000, 1, std::vector<std::uint8_t>(160000, 0xFF)));

    SceneRenderer renderer;
    std::vector<std::uint8_t> pixels(200 * 100 * 4);
    // A stride of 800 bytes is exactly 200 pixels of four bytes, so this call must draw without
    // throwing.
    EXPECT_NO_THROW(renderer.Render(scene, pixels, 200, 100, 800, RenderOptions{}));
    // A stride of 100 is shorter than one 800-byte row, so the buffer cannot hold the picture and
    // the call must be refused with std::invalid_argument.
    EXPECT_THROW(renderer.Render(scene, pixels, 200, 100, 100, RenderOptions{}),
                 std::invalid_argument);
}

// At scale 2 the box from 10 to 20 DIP must cover device pixels 20 to 40.
TEST_F(SceneRenderTest, ScaleTwoDrawsTwiceTheSize) {
    Scene scene;
    const NodeId root = scene.AddNode(NodeKind::Surface, SceneRect{0, 0, 40, 40});
    const NodeId box = scene.AddNode(NodeKind::Panel, SceneRect{10, 10, 10, 10}, "", root);
    SceneStyle red;
    red.fillColor = 0xFFFF0000;
    scene.SetStyle(box, red);
    SceneRenderer renderer;
    RenderOptions options;
    options.scale = 2.0f;
    std::vector<std::uint8_t> pixels(80 * 80 * 4);
    renderer.Render(scene, pixels, 80, 80, 320, options);
    // Bytes are in B, G, R, A order, so offset 2 is the red channel.
    const auto at = [&](int x, int y) { return pixels[(y * 80 + x) * 4 + 2]; };  // red channel
    EXPECT_EQ(at(25, 25), 0xFF);
    EXPECT_EQ(at(39, 39), 0xFF);
    EXPECT_NE(at(41, 41), 0xFF) << "the box ends at 20 DIP = 40 px";
    // Pixel 19 lies just before the box's scaled start at 20. Pixel 39 is its last inside pixel.
    EXPECT_NE(at(19, 19), 0xFF);
}

// A selectable text's selection is drawn where TextIndexAt finds its characters, on every
// line it spans, at any scale.
TEST_F(SceneRenderTest, TextSelectionIsDrawnWhereItsCharactersAreHit) {
    // The checks run at scales 1 and 2, so hit positions must hold in DIP at any scale.
    for (const float scale : {1.0f, 2.0f}) {
        Scene scene;
        const NodeId root = scene.AddNode(NodeKind::Surface, SceneRect{0, 0, 200, 80});
        const NodeId text = scene.AddNode(NodeKind::Text, SceneRect{10, 10, 180, 60}, "", root);
        SceneStyle style;
        style.alignment = 7;
        scene.SetStyle(text, style);
        scene.SetText(text, "first line\nsecond line");
        scene.SetSelectable(text, true);
        SceneRenderer renderer;
        RenderOptions options;
        options.scale = scale;
        // The second line begins after "first line\n": 11 characters in.
        const std::optional<std::size_t> start =
            renderer.TextIndexAt(scene, text, {11, 40}, options);
        // x = 11 is 1 DIP inside the text's left edge at 10. y = 15 falls in the first line and y
        // = 40 in the second.
        const std::optional<std::size_t> firstLine =
            renderer.TextIndexAt(scene, text, {11, 15}, options);
        ASSERT_TRUE(start && firstLine);
        EXPECT_EQ(*firstLine, 0u);
        EXPECT_EQ(*start, 11u) << "scale " << scale;
        // A point near the bottom-right corner gives the text's length: 10 + 1 + 11 = 22
        // characters.
        EXPECT_EQ(renderer.TextIndexAt(scene, text, {189, 65}, options), 22u) << "past the end";

        // The buffer is in device pixels, so both sides grow with the scale.
        const int side = static_cast<int>(200 * scale);
        const int tall = static_cast<int>(80 * scale);
        auto render = [&] {
            std::vector<std::uint8_t> pixels(static_cast<std::size_t>(side) * tall * 4);
            renderer.Render(scene, pixels, side, tall, side * 4, options);
            return pixels;
        };
        const std::vector<std::uint8_t> plain = render();
        // Selects 11 to 22, the whole second line.
        scene.SetSelection(text, 11, 22);
        const std::vector<std::uint8_t> selected = render();
        // Takes a band of rows in DIP, converts it to device rows, and reports whether any byte in
        // that band changed once the selection was set.
        auto rowsDiffer = [&](float from, float to) {
            for (int y = static_cast<int>(from * scale); y < static_cast<int>(to * scale); ++y) {
                for (int x = 0; x < side * 4; ++x) {
                    const std::size_t i = static_cast<std::size_t>(y) * side * 4 + x;
                    if (plain[i] != selected[i]) {
                        return true;
                    }
                }
            }
            return false;
        };
        EXPECT_FALSE(rowsDiffer(0, 20)) << "the first line is not selected";
        EXPECT_TRUE(rowsDiffer(30, 45)) << "the second line is";
    }
}

// The caret the renderer reports must be the one it draws, and a press on the caret's spot
// must give the caret back: clicks would otherwise land beside the character under them.
TEST_F(SceneRenderTest, TextInputMeasurementAgreesWithTheDrawing) {
    // Draws the input once unfocused and once focused. The pixels that change give the drawn
    // caret, which must match TextInputCaret within 1 DIP.
    struct Case {
        const char* name;
        std::string text;
        std::size_t caret;
        float scale;
        float fadeOffset;
    };
    // Sixty wide characters overflow the 200-DIP field, so the line must scroll to keep the caret
    // in view.
    const std::string longText(60, 'w');
    const Case cases[] = {
        {"caret at the start", "192.168.1.40", 0, 1.0f, 0},
        {"caret inside", "192.168.1.40", 5, 1.0f, 0},
        {"caret at the end, scaled", "192.168.1.40", 12, 2.0f, 0},
        {"line scrolled to keep the caret in view", longText, 60, 1.0f, 0},
        {"line scrolled, caret inside", longText, 40, 1.5f, 0},
        {"moved by a fade", "héllo wörld", 4, 1.0f, 12},
    };
    constexpr int kSide = 120;
    // The input's place in the 240 x 120 surface, in DIP.
    const SceneRect bounds{20, 40, 200, 32};
    SceneRenderer renderer;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene([] { return std::int64_t{0}; });
        const NodeId root = scene.AddNode(NodeKind::Surface, SceneRect{0, 0, 240, kSide});
        const NodeId input = scene.AddNode(NodeKind::TextInput, bounds, c.text, root);
        scene.SetSelection(input, c.caret, c.caret);
        // Start and end fades are the same, with a 1000 ms duration and a clock fixed at 0. The
        // content offset therefore holds for both renders.
        if (c.fadeOffset != 0) {
            scene.AnimateFade(input, SceneFade{1, c.fadeOffset}, SceneFade{1, c.fadeOffset}, 1000,
                              false);
            scene.Tick(0);
        }
        RenderOptions options;
        options.scale = c.scale;
        const int width = static_cast<int>(240 * c.scale);
        const int height = static_cast<int>(kSide * c.scale);
        std::vector<std::uint8_t> unfocused(static_cast<std::size_t>(width) * height * 4);
        std::vector<std::uint8_t> focused(unfocused.size());
        renderer.Render(scene, unfocused, width, height, width * 4, options);
        ASSERT_TRUE(scene.SetFocus(input));
        renderer.Render(scene, focused, width, height, width * 4, options);

        const std::optional<SceneRect> caret = renderer.TextInputCaret(scene, input, options);
        ASSERT_TRUE(caret.has_value());
        // Inside the border only the caret tells focus apart.
        const float inset = 5 * c.scale;
        // The fade moves the drawn content down by its offset, so the scan window moves with it.
        const float top = (bounds.y + c.fadeOffset) * c.scale;
        int left = width;
        int right = -1;
        int first = height;
        int last = -1;
        // Collects the bounding box of every pixel that differs between the two renders.
        for (int y = static_cast<int>(top + inset);
             y < static_cast<int>(top + (32 * c.scale)) - static_cast<int>(inset); ++y) {
            for (int x = static_cast<int>(bounds.x * c.scale + inset);
                 x < static_cast<int>((bounds.x + bounds.width) * c.scale - inset); ++x) {
                const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 4;
                if (std::memcmp(&focused[at], &unfocused[at], 4) != 0) {
                    left = std::min(left, x);
                    right = std::max(right, x);
                    first = std::min(first, y);
                    last = std::max(last, y);
                }
            }
        }
        ASSERT_GE(right, 0) << "no caret drawn";
        // Device pixels are converted back to DIP before comparing. The box's far edges are
        // exclusive, hence the + 1.
        EXPECT_NEAR(left / c.scale, caret->x, 1.0);
        EXPECT_NEAR((right + 1) / c.scale, caret->x + caret->width, 1.0);
        EXPECT_NEAR(first / c.scale, caret->y, 1.0);
        EXPECT_NEAR((last + 1) / c.scale, caret->y + caret->height, 1.0);

        // A press at the caret's reported x must give back the caret's own index.
        EXPECT_EQ(renderer.TextInputIndexAt(scene, input, caret->x, options), c.caret);
    }
}

// The composition "xyz" is drawn at the caret (index 2) but is not part of the text. Every press
// inside it maps to that caret position.
TEST_F(SceneRenderTest, TextInputIndexSkipsTheCompositionAndNeedsADrawnInput) {
    Scene scene;
    const NodeId root = scene.AddNode(NodeKind::Surface, SceneRect{0, 0, 240, 80});
    const NodeId input =
        scene.AddNode(NodeKind::TextInput, SceneRect{20, 20, 200, 32}, "abcd", root);
    const NodeId button = scene.AddNode(NodeKind::Button, SceneRect{20, 60, 50, 20}, "", root);
    scene.SetSelection(input, 2, 2);
    ASSERT_TRUE(scene.SetFocus(input));
    SceneRenderer renderer;
    RenderOptions composing;
    composing.composition = "xyz";
    const std::optional<SceneRect> plain = renderer.TextInputCaret(scene, input, RenderOptions{});
    const std::optional<SceneRect> after = renderer.TextInputCaret(scene, input, composing);
    ASSERT_TRUE(plain && after);
    EXPECT_GT(after->x, plain->x) << "the caret is drawn after the composition";

    // Left of the text, inside the composition, right after it and far right.
    EXPECT_EQ(renderer.TextInputIndexAt(scene, input, 0, composing), 0u);
    // Halfway between the caret without the composition and the caret after it lies inside the
    // composed text.
    EXPECT_EQ(renderer.TextInputIndexAt(scene, input, (plain->x + after->x) / 2, composing), 2u);
    EXPECT_EQ(renderer.TextInputIndexAt(scene, input, after->x, composing), 2u);
    // Far right clamps to the end of "abcd", index 4, with or without a composition.
    EXPECT_EQ(renderer.TextInputIndexAt(scene, input, 1000, composing), 4u);
    EXPECT_EQ(renderer.TextInputIndexAt(scene, input, 1000, RenderOptions{}), 4u);
    // A NaN position gives no index.
    EXPECT_EQ(renderer.TextInputIndexAt(scene, input, std::nanf(""), composing), std::nullopt);

    // Each query on something that is not a drawn text input gives nullopt rather than throwing: a
    // button, an unknown id, or a hidden input.
    EXPECT_EQ(renderer.TextInputIndexAt(scene, button, 30, {}), std::nullopt);
    EXPECT_EQ(renderer.TextInputCaret(scene, 999, {}), std::nullopt);
    scene.SetVisible(input, false);
    EXPECT_EQ(renderer.TextInputCaret(scene, input, {}), std::nullopt);
}

}  // namespace
}  // namespace oru::desktop

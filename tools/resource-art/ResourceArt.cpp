// oru-resource-art: draws the Host's embedded artwork with Cairo and Pango, so anyone can redraw
// it after a change of design. The outputs are committed under resources/; the build embeds those
// files and never runs this program.
//
//   oru-resource-art <output-folder> [--preview <folder>]
//
// The preview folder gets PNG sheets of every picture on light and dark backgrounds, with the logo
// also at the small sizes a panel or a window list shows.
#include <cairo.h>
#include <pango/pangocairo.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// The screens take the header logo as raw pixels of exactly this size.
constexpr int kLogoSize = 128;
constexpr int kIconSize = 256;
constexpr int kBadgeWidth = 160;
constexpr int kBadgeHeight = 48;
constexpr int kWordmarkWidth = 240;
constexpr int kWordmarkHeight = 64;

constexpr std::uint32_t kSkyAccent = 0x77CAFF;
constexpr std::uint32_t kDeepBlue = 0x2463DB;
constexpr std::uint32_t kGlyphWhite = 0xFFFFFF;
constexpr std::uint32_t kAndroidGreen = 0x1E9E5A;
constexpr const char* kTextFamily = "DejaVu Sans";

struct Vendor {
    const char* file;
    const char* name;
    std::uint32_t colour;
};

// Vendor-ish colours only; the badge is our own drawing, not any company's mark.
constexpr Vendor kVendors[] = {
    {"encoder-intel.png", "Intel", 0x1D6BD0},
    {"encoder-nvidia.png", "NVIDIA", 0x4A9419},
    {"encoder-amd.png", "AMD", 0xD23A2E},
};

using Surface = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;
using Context = std::unique_ptr<cairo_t, decltype(&cairo_destroy)>;

Surface NewSurface(int width, int height) {
    Surface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height),
                    cairo_surface_destroy);
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
        throw std::runtime_error("cannot make a drawing surface");
    }
    return surface;
}

Context NewContext(cairo_surface_t* surface) {
    Context cr(cairo_create(surface), cairo_destroy);
    cairo_set_antialias(cr.get(), CAIRO_ANTIALIAS_BEST);
    return cr;
}

void SetColour(cairo_t* cr, std::uint32_t rgb, double alpha = 1.0) {
    cairo_set_source_rgba(cr, ((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0,
                          (rgb & 0xFF) / 255.0, alpha);
}

void AddColourStop(cairo_pattern_t* pattern, double offset, std::uint32_t rgb, double alpha = 1.0) {
    cairo_pattern_add_color_stop_rgba(pattern, offset, ((rgb >> 16) & 0xFF) / 255.0,
                                      ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0, alpha);
}

void RoundedRect(cairo_t* cr, double x, double y, double width, double height, double radius) {
    constexpr double kQuarter = std::numbers::pi / 2;
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + width - radius, y + radius, radius, -kQuarter, 0);
    cairo_arc(cr, x + width - radius, y + height - radius, radius, 0, kQuarter);
    cairo_arc(cr, x + radius, y + height - radius, radius, kQuarter, 2 * kQuarter);
    cairo_arc(cr, x + radius, y + radius, radius, 2 * kQuarter, 3 * kQuarter);
    cairo_close_path(cr);
}

// A superellipse reads as a softer, more even rounded square than circular corners do.
void Squircle(cairo_t* cr, double x, double y, double size) {
    constexpr int kSteps = 720;
    constexpr double kExponent = 5.0;
    const double half = size / 2;
    cairo_new_sub_path(cr);
    for (int i = 0; i < kSteps; ++i) {
        const double angle = 2 * std::numbers::pi * i / kSteps;
        const double c = std::cos(angle);
        const double s = std::sin(angle);
        const double px = std::copysign(std::pow(std::abs(c), 2 / kExponent), c);
        const double py = std::copysign(std::pow(std::abs(s), 2 / kExponent), s);
        cairo_line_to(cr, x + half + half * px, y + half + half * py);
    }
    cairo_close_path(cr);
}

// ---- The product logo ---------------------------------------------------------------------

// Everything in units of the logo's side, so one drawing serves every size.
constexpr double kTileInset = 0.02;
constexpr double kScreenLeft = 0.2;
constexpr double kScreenTop = 0.25;
constexpr double kScreenWidth = 0.6;
constexpr double kScreenHeight = 0.4;
constexpr double kScreenRadius = 0.07;
constexpr double kNeckWidth = 0.12;
constexpr double kNeckBottom = 0.73;
constexpr double kBaseHalfWidth = 0.16;
constexpr double kBaseThickness = 0.065;
constexpr double kPlayHeight = 0.19;
constexpr double kPlayRounding = 0.035;
// Parts that touch overlap a little, so no hairline of the tile shows between them.
constexpr double kJoinOverlap = 0.01;

void DrawTile(cairo_t* cr) {
    const double side = 1 - 2 * kTileInset;
    Squircle(cr, kTileInset, kTileInset, side);
    cairo_pattern_t* fill = cairo_pattern_create_linear(0.15, 0.0, 0.85, 1.0);
    AddColourStop(fill, 0.0, kSkyAccent);
    AddColourStop(fill, 1.0, kDeepBlue);
    cairo_set_source(cr, fill);
    cairo_fill_preserve(cr);
    cairo_pattern_destroy(fill);
    // Light from above: a faint sheen on the upper half, no hard edge.
    cairo_pattern_t* sheen = cairo_pattern_create_linear(0, 0, 0, 0.6);
    AddColourStop(sheen, 0.0, kGlyphWhite, 0.18);
    AddColourStop(sheen, 1.0, kGlyphWhite, 0.0);
    cairo_set_source(cr, sheen);
    cairo_fill(cr);
    cairo_pattern_destroy(sheen);
}

void PlayTriangle(cairo_t* cr) {
    const double centreY = kScreenTop + kScreenHeight / 2;
    const double width = kPlayHeight * std::sqrt(3.0) / 2;
    // Centred on the triangle's centroid so it looks centred in the screen.
    const double left = 0.5 - width / 3;
    cairo_move_to(cr, left, centreY - kPlayHeight / 2);
    cairo_line_to(cr, left + width, centreY);
    cairo_line_to(cr, left, centreY + kPlayHeight / 2);
    cairo_close_path(cr);
}

// A white monitor with the play mark cut out of its screen: a solid shape stays legible at 16 px
// where a thin outline would blur away.
void DrawGlyph(cairo_t* cr) {
    cairo_push_group(cr);
    SetColour(cr, kGlyphWhite);
    RoundedRect(cr, kScreenLeft, kScreenTop, kScreenWidth, kScreenHeight, kScreenRadius);
    cairo_fill(cr);
    const double screenBottom = kScreenTop + kScreenHeight;
    cairo_rectangle(cr, 0.5 - kNeckWidth / 2, screenBottom - kJoinOverlap, kNeckWidth,
                    kNeckBottom - screenBottom + kJoinOverlap);
    cairo_fill(cr);
    RoundedRect(cr, 0.5 - kBaseHalfWidth, kNeckBottom - kJoinOverlap / 2, 2 * kBaseHalfWidth,
                kBaseThickness, kBaseThickness / 2);
    cairo_fill(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_DEST_OUT);
    PlayTriangle(cr);
    cairo_set_line_width(cr, kPlayRounding);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_fill_preserve(cr);
    cairo_stroke(cr);
    cairo_pop_group_to_source(cr);
    cairo_paint(cr);
}

Surface DrawLogo(int size) {
    Surface surface = NewSurface(size, size);
    Context cr = NewContext(surface.get());
    cairo_scale(cr.get(), size, size);
    DrawTile(cr.get());
    DrawGlyph(cr.get());
    cairo_surface_flush(surface.get());
    return surface;
}

// ---- Text ---------------------------------------------------------------------------------

using Layout = std::unique_ptr<PangoLayout, decltype(&g_object_unref)>;

// Unhinted outlines: the pictures are scaled by the screens, and hinting would only distort.
Layout MakeLayout(cairo_t* cr, std::string_view text, double pixelSize, PangoWeight weight) {
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_set_font_options(cr, options);
    cairo_font_options_destroy(options);
    Layout layout(pango_cairo_create_layout(cr), g_object_unref);
    PangoFontDescription* font = pango_font_description_new();
    pango_font_description_set_family(font, kTextFamily);
    pango_font_description_set_weight(font, weight);
    pango_font_description_set_absolute_size(font, pixelSize * PANGO_SCALE);
    pango_layout_set_font_description(layout.get(), font);
    pango_font_description_free(font);
    pango_layout_set_text(layout.get(), text.data(), static_cast<int>(text.size()));
    return layout;
}

// The ink box, which places the letters themselves rather than the line with its leading.
PangoRectangle InkBox(PangoLayout* layout) {
    PangoRectangle ink{};
    pango_layout_get_pixel_extents(layout, &ink, nullptr);
    return ink;
}

// Draws the layout with its ink box's left edge at x and its letters' cap height centred on
// centreY.
void ShowText(cairo_t* cr, PangoLayout* layout, double x, double centreY, double capHeight) {
    const PangoRectangle ink = InkBox(layout);
    const double baseline = pango_layout_get_baseline(layout) / static_cast<double>(PANGO_SCALE);
    cairo_move_to(cr, x - ink.x, centreY + capHeight / 2 - baseline);
    pango_cairo_show_layout(cr, layout);
}

// The height of a capital letter in this font at this size.
double CapHeight(cairo_t* cr, double pixelSize, PangoWeight weight) {
    const Layout probe = MakeLayout(cr, "H", pixelSize, weight);
    return InkBox(probe.get()).height;
}

// ---- Encoder badges -----------------------------------------------------------------------

constexpr double kBadgeRadius = 12;
constexpr double kBadgeTextSize = 21;
constexpr double kChipSize = 22;
constexpr double kChipGap = 10;
constexpr double kChipPin = 4;
constexpr double kChipStroke = 2.5;
constexpr double kChipCorner = 3;
constexpr double kDieShare = 0.4;
constexpr double kDieCorner = 1;
constexpr double kPinStroke = 2;
// Pins stop short of the badge edge and of the body by this much.
constexpr double kPinGap = 0.5;

// A generic processor: a body with three pins a side and a die in the middle.
void DrawChip(cairo_t* cr, double x, double y) {
    constexpr int kPins = 3;
    const double body = kChipSize - 2 * kChipPin;
    cairo_set_line_width(cr, kChipStroke);
    RoundedRect(cr, x + kChipPin, y + kChipPin, body, body, kChipCorner);
    cairo_stroke(cr);
    const double die = body * kDieShare;
    RoundedRect(cr, x + kChipSize / 2 - die / 2, y + kChipSize / 2 - die / 2, die, die, kDieCorner);
    cairo_fill(cr);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_width(cr, kPinStroke);
    const double outer = kPinGap;
    const double inner = kChipPin - kPinGap;
    for (int i = 0; i < kPins; ++i) {
        const double along = kChipPin + body * (i + 1) / (kPins + 1);
        cairo_move_to(cr, x + along, y + outer);
        cairo_line_to(cr, x + along, y + inner);
        cairo_move_to(cr, x + along, y + kChipSize - outer);
        cairo_line_to(cr, x + along, y + kChipSize - inner);
        cairo_move_to(cr, x + outer, y + along);
        cairo_line_to(cr, x + inner, y + along);
        cairo_move_to(cr, x + kChipSize - outer, y + along);
        cairo_line_to(cr, x + kChipSize - inner, y + along);
    }
    cairo_stroke(cr);
}

Surface DrawBadge(const Vendor& vendor) {
    Surface surface = NewSurface(kBadgeWidth, kBadgeHeight);
    Context context = NewContext(surface.get());
    cairo_t* cr = context.get();
    RoundedRect(cr, 0.5, 0.5, kBadgeWidth - 1, kBadgeHeight - 1, kBadgeRadius);
    SetColour(cr, vendor.colour);
    cairo_fill(cr);

    const Layout name = MakeLayout(cr, vendor.name, kBadgeTextSize, PANGO_WEIGHT_BOLD);
    const double textWidth = InkBox(name.get()).width;
    const double groupWidth = kChipSize + kChipGap + textWidth;
    const double left = std::round((kBadgeWidth - groupWidth) / 2);
    const double centreY = kBadgeHeight / 2.0;
    SetColour(cr, kGlyphWhite);
    DrawChip(cr, left, centreY - kChipSize / 2);
    ShowText(cr, name.get(), left + kChipSize + kChipGap, centreY,
             CapHeight(cr, kBadgeTextSize, PANGO_WEIGHT_BOLD));
    cairo_surface_flush(surface.get());
    return surface;
}

// ---- The Android wordmark -----------------------------------------------------------------

constexpr double kWordmarkTextSize = 36;
constexpr double kPhoneWidth = 26;
constexpr double kPhoneHeight = 42;
constexpr double kPhoneStroke = 4.5;
constexpr double kPhoneGap = 12;
constexpr double kPhoneRadius = 6;
constexpr double kPhoneDetailStroke = 2.5;
constexpr double kPhoneDetailInset = 9;
constexpr double kEarpieceHalfWidth = 3;
constexpr double kHomeBarHalfWidth = 5;

void DrawPhone(cairo_t* cr, double x, double y) {
    cairo_set_line_width(cr, kPhoneStroke);
    const double inset = kPhoneStroke / 2;
    RoundedRect(cr, x + inset, y + inset, kPhoneWidth - kPhoneStroke, kPhoneHeight - kPhoneStroke,
                kPhoneRadius);
    cairo_stroke(cr);
    // The earpiece slot and the home bar keep it from reading as a plain box.
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_width(cr, kPhoneDetailStroke);
    const double middle = x + kPhoneWidth / 2;
    cairo_move_to(cr, middle - kEarpieceHalfWidth, y + kPhoneDetailInset);
    cairo_line_to(cr, middle + kEarpieceHalfWidth, y + kPhoneDetailInset);
    cairo_move_to(cr, middle - kHomeBarHalfWidth, y + kPhoneHeight - kPhoneDetailInset);
    cairo_line_to(cr, middle + kHomeBarHalfWidth, y + kPhoneHeight - kPhoneDetailInset);
    cairo_stroke(cr);
}

Surface DrawWordmark() {
    Surface surface = NewSurface(kWordmarkWidth, kWordmarkHeight);
    Context context = NewContext(surface.get());
    cairo_t* cr = context.get();
    const Layout word = MakeLayout(cr, "Android", kWordmarkTextSize, PANGO_WEIGHT_BOLD);
    const double textWidth = InkBox(word.get()).width;
    const double groupWidth = kPhoneWidth + kPhoneGap + textWidth;
    const double left = std::round((kWordmarkWidth - groupWidth) / 2);
    const double centreY = kWordmarkHeight / 2.0;
    SetColour(cr, kAndroidGreen);
    DrawPhone(cr, left, centreY - kPhoneHeight / 2);
    ShowText(cr, word.get(), left + kPhoneWidth + kPhoneGap, centreY,
             CapHeight(cr, kWordmarkTextSize, PANGO_WEIGHT_BOLD));
    cairo_surface_flush(surface.get());
    return surface;
}

// ---- Output -------------------------------------------------------------------------------

void WritePng(cairo_surface_t* surface, const fs::path& file) {
    if (cairo_surface_write_to_png(surface, file.c_str()) != CAIRO_STATUS_SUCCESS) {
        throw std::runtime_error("cannot write " + file.string());
    }
}

// Rows top to bottom, each pixel as the bytes B, G, R, A with premultiplied colour, whatever the
// byte order of the machine drawing it.
void WriteRawBgra(cairo_surface_t* surface, const fs::path& file) {
    const int width = cairo_image_surface_get_width(surface);
    const int height = cairo_image_surface_get_height(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    std::vector<char> bytes;
    bytes.reserve(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        const unsigned char* row = data + static_cast<std::ptrdiff_t>(y) * stride;
        for (int x = 0; x < width; ++x) {
            std::uint32_t pixel = 0;
            std::memcpy(&pixel, row + static_cast<std::ptrdiff_t>(x) * 4, sizeof pixel);
            for (const int shift : {0, 8, 16, 24}) {
                bytes.push_back(static_cast<char>((pixel >> shift) & 0xFF));
            }
        }
    }
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + file.string());
    }
}

// ---- Preview ------------------------------------------------------------------------------

constexpr std::uint32_t kPreviewLight = 0xF5F7FA;
constexpr std::uint32_t kPreviewDark = 0x1E2024;
constexpr int kPreviewWidth = 900;
constexpr int kPreviewHalf = 520;
constexpr int kPixelZoom = 4;
constexpr int kPreviewMargin = 24;
constexpr int kSmallSizes[] = {16, 24, 32, 48};

// Scales the way a window list or a panel scales the big icon down.
void PaintScaled(cairo_t* cr, cairo_surface_t* source, double x, double y, double size) {
    const double factor = size / cairo_image_surface_get_width(source);
    cairo_save(cr);
    cairo_translate(cr, x, y);
    cairo_scale(cr, factor, factor);
    cairo_set_source_surface(cr, source, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_paint(cr);
    cairo_restore(cr);
}

void PaintAt(cairo_t* cr, cairo_surface_t* source, double x, double y, double scale) {
    cairo_save(cr);
    cairo_translate(cr, x, y);
    cairo_scale(cr, scale, scale);
    cairo_set_source_surface(cr, source, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_paint(cr);
    cairo_restore(cr);
}

// The small sizes blown up pixel for pixel, to judge what is left of the glyph at each.
void PaintPixelated(cairo_t* cr, cairo_surface_t* icon, double x, double y, int size) {
    Surface small = NewSurface(size, size);
    {
        const Context smallCr = NewContext(small.get());
        PaintScaled(smallCr.get(), icon, 0, 0, size);
    }
    cairo_surface_flush(small.get());
    cairo_save(cr);
    cairo_translate(cr, x, y);
    cairo_scale(cr, kPixelZoom, kPixelZoom);
    cairo_set_source_surface(cr, small.get(), 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    cairo_paint(cr);
    cairo_restore(cr);
}

void DrawPreviewHalf(cairo_t* cr, double top, std::uint32_t background, cairo_surface_t* logo,
                     cairo_surface_t* icon, const std::vector<Surface>& badges,
                     cairo_surface_t* wordmark) {
    SetColour(cr, background);
    cairo_rectangle(cr, 0, top, kPreviewWidth, kPreviewHalf);
    cairo_fill(cr);
    const double y = top + kPreviewMargin;
    PaintAt(cr, logo, kPreviewMargin, y, 1.0);
    double x = kPreviewMargin + kLogoSize + kPreviewMargin;
    for (const int size : kSmallSizes) {
        PaintScaled(cr, icon, x, y + kLogoSize - size, size);
        x += size + kPreviewMargin;
    }
    // As the screens show them: badges at half size, the wordmark at half size, and the badges
    // at full size beside them for detail.
    const double row = y + kLogoSize + kPreviewMargin;
    x = kPreviewMargin;
    for (const Surface& badge : badges) {
        PaintAt(cr, badge.get(), x, row, 0.5);
        PaintAt(cr, badge.get(), x, row + kBadgeHeight / 2.0 + 12, 1.0);
        x += kBadgeWidth + kPreviewMargin;
    }
    PaintAt(cr, wordmark, x, row, 0.5);
    PaintAt(cr, wordmark, x, row + kWordmarkHeight / 2.0 + 12, 1.0);
    const double pixelRow = row + kWordmarkHeight + 2 * kPreviewMargin;
    x = kPreviewMargin;
    for (const int size : kSmallSizes) {
        PaintPixelated(cr, icon, x, pixelRow, size);
        x += size * kPixelZoom + kPreviewMargin;
    }
}

void WritePreview(const fs::path& folder, cairo_surface_t* logo, cairo_surface_t* icon,
                  const std::vector<Surface>& badges, cairo_surface_t* wordmark) {
    fs::create_directories(folder);
    Surface sheet = NewSurface(kPreviewWidth, 2 * kPreviewHalf);
    Context cr = NewContext(sheet.get());
    DrawPreviewHalf(cr.get(), 0, kPreviewLight, logo, icon, badges, wordmark);
    DrawPreviewHalf(cr.get(), kPreviewHalf, kPreviewDark, logo, icon, badges, wordmark);
    cairo_surface_flush(sheet.get());
    WritePng(sheet.get(), folder / "resource-art-preview.png");
    WritePng(logo, folder / "host-logo-128.png");
}

int Run(const fs::path& output, const fs::path& preview) {
    const Surface logo = DrawLogo(kLogoSize);
    const Surface icon = DrawLogo(kIconSize);
    std::vector<Surface> badges;
    for (const Vendor& vendor : kVendors) {
        badges.push_back(DrawBadge(vendor));
    }
    const Surface wordmark = DrawWordmark();

    fs::create_directories(output);
    WriteRawBgra(logo.get(), output / "host-logo.bgra");
    WritePng(icon.get(), output / "host-icon-256.png");
    for (std::size_t i = 0; i < badges.size(); ++i) {
        WritePng(badges[i].get(), output / kVendors[i].file);
    }
    WritePng(wordmark.get(), output / "android-wordmark.png");
    if (!preview.empty()) {
        WritePreview(preview, logo.get(), icon.get(), badges, wordmark.get());
    }
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    fs::path preview;
    if (args.size() == 3 && args[1] == "--preview") {
        preview = args[2];
    } else if (args.size() != 1) {
        std::cerr << "usage: oru-resource-art <output-folder> [--preview <folder>]\n";
        return kExitUsage;
    }
    try {
        return Run(args[0], preview);
    } catch (const std::exception& error) {
        std::cerr << "oru-resource-art: " << error.what() << '\n';
        return kExitFailed;
    }
}

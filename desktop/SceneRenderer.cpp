/*
 * Paints a Scene with Cairo and Pango into a BGRA pixel buffer, or into a PNG file, and answers
 * the text-position questions that input handling asks. Render scales the context by the display
 * scale, clears dead images from the shared cache, and lets a Painter walk the scene's draw list.
 * For each shown item the Painter clips to the item's ancestors, groups it for opacity, applies
 * the content transform and draws it by kind. TextInputIndexAt, TextIndexAt and TextInputCaret
 * build the same layouts in a 1 x 1 context with the same scale and content transform, so their
 * positions match the drawn glyphs. MeasureText measures text on a thread-local context and keeps
 * a bounded cache of extents.
 */
#include "desktop/SceneRenderer.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "desktop/SvgIcon.h"
#include "platform/File.h"

namespace oru::desktop {

// A document that does not parse is remembered as such and draws nothing.
struct SceneRenderer::IconCache {
    // Keyed by the whole SVG document; the transparent comparator allows lookups without building
    // a key. A nullopt value records a document that failed to parse, so it is not parsed again on
    // every frame.
    std::map<std::string, std::optional<SvgIcon>, std::less<>> icons;

    // Scene images converted once to Cairo's premultiplied form, kept while the image lives.
    struct ConvertedImage {
        std::weak_ptr<const SceneImage> image;
        std::shared_ptr<cairo_surface_t> surface;
    };
    // Keyed by the image's address. The weak pointer tells a live entry from one whose image died
    // and whose address was reused by a new image.
    std::map<const SceneImage*, ConvertedImage> images;

    // Parses the document on its first request and caches the result. An std::invalid_argument
    // from ParseSvgIcon is swallowed and stored as an empty optional. The returned pointer stays
    // valid while the entry stays in the map, because std::map never moves its elements.
    const SvgIcon* Find(const std::string& document) {
        auto it = icons.find(document);
        if (it == icons.end()) {
            std::optional<SvgIcon> parsed;
            try {
                parsed = ParseSvgIcon(document);
            } catch (const std::invalid_argument&) {
            }
            it = icons.emplace(document, std::move(parsed)).first;
        }
        // Null for a document that did not parse, otherwise the cached icon.
        return it->second ? &*it->second : nullptr;
    }

    // nullptr when Cairo cannot hold the image.
    cairo_surface_t* Surface(const std::shared_ptr<const SceneImage>& image) {
        // A hit needs both the same address and a weak pointer that still locks to this very
        // image. Otherwise the image is converted again and the entry overwritten.
        auto it = images.find(image.get());
        if (it != images.end() && it->second.image.lock() == image) {
            return it->second.surface.get();
        }
        // The shared_ptr's deleter destroys the Cairo surface once the cache entry drops it.
        // Callers get only a raw pointer, which lives until the entry is replaced or forgotten.
        std::shared_ptr<cairo_surface_t> surface(
            cairo_image_surface_create(CAIRO_FORMAT_ARGB32, image->width(), image->height()),
            cairo_surface_destroy);
        // Cairo reports a failed creation (too large, out of memory) as an error surface rather
        // than null; that case yields nullptr and nothing is cached.
        if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
            return nullptr;
        }
        // Flush before touching the data directly, and mark it dirty afterwards, as Cairo requires
        // for direct pixel access.
        cairo_surface_flush(surface.get());
        unsigned char* target = cairo_image_surface_get_data(surface.get());
        const int stride = cairo_image_surface_get_stride(surface.get());
        const auto pixels = image->pixels();
        // Scene images are straight alpha; Cairo draws premultiplied.
        for (std::int32_t y = 0; y < image->height(); ++y) {
            // Source rows are packed at width * 4 bytes; target rows use Cairo's stride, which may
            // be wider, so each row is addressed separately.
            const std::uint8_t* from =
                pixels.data() + static_cast<std::size_t>(y) * image->stride();
            unsigned char* to = target + static_cast<std::ptrdiff_t>(y) * stride;
            for (std::int32_t x = 0; x < image->width() * 4; x += 4) {
                const unsigned alpha = from[x + 3];
                for (int c = 0; c < 3; ++c) {
                    // Each colour byte is scaled by alpha with integer division. For example
                    // B=200, G=100, R=50, A=128 becomes 100, 50, 25 with alpha 128. Bytes are
                    // copied in the scene's B, G, R, A order.
                    to[x + c] = static_cast<unsigned char>(from[x + c] * alpha / 255);
                }
                to[x + 3] = static_cast<unsigned char>(alpha);
            }
        }
        cairo_surface_mark_dirty(surface.get());
        // Replaces any stale entry left at the same address by a dead image.
        images[image.get()] = ConvertedImage{image, surface};
        return surface.get();
    }

    // Images no node holds any more are let go at the start of each frame.
    void ForgetDeadImages() {
        // Called by Render before painting. An image a node still holds keeps its converted
        // surface across frames.
        std::erase_if(images, [](const auto& entry) { return entry.second.image.expired(); });
    }
};

namespace {

// Fixed metrics in device-independent pixels; corner radii and padding that SceneStyle does not
// carry come from here.
constexpr float kButtonRadius = 8.0f;
constexpr float kInputRadius = 6.0f;
constexpr float kInputPadding = 10.0f;
constexpr float kCaretWidth = 1.5f;
constexpr float kFocusRingWidth = 2.0f;
constexpr float kFocusRingGap = 2.0f;
constexpr float kDisabledOpacity = 0.45f;
constexpr float kSelectionAlpha = 0.35f;
constexpr float kSliderTrack = 4.0f;
constexpr float kSliderThumb = 16.0f;
constexpr float kBusyStroke = 3.0f;
constexpr double kBusySweep = std::numbers::pi / 2;
constexpr double kBusyTurnMs = 1000.0;
constexpr float kCaptionPadding = 16.0f;
constexpr float kCaptionFontSize = 13.0f;
constexpr float kIconSize = 20.0f;
constexpr float kIconGap = 8.0f;
constexpr int kSemiBold = 600;
// Cairo refuses image surfaces larger than this on either side.
constexpr int kLargestSurface = 32767;

// Values of SceneStyle::secondaryStyle that DrawButton tells apart; every other value draws as
// quiet.
enum ButtonLook { kPrimary = 0, kSecondary = 1, kQuiet = 2 };

// Colour channels in 0..1 for cairo_set_source_rgba.
struct Rgba {
    double r;
    double g;
    double b;
    double a;
};

// Splits 0xAARRGGBB into channels, e.g. 0x80FF0000 gives r 1, g 0, b 0, a about 0.5.
Rgba ToRgba(std::uint32_t argb) {
    return Rgba{((argb >> 16) & 0xFF) / 255.0, ((argb >> 8) & 0xFF) / 255.0, (argb & 0xFF) / 255.0,
                ((argb >> 24) & 0xFF) / 255.0};
}

// Resolves kPaletteColor (0) to the palette's colour for the role; any other value, even a
// transparent one with colour bits, is kept.
std::uint32_t Pick(std::uint32_t styled, std::uint32_t palette) {
    return styled == kPaletteColor ? palette : styled;
}

// `alpha` multiplies the colour's own alpha; selections and disabled sliders use it to dim palette
// colours.
void SetColor(cairo_t* cr, std::uint32_t argb, double alpha = 1.0) {
    const Rgba c = ToRgba(argb);
    cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a * alpha);
}

// Draw items with NaN or infinite rectangles are skipped, so Cairo never gets non-finite
// coordinates from the scene.
bool IsFiniteRect(const SceneRect& r) {
    return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) &&
           std::isfinite(r.height);
}

// The radius is clamped to half the shorter side: a 40 x 20 rectangle with radius 30 gets radius
// 10, a pill. Zero or negative radius gives a plain rectangle. Otherwise four quarter arcs run
// clockwise from the top-right corner in a new sub-path, so earlier path parts are not joined to
// it.
void RoundedRect(cairo_t* cr, const SceneRect& r, double radius) {
    radius = std::clamp(radius, 0.0, std::min(r.width, r.height) / 2.0);
    if (radius <= 0) {
        cairo_rectangle(cr, r.x, r.y, r.width, r.height);
        return;
    }
    const double right = r.x + r.width;
    const double bottom = r.y + r.height;
    cairo_new_sub_path(cr);
    cairo_arc(cr, right - radius, r.y + radius, radius, -std::numbers::pi / 2, 0);
    cairo_arc(cr, right - radius, bottom - radius, radius, 0, std::numbers::pi / 2);
    cairo_arc(cr, r.x + radius, bottom - radius, radius, std::numbers::pi / 2, std::numbers::pi);
    cairo_arc(cr, r.x + radius, r.y + radius, radius, std::numbers::pi, 3 * std::numbers::pi / 2);
    cairo_close_path(cr);
}

// Shrinks on every side, never below zero size: a 10 x 6 rectangle inset by 4 becomes 2 x 0 at (4,
// 4).
SceneRect Inset(const SceneRect& r, float by) {
    return SceneRect{r.x + by, r.y + by, std::max(0.0f, r.width - 2 * by),
                     std::max(0.0f, r.height - 2 * by)};
}

// Deleters that let unique_ptr own Cairo surfaces, Cairo contexts, Pango layouts and font
// descriptions.
struct SurfaceDeleter {
    void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct ContextDeleter {
    void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};

struct LayoutDeleter {
    void operator()(PangoLayout* layout) const { g_object_unref(layout); }
};
using Layout = std::unique_ptr<PangoLayout, LayoutDeleter>;

struct FontDeleter {
    void operator()(PangoFontDescription* font) const { pango_font_description_free(font); }
};

// Builds a layout for `cr` with the scene's font family list, a weight clamped to 100..1000 and an
// absolute size clamped to 1..512 user units. The font description is freed on return; the layout
// keeps its own copy.
Layout MakeLayout(cairo_t* cr, std::string_view text, int weight, float size) {
    Layout layout(pango_cairo_create_layout(cr));
    std::unique_ptr<PangoFontDescription, FontDeleter> font(pango_font_description_new());
    pango_font_description_set_family(font.get(), kSceneFontFamilies);
    pango_font_description_set_weight(font.get(),
                                      static_cast<PangoWeight>(std::clamp(weight, 100, 1000)));
    pango_font_description_set_absolute_size(font.get(),
                                             std::clamp(size, 1.0f, 512.0f) * PANGO_SCALE);
    pango_layout_set_font_description(layout.get(), font.get());
    // Pango wants UTF-8; anything else is shown with replacement marks instead of failing.
    pango_layout_set_text(layout.get(), text.data(), static_cast<int>(text.size()));
    return layout;
}

// The renderer draws onto image surfaces; a context of the same kind gets the same font
// options, hence the same metrics.
cairo_t* MeasuringContext() {
    // One 1 x 1 surface and context per thread, built on first use and kept until the thread ends;
    // MeasureLayout reuses them instead of creating a context per call.
    thread_local const std::unique_ptr<cairo_surface_t, SurfaceDeleter> surface(
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1));
    thread_local const std::unique_ptr<cairo_t, ContextDeleter> cr(cairo_create(surface.get()));
    return cr.get();
}

// A positive wrap width bounds the lines and wraps at words, then characters; otherwise lines have
// unbounded width and break only at newlines. The result is the layout's pixel size.
TextExtent MeasureLayout(std::string_view text, const SceneStyle& style, float wrapWidth) {
    Layout layout = MakeLayout(MeasuringContext(), text, style.fontWeight, style.fontSize);
    if (wrapWidth > 0) {
        pango_layout_set_width(layout.get(), static_cast<int>(wrapWidth * PANGO_SCALE));
        pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
    }
    int width = 0;
    int height = 0;
    pango_layout_get_pixel_size(layout.get(), &width, &height);
    return {static_cast<float>(width), static_cast<float>(height)};
}

// A window places everything again whenever a text changes; most texts measure as before.
// The cache forgets everything once it holds this many (texts such as a running timer would
// otherwise pile up).
constexpr std::size_t kCachedExtents = 2048;
using ExtentKey = std::tuple<std::string, std::int32_t, float, float>;

// Text laid out in its box. Drawing and hit-testing both take it from here, so a press lands
// on the character that is shown under it.
struct TextBlock {
    // The layout that is drawn and queried; the box's left edge is its horizontal origin.
    Layout layout;
    // Where the layout's origin goes.
    double top = 0;
};

// Lays text out in `box` by the keypad alignment (7 8 9 / 4 5 6 / 1 2 3), wrapping at words.
std::optional<TextBlock> LayOutText(cairo_t* cr, const SceneRect& box, std::string_view text,
                                    const SceneStyle& style, bool wrap) {
    // Empty text or a box without area gives no block; callers then draw nothing or, for
    // TextIndexAt, report index 0.
    if (text.empty() || box.width <= 0 || box.height <= 0) {
        return std::nullopt;
    }
    // A glyph takes at least a third of the font size across and the size down: more
    // characters than fit the box cannot show, and laying them out would only cost time.
    const double size = std::clamp(static_cast<double>(style.fontSize), 1.0, 512.0);
    // Upper bound on visible characters. A 100 x 40 box at font size 15 gives (100 / 5 + 1) * (40
    // / 15 + 1), about 77. A longer text is cut to that many characters, at a character boundary
    // from TextByteOffset.
    const double fits = (box.width / (size / 3) + 1) * (box.height / size + 1);
    if (fits < static_cast<double>(text.size())) {
        text = text.substr(0, TextByteOffset(text, static_cast<std::size_t>(fits)));
    }
    TextBlock block{MakeLayout(cr, text, style.fontWeight, style.fontSize)};
    PangoLayout* layout = block.layout.get();
    // Keypad alignment mapped to a column and a row: 7 gives column 0 and row 2 (top-left), 5
    // gives column 1 and row 1 (centre), 3 gives column 2 and row 0 (bottom-right).
    const int column = (style.alignment - 1) % 3;  // 0 left, 1 centre, 2 right
    const int row = (style.alignment - 1) / 3;     // 0 bottom, 1 middle, 2 top
    // The layout always spans the full box width, so Pango's own alignment places each line inside
    // the box.
    pango_layout_set_width(layout, static_cast<int>(box.width * PANGO_SCALE));
    if (wrap) {
        pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    } else {
        // Without wrapping, a text wider than the box ends in an ellipsis instead of running past
        // it.
        pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
    }
    pango_layout_set_alignment(layout, column == 0   ? PANGO_ALIGN_LEFT
                                       : column == 1 ? PANGO_ALIGN_CENTER
                                                     : PANGO_ALIGN_RIGHT);
    int width = 0;
    int height = 0;
    pango_layout_get_pixel_size(layout, &width, &height);
    // Vertical placement uses the laid-out height: a 20 px high block in a 50 px box at y 10
    // starts at 10 (top), 25 (middle) or 40 (bottom). Taller text starts above the box when
    // centred or bottom-aligned.
    block.top = row == 2   ? box.y
                : row == 1 ? box.y + (box.height - height) / 2.0
                           : box.y + box.height - height;
    return block;
}

// The selected bytes [from, to) of a laid-out text, line by line, as filled rectangles.
void FillSelection(cairo_t* cr, const SceneRect& box, const TextBlock& block, int from, int to) {
    // Walks every line of the layout. The selection's byte range is cut to each line's range, and
    // lines outside it add nothing.
    PangoLayoutIter* lines = pango_layout_get_iter(block.layout.get());
    do {
        PangoLayoutLine* line = pango_layout_iter_get_line_readonly(lines);
        const int start = std::max(from, line->start_index);
        const int end = std::min(to, line->start_index + line->length);
        int top = 0;
        int bottom = 0;
        pango_layout_iter_get_line_yrange(lines, &top, &bottom);
        PangoRectangle logical{};
        // The line's logical x carries the alignment offset, which the x ranges from
        // pango_layout_line_get_x_ranges do not include.
        pango_layout_iter_get_line_extents(lines, nullptr, &logical);
        int* ranges = nullptr;
        int count = 0;
        if (start < end) {
            pango_layout_line_get_x_ranges(line, start, end, &ranges, &count);
        }
        for (int i = 0; i < count; ++i) {
            // Ranges come in pairs of start and end, in Pango units from the line's start; they
            // are turned into user units and placed at the box's left edge and the block's top.
            const double x0 = (logical.x + ranges[2 * i]) / static_cast<double>(PANGO_SCALE);
            const double x1 = (logical.x + ranges[2 * i + 1]) / static_cast<double>(PANGO_SCALE);
            cairo_rectangle(cr, box.x + x0, block.top + top / static_cast<double>(PANGO_SCALE),
                            x1 - x0, (bottom - top) / static_cast<double>(PANGO_SCALE));
        }
        g_free(ranges);
    } while (pango_layout_iter_next_line(lines));
    pango_layout_iter_free(lines);
    // All rectangles of all lines are filled at once, with the source colour the caller set
    // beforehand.
    cairo_fill(cr);
}

// Draws text laid out by LayOutText, clipped to its box.
void DrawText(cairo_t* cr, const SceneRect& box, std::string_view text, const SceneStyle& style,
              std::uint32_t color, bool wrap) {
    // The text is laid out again on every draw; only the extents of MeasureText are cached.
    const std::optional<TextBlock> block = LayOutText(cr, box, text, style, wrap);
    if (!block) {
        return;
    }
    // The clip is confined to the box between save and restore, so text that overflows does not
    // spill onto neighbours.
    cairo_save(cr);
    cairo_rectangle(cr, box.x, box.y, box.width, box.height);
    cairo_clip(cr);
    SetColor(cr, color);
    cairo_move_to(cr, box.x, block->top);
    pango_cairo_show_layout(cr, block->layout.get());
    cairo_restore(cr);
}

// Moves and scales the drawing of `node` by its own and its ancestors' content transform.
void ApplyContentTransform(cairo_t* cr, const Scene& scene, const SceneNode& node,
                           const SceneRect& rect) {
    // Content offsets of the node and every ancestor add up, so a fading parent moves its whole
    // subtree. Scale comes from the node alone and is not passed on to children, which are
    // separate draw items. Non-finite values are ignored.
    double dx = 0;
    double dy = 0;
    double sx = 1;
    double sy = 1;
    for (const SceneNode* at = &node; at != nullptr;
         at = at->parent == kNoNode ? nullptr : scene.Find(at->parent)) {
        if (std::isfinite(at->contentOffsetX) && std::isfinite(at->contentOffsetY)) {
            dx += at->contentOffsetX;
            dy += at->contentOffsetY;
        }
        if (at == &node && std::isfinite(at->scaleX) && std::isfinite(at->scaleY)) {
            sx = at->scaleX;
            sy = at->scaleY;
        }
    }
    cairo_translate(cr, dx, dy);
    // Scales about the centre of the node's drawn rectangle, so a node shrinking to 0.9 stays
    // centred. The scale is kept at 0.001 or more so the matrix never becomes singular.
    if (sx != 1.0 || sy != 1.0) {
        const double cx = rect.x + rect.width / 2.0;
        const double cy = rect.y + rect.height / 2.0;
        cairo_translate(cr, cx, cy);
        cairo_scale(cr, std::max(sx, 0.001), std::max(sy, 0.001));
        cairo_translate(cr, -cx, -cy);
    }
}

// Where a text input's line sits. Drawing and hit-testing both take it from here, so a click
// lands on the character that is shown under it.
struct TextInputLine {
    // Laid out from the node's text with any composition inserted at the caret.
    Layout layout;
    // Inside the border; the text is clipped to it.
    SceneRect box;
    // Byte offsets in the laid-out text: the caret, and the end of the composition shown
    // there (the caret is drawn after it).
    std::size_t caretByte = 0;
    std::size_t compositionEnd = 0;
    // The layout's origin, already moved left to keep the caret in view.
    double x = 0;
    double y = 0;
    int height = 0;
    // The drawn caret, from the origin, in Pango units.
    int caretPangoX = 0;

    double CaretX() const { return caretPangoX / static_cast<double>(PANGO_SCALE); }
};

// `composition` is what the input method is composing into this input (empty when it is not
// the focused one).
TextInputLine LayOutTextInput(cairo_t* cr, const SceneNode& node, const SceneRect& rect,
                              std::string_view composition) {
    // The box is inset by half the padding (5 px); the text origin sits another 5 px inside it.
    TextInputLine line;
    line.box = Inset(rect, kInputPadding / 2);
    // The composition shows where it will land: at the caret.
    std::string shown = node.text;
    line.caretByte = TextByteOffset(node.text, node.caret);
    line.compositionEnd = line.caretByte;
    if (!composition.empty()) {
        shown.insert(line.caretByte, composition);
        line.compositionEnd = line.caretByte + composition.size();
    }
    line.layout = MakeLayout(cr, shown, node.style.fontWeight, node.style.fontSize);
    // Single-paragraph mode keeps the input on one line even when the text holds newlines.
    pango_layout_set_single_paragraph_mode(line.layout.get(), TRUE);
    int width = 0;
    pango_layout_get_pixel_size(line.layout.get(), &width, &line.height);
    PangoRectangle caret{};
    // The caret's position comes from the composition's end, so it is drawn after the text being
    // composed; with no composition both offsets are the caret's byte.
    pango_layout_index_to_pos(line.layout.get(), static_cast<int>(line.compositionEnd), &caret);
    line.caretPangoX = caret.x;
    // Keep the caret in view: scroll the line left when it would run out of the box.
    const double shift = std::max(0.0, line.CaretX() - (line.box.width - kInputPadding));
    line.x = line.box.x + kInputPadding / 2 - shift;
    // Centres the line vertically in the inner box; a line taller than the box starts above it.
    line.y = line.box.y + (line.box.height - line.height) / 2.0;
    return line;
}

// Paints one frame. It holds references to the scene, options, palette and cache for a single
// Render call only.
class Painter {
  public:
    Painter(cairo_t* cr, const Scene& scene, const RenderOptions& options,
            SceneRenderer::IconCache& icons)
        : cr_(cr), scene_(scene), options_(options), palette_(options.palette), icons_(icons) {}

    // Clears the target to the window background, then draws items in draw-list order, so later
    // items cover earlier ones.
    void Paint() {
        SetColor(cr_, palette_.windowBackground);
        cairo_paint(cr_);
        for (const DrawItem& item : scene_.DrawList()) {
            if (!item.shown || !IsFiniteRect(item.rect) || !IsFiniteRect(item.clip)) {
                continue;
            }
            const SceneNode& node = scene_.nodes()[item.index];
            cairo_save(cr_);
            // The clip is set before the content transform, so it stays in untransformed scene
            // coordinates: content a fade moves is still clipped by its ancestors' bounds.
            cairo_rectangle(cr_, item.clip.x, item.clip.y, item.clip.width, item.clip.height);
            cairo_clip(cr_);
            const double opacity = EffectiveOpacity(node);
            // A partly transparent node is drawn into a group and composited once at its opacity,
            // so its overlapping parts (fill, border, text) do not show through each other. The
            // busy arc drawn over it fades with it.
            if (opacity < 1.0) {
                cairo_push_group(cr_);
            }
            ApplyContentTransform(cr_, scene_, node, item.rect);
            DrawNode(node, item.rect);
            if (scene_.busy().running && scene_.busy().node == node.id) {
                DrawBusy(node, item.rect);
            }
            if (opacity < 1.0) {
                cairo_pop_group_to_source(cr_);
                cairo_paint_with_alpha(cr_, opacity);
            }
            cairo_restore(cr_);
        }
    }

  private:
    // A node fades with everything above it in the tree.
    double EffectiveOpacity(const SceneNode& node) const {
        // Product of the clamped opacities of the node and all its ancestors, with non-finite ones
        // counted as 1. A 0.5 node under a 0.5 parent draws at 0.25; each draw item is composited
        // on its own, so the product is the only place parent opacity applies.
        double opacity = 1.0;
        for (const SceneNode* at = &node; at != nullptr;
             at = at->parent == kNoNode ? nullptr : scene_.Find(at->parent)) {
            const double own = std::isfinite(at->opacity) ? at->opacity : 1.0;
            opacity *= std::clamp(own, 0.0, 1.0);
        }
        return opacity;
    }

    // The fill is skipped when its alpha byte is 0, including kPaletteColor, so a panel with no
    // fill colour draws only its border. The border is stroked on a rectangle inset by half its
    // width, so the stroke stays inside the bounds. The radius shrinks by the same half, e.g.
    // width 2 and radius 8 give radius 7, to keep the curves concentric.
    void FillAndBorder(const SceneNode& node, const SceneRect& rect, std::uint32_t fill,
                       double radius) {
        if (((fill >> 24) & 0xFF) != 0) {
            RoundedRect(cr_, rect, radius);
            SetColor(cr_, fill);
            cairo_fill(cr_);
        }
        if (node.style.borderWidth > 0 && std::isfinite(node.style.borderWidth)) {
            const float half = node.style.borderWidth / 2;
            RoundedRect(cr_, Inset(rect, half), std::max(0.0, radius - half));
            SetColor(cr_, Pick(node.style.borderColor, palette_.border));
            cairo_set_line_width(cr_, node.style.borderWidth);
            cairo_stroke(cr_);
        }
    }

    // Children are not drawn here; each descendant has its own draw item later in the list.
    void DrawNode(const SceneNode& node, const SceneRect& rect) {
        switch (node.kind) {
            // Input surfaces draw like panels: fill and border, then image, then icon in the text
            // colour.
            case NodeKind::Panel:
            case NodeKind::InputSurface:
                FillAndBorder(node, rect, node.style.fillColor, node.style.cornerRadius);
                DrawImage(node, rect);
                DrawIcon(node, rect, Pick(node.style.textColor, palette_.text));
                break;
            case NodeKind::ScrollView:
                FillAndBorder(node, rect, node.style.fillColor, node.style.cornerRadius);
                break;
            case NodeKind::Surface:
                DrawSurface(node, rect);
                break;
            case NodeKind::Button:
                DrawButton(node, rect);
                break;
            // Static text draws image, then selection highlight, then glyphs, each on top of the
            // last, with wrapping on.
            case NodeKind::Text:
                DrawImage(node, rect);
                DrawSelection(node, rect);
                DrawText(cr_, rect, node.text, node.style,
                         Pick(node.style.textColor, palette_.text), true);
                break;
            case NodeKind::TextInput:
                DrawTextInput(node, rect);
                break;
            case NodeKind::Slider:
                DrawSlider(node, rect);
                break;
        }
    }

    // The fill falls back to the window background, unlike panels, so a surface is opaque by
    // default. A non-empty text is drawn as a caption: semi-bold 13 px, left and vertically
    // centred (alignment 4), within 16 px padding and the top 44 px, ellipsized on one line.
    void DrawSurface(const SceneNode& node, const SceneRect& rect) {
        FillAndBorder(node, rect, Pick(node.style.fillColor, palette_.windowBackground),
                      node.style.cornerRadius);
        if (!node.text.empty()) {
            SceneStyle caption = node.style;
            caption.fontWeight = kSemiBold;
            caption.fontSize = kCaptionFontSize;
            caption.alignment = 4;
            const SceneRect bar{rect.x + kCaptionPadding, rect.y,
                                std::max(0.0f, rect.width - 2 * kCaptionPadding),
                                std::min(rect.height, kSurfaceCaptionHeight)};
            DrawText(cr_, bar, node.text, caption, Pick(node.style.textColor, palette_.text),
                     false);
        }
    }

    void DrawButton(const SceneNode& node, const SceneRect& rect) {
        // Hover and press show only when the button takes input: enabled, active and reachable
        // past any modal node.
        const bool active = scene_.IsActive(node.id, true) && scene_.IsReachable(node.id);
        const bool hovered = active && scene_.hovered() == node.id;
        const bool pressed = active && scene_.pressed() == node.id;
        const double radius = node.style.cornerRadius > 0 ? node.style.cornerRadius : kButtonRadius;
        std::uint32_t fill = 0;
        std::uint32_t text = 0;
        // The look picks the palette defaults: primary uses accent with its text colour, secondary
        // uses surface. Every other look keeps the style's fill as given, so a quiet button with
        // fill 0 has no background.
        switch (node.style.secondaryStyle) {
            case kPrimary:
                fill = Pick(node.style.fillColor, palette_.accent);
                text = Pick(node.style.textColor, palette_.textOnAccent);
                break;
            case kSecondary:
                fill = Pick(node.style.fillColor, palette_.surface);
                text = Pick(node.style.textColor, palette_.text);
                break;
            default:
                fill = node.style.fillColor;
                text = Pick(node.style.textColor, palette_.text);
                break;
        }
        // Pressed beats hovered, and the palette's pressed colour replaces even a styled fill. On
        // hover, primary keeps its fill and gets a veil instead.
        if (pressed) {
            fill = palette_.pressed;
        } else if (hovered) {
            fill = node.style.secondaryStyle == kPrimary ? fill : palette_.hover;
        }
        // An inactive button is drawn into a group and painted at 45 % opacity, so fill, icon and
        // label dim together.
        if (!active) {
            cairo_push_group(cr_);
        }
        FillAndBorder(node, rect, fill, radius);
        if (hovered && node.style.secondaryStyle == kPrimary) {
            // A light veil over the accent, so hovering shows on the strongest colour too.
            RoundedRect(cr_, rect, radius);
            cairo_set_source_rgba(cr_, 1, 1, 1, 0.18);
            cairo_fill(cr_);
        }
        SceneRect label = Inset(rect, 4);
        // An icon-only button centres a 20 px icon. With text, the icon sits 10 px from the left
        // and the label starts 8 px after it. For example, a button at x 0 and width 200 gets its
        // label at x 38 with width 152.
        if (!node.icon.empty()) {
            const float iconX =
                node.text.empty() ? rect.x + (rect.width - kIconSize) / 2 : rect.x + kInputPadding;
            DrawIcon(node,
                     SceneRect{iconX, rect.y + (rect.height - kIconSize) / 2, kIconSize, kIconSize},
                     text);
            if (!node.text.empty()) {
                label.x = iconX + kIconSize + kIconGap;
                label.width = std::max(0.0f, rect.x + rect.width - label.x - kInputPadding);
            }
        }
        SceneStyle style = node.style;
        // Button labels are at least semi-bold; a heavier style weight is kept.
        style.fontWeight = std::max(style.fontWeight, kSemiBold);
        DrawText(cr_, label, node.text, style, text, false);
        if (!active) {
            cairo_pop_group_to_source(cr_);
            cairo_paint_with_alpha(cr_, kDisabledOpacity);
        }
        // The ring is drawn outside the dimming group and only for an active button, so a disabled
        // button never shows focus.
        if (active && scene_.focus() == node.id) {
            DrawFocusRing(rect, radius);
        }
    }

    void DrawFocusRing(const SceneRect& rect, double radius) {
        // The ring's centre line runs 3 px outside the bounds, so the 2 px stroke covers 2 to 4 px
        // outside. The radius grows by the same 3 px to stay concentric.
        const float out = kFocusRingGap + kFocusRingWidth / 2;
        RoundedRect(
            cr_, SceneRect{rect.x - out, rect.y - out, rect.width + 2 * out, rect.height + 2 * out},
            radius + out);
        SetColor(cr_, palette_.accent);
        cairo_set_line_width(cr_, kFocusRingWidth);
        cairo_stroke(cr_);
    }

    // The selected part of a selectable text, behind its characters.
    void DrawSelection(const SceneNode& node, const SceneRect& rect) {
        if (!node.selectable || node.selectionAnchor == node.caret) {
            return;
        }
        // Laid out exactly as the following DrawText call does (same box, style and wrapping), so
        // the highlight lines up with the glyphs.
        const std::optional<TextBlock> block = LayOutText(cr_, rect, node.text, node.style, true);
        if (!block) {
            return;
        }
        // Anchor and caret count characters; the layout works in bytes, so both ends are converted
        // and ordered.
        const std::size_t from =
            TextByteOffset(node.text, std::min(node.selectionAnchor, node.caret));
        const std::size_t to =
            TextByteOffset(node.text, std::max(node.selectionAnchor, node.caret));
        cairo_save(cr_);
        cairo_rectangle(cr_, rect.x, rect.y, rect.width, rect.height);
        cairo_clip(cr_);
        SetColor(cr_, palette_.accent, kSelectionAlpha);
        FillSelection(cr_, rect, *block, static_cast<int>(from), static_cast<int>(to));
        cairo_restore(cr_);
    }

    void DrawTextInput(const SceneNode& node, const SceneRect& rect) {
        const bool focused = scene_.focus() == node.id;
        // The border is stroked half a pixel inside the bounds, so a 1 px line covers whole pixels
        // at scale 1. Focus switches it to the accent at 2 px, regardless of the style's border
        // colour.
        RoundedRect(cr_, rect, kInputRadius);
        SetColor(cr_, Pick(node.style.fillColor, palette_.surface));
        cairo_fill(cr_);
        RoundedRect(cr_, Inset(rect, 0.5f), kInputRadius);
        SetColor(cr_, focused ? palette_.accent : Pick(node.style.borderColor, palette_.border));
        cairo_set_line_width(cr_, focused ? 2.0 : 1.0);
        cairo_stroke(cr_);

        const TextInputLine line = LayOutTextInput(
            cr_, node, rect, focused ? std::string_view(options_.composition) : std::string_view());
        PangoLayout* layout = line.layout.get();
        const SceneRect& box = line.box;
        const double x = line.x;
        const double y = line.y;
        const int height = line.height;
        cairo_save(cr_);
        cairo_rectangle(cr_, box.x, box.y, box.width, box.height);
        cairo_clip(cr_);
        // A selection is highlighted only while the input is focused, as one band the full line
        // height between the x positions of its two ends.
        if (focused && node.selectionAnchor != node.caret) {
            const std::size_t from =
                TextByteOffset(node.text, std::min(node.selectionAnchor, node.caret));
            const std::size_t to =
                TextByteOffset(node.text, std::max(node.selectionAnchor, node.caret));
            PangoRectangle a{};
            PangoRectangle b{};
            pango_layout_index_to_pos(layout, static_cast<int>(from), &a);
            pango_layout_index_to_pos(layout, static_cast<int>(to), &b);
            cairo_rectangle(cr_, x + a.x / static_cast<double>(PANGO_SCALE), y,
                            (b.x - a.x) / static_cast<double>(PANGO_SCALE), height);
            SetColor(cr_, palette_.accent, kSelectionAlpha);
            cairo_fill(cr_);
        }
        SetColor(cr_, Pick(node.style.textColor, palette_.text));
        cairo_move_to(cr_, x, y);
        pango_cairo_show_layout(cr_, layout);
        // A composition in progress gets a 1 px underline 1.5 px above the line's bottom, from the
        // caret byte to the drawn caret.
        if (line.compositionEnd > line.caretByte) {
            PangoRectangle start{};
            pango_layout_index_to_pos(layout, static_cast<int>(line.caretByte), &start);
            cairo_rectangle(cr_, x + start.x / static_cast<double>(PANGO_SCALE), y + height - 1.5,
                            (line.caretPangoX - start.x) / static_cast<double>(PANGO_SCALE), 1.0);
            cairo_fill(cr_);
        }
        if (focused) {
            // The caret is 1.5 px wide, as tall as the line, and always in the palette's text
            // colour.
            cairo_rectangle(cr_, x + line.CaretX(), y, kCaretWidth, height);
            SetColor(cr_, palette_.text);
            cairo_fill(cr_);
        }
        cairo_restore(cr_);
    }

    void DrawSlider(const SceneNode& node, const SceneRect& rect) {
        const bool active = scene_.IsActive(node.id, true) && scene_.IsReachable(node.id);
        const double alpha = active ? 1.0 : kDisabledOpacity;
        // The track is inset by half the thumb on each side, so the thumb's centre reaches the
        // track ends without the thumb leaving the bounds.
        const double left = rect.x + kSliderThumb / 2;
        const double width = std::max(0.0, static_cast<double>(rect.width - kSliderThumb));
        const double middle = rect.y + rect.height / 2;
        double fraction = 0;
        // Without a valid range (maximum not above minimum) the thumb sits at the start. The
        // subtraction runs in double, so a range spanning most of int32 cannot overflow. Example:
        // range 0..100, value 25 and rect width 216 give a 200 px track, with the thumb centre 50
        // px along it.
        if (node.sliderMaximum > node.sliderMinimum) {
            fraction = (static_cast<double>(node.sliderValue) - node.sliderMinimum) /
                       (static_cast<double>(node.sliderMaximum) - node.sliderMinimum);
        }
        // Clamped, so a value outside the range pins the thumb to an end.
        fraction = std::clamp(fraction, 0.0, 1.0);
        RoundedRect(
            cr_,
            SceneRect{static_cast<float>(left), static_cast<float>(middle - kSliderTrack / 2),
                      static_cast<float>(width), kSliderTrack},
            kSliderTrack / 2);
        SetColor(cr_, palette_.border, alpha);
        cairo_fill(cr_);
        RoundedRect(
            cr_,
            SceneRect{static_cast<float>(left), static_cast<float>(middle - kSliderTrack / 2),
                      static_cast<float>(width * fraction), kSliderTrack},
            kSliderTrack / 2);
        SetColor(cr_, palette_.accent, alpha);
        cairo_fill(cr_);
        // The thumb is an accent disc ringed by 2 px of window background, which separates it from
        // the filled track under it.
        cairo_arc(cr_, left + width * fraction, middle, kSliderThumb / 2, 0, 2 * std::numbers::pi);
        SetColor(cr_, palette_.accent, alpha);
        cairo_fill_preserve(cr_);
        SetColor(cr_, palette_.windowBackground, alpha);
        cairo_set_line_width(cr_, 2.0);
        cairo_stroke(cr_);
        if (active && scene_.focus() == node.id) {
            // The focus ring circles the thumb at radius 8 + 2 + 1 = 11 and is shown only when the
            // slider is active.
            cairo_arc(cr_, left + width * fraction, middle, kSliderThumb / 2 + kFocusRingGap + 1, 0,
                      2 * std::numbers::pi);
            SetColor(cr_, palette_.accent);
            cairo_set_line_width(cr_, kFocusRingWidth);
            cairo_stroke(cr_);
        }
    }

    // An arc going round once a second; its phase is the indicator's elapsed time.
    void DrawBusy(const SceneNode& node, const SceneRect& rect) {
        // The arc fits inside the node with room for its stroke; a node too small for a positive
        // radius shows nothing.
        const double radius = std::min(rect.width, rect.height) / 2.0 - kBusyStroke;
        if (radius <= 0) {
            return;
        }
        // The node's committedValue holds the elapsed milliseconds. The arc starts at the top
        // (-pi/2) and turns clockwise: 1250 ms gives phase 0.25 and a start at 0 rad (the right),
        // sweeping a quarter turn.
        const double phase = std::fmod(node.committedValue, kBusyTurnMs) / kBusyTurnMs;
        const double start = phase * 2 * std::numbers::pi - std::numbers::pi / 2;
        cairo_new_path(cr_);
        cairo_arc(cr_, rect.x + rect.width / 2.0, rect.y + rect.height / 2.0, radius, start,
                  start + kBusySweep);
        SetColor(cr_, palette_.accent);
        cairo_set_line_width(cr_, kBusyStroke);
        cairo_set_line_cap(cr_, CAIRO_LINE_CAP_ROUND);
        cairo_stroke(cr_);
    }

    // Fits the image into the node, keeping its proportions, centred.
    void DrawImage(const SceneNode& node, const SceneRect& rect) {
        // Images above 32767 px on either side are skipped before any Cairo surface is tried.
        const auto& image = node.image;
        if (!image || image->empty() || rect.width <= 0 || rect.height <= 0 ||
            image->width() > kLargestSurface || image->height() > kLargestSurface) {
            return;
        }
        cairo_surface_t* surface = icons_.Surface(image);
        if (surface == nullptr) {
            return;
        }
        // Scales by the tighter ratio and centres what is left: a 200 x 100 image in a 100 x 100
        // node gets fit 0.5 and draws 100 x 50, 25 px below the node's top.
        const double fit = std::min(rect.width / image->width(), rect.height / image->height());
        const double w = image->width() * fit;
        const double h = image->height() * fit;
        cairo_save(cr_);
        cairo_translate(cr_, rect.x + (rect.width - w) / 2, rect.y + (rect.height - h) / 2);
        cairo_scale(cr_, fit, fit);
        cairo_set_source_surface(cr_, surface, 0, 0);
        cairo_pattern_set_filter(cairo_get_source(cr_), CAIRO_FILTER_GOOD);
        cairo_paint(cr_);
        cairo_restore(cr_);
    }

    // The icon's view box is fitted into `box`; currentColor is the node's colour.
    void DrawIcon(const SceneNode& node, const SceneRect& box, std::uint32_t color) {
        // Nothing is drawn for no icon, an empty box or a document that did not parse.
        if (node.icon.empty() || box.width <= 0 || box.height <= 0) {
            return;
        }
        const SvgIcon* icon = icons_.Find(node.icon);
        if (icon == nullptr) {
            return;
        }
        cairo_save(cr_);
        cairo_translate(cr_, box.x, box.y);
        // Maps the view box onto the box: scale by box size over view box size, then move the view
        // box's origin to 0, 0.
        cairo_scale(cr_, box.width / icon->viewBoxWidth, box.height / icon->viewBoxHeight);
        cairo_translate(cr_, -icon->viewBoxX, -icon->viewBoxY);
        for (const SvgShape& shape : icon->shapes) {
            TracePath(shape.commands);
            const SvgPainting& paint = shape.painting;
            cairo_set_fill_rule(cr_, paint.fillRule == SvgFillRule::EvenOdd
                                         ? CAIRO_FILL_RULE_EVEN_ODD
                                         : CAIRO_FILL_RULE_WINDING);
            // Fill and stroke use the preserving calls so both act on the same traced path; the
            // path is cleared after each shape.
            if (paint.fill.kind != SvgPaintKind::None) {
                SetPaint(paint.fill, color, paint.opacity * paint.fillOpacity);
                cairo_fill_preserve(cr_);
            }
            if (paint.stroke.kind != SvgPaintKind::None && paint.strokeWidth > 0) {
                SetPaint(paint.stroke, color, paint.opacity * paint.strokeOpacity);
                cairo_set_line_width(cr_, paint.strokeWidth);
                cairo_set_line_cap(cr_, paint.lineCap == SvgLineCap::Round ? CAIRO_LINE_CAP_ROUND
                                        : paint.lineCap == SvgLineCap::Square
                                            ? CAIRO_LINE_CAP_SQUARE
                                            : CAIRO_LINE_CAP_BUTT);
                cairo_set_line_join(cr_,
                                    paint.lineJoin == SvgLineJoin::Round   ? CAIRO_LINE_JOIN_ROUND
                                    : paint.lineJoin == SvgLineJoin::Bevel ? CAIRO_LINE_JOIN_BEVEL
                                                                           : CAIRO_LINE_JOIN_MITER);
                cairo_set_miter_limit(cr_, paint.miterLimit);
                cairo_stroke_preserve(cr_);
            }
            cairo_new_path(cr_);
        }
        cairo_restore(cr_);
    }

    // Rebuilds one shape's path in view-box coordinates; the command kind decides how many points
    // are read.
    void TracePath(const std::vector<SvgCommand>& commands) {
        cairo_new_path(cr_);
        for (const SvgCommand& command : commands) {
            const auto& p = command.points;
            switch (command.kind) {
                case SvgCommandKind::MoveTo:
                    cairo_move_to(cr_, p[0].x, p[0].y);
                    break;
                case SvgCommandKind::LineTo:
                    cairo_line_to(cr_, p[0].x, p[0].y);
                    break;
                case SvgCommandKind::CubicTo:
                    cairo_curve_to(cr_, p[0].x, p[0].y, p[1].x, p[1].y, p[2].x, p[2].y);
                    break;
                case SvgCommandKind::ClosePath:
                    cairo_close_path(cr_);
                    break;
            }
        }
    }

    void SetPaint(const SvgPaint& paint, std::uint32_t currentColor, double alpha) {
        // An explicit RGB paint is drawn opaque, with alpha coming only from `alpha`; every other
        // paint kind takes the caller's colour.
        const std::uint32_t argb =
            paint.kind == SvgPaintKind::Rgb ? (0xFF000000u | paint.rgb) : currentColor;
        SetColor(cr_, argb, std::clamp(alpha, 0.0, 1.0));
    }

    cairo_t* cr_;
    const Scene& scene_;
    const RenderOptions& options_;
    const ScenePalette& palette_;
    SceneRenderer::IconCache& icons_;
};

}  // namespace

namespace {

// A non-finite, zero or negative display scale falls back to 1.
double ScaleOf(const RenderOptions& options) {
    return std::isfinite(options.scale) && options.scale > 0 ? options.scale : 1.0;
}

// A text input laid out in a context transformed as Render transforms it when it draws the
// input.
struct MeasuredInput {
    // The surface and context stay alive with the line, so callers can map coordinates through the
    // same transform the line was laid out under.
    std::unique_ptr<cairo_surface_t, SurfaceDeleter> surface;
    std::unique_ptr<cairo_t, ContextDeleter> cr;
    TextInputLine line;
};

// Null unless the node exists, is a text input, and has a shown draw item with finite rectangle
// and clip, i.e. only when Render would draw it.
std::optional<MeasuredInput> MeasureTextInput(const Scene& scene, NodeId input,
                                              const RenderOptions& options) {
    const SceneNode* node = scene.Find(input);
    if (node == nullptr || node->kind != NodeKind::TextInput) {
        return std::nullopt;
    }
    for (const DrawItem& item : scene.DrawList()) {
        if (item.id != input) {
            continue;
        }
        if (!item.shown || !IsFiniteRect(item.rect) || !IsFiniteRect(item.clip)) {
            return std::nullopt;
        }
        MeasuredInput measured;
        // The same kind of surface as Render's, so fonts get the same options and metrics.
        measured.surface.reset(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1));
        measured.cr.reset(cairo_create(measured.surface.get()));
        if (cairo_status(measured.cr.get()) != CAIRO_STATUS_SUCCESS) {
            return std::nullopt;
        }
        const double scale = ScaleOf(options);
        // Same order as Render and Paint: display scale first, then the node's content transform,
        // so layout and coordinate mapping match the drawn input.
        cairo_scale(measured.cr.get(), scale, scale);
        ApplyContentTransform(measured.cr.get(), scene, *node, item.rect);
        measured.line = LayOutTextInput(
            measured.cr.get(), *node, item.rect,
            scene.focus() == input ? std::string_view(options.composition) : std::string_view());
        return measured;
    }
    return std::nullopt;
}

// Counts bytes before `byte` that are not UTF-8 continuation bytes, the rule TextCharacterCount
// uses; a byte past the end counts the whole text.
std::size_t CharactersBefore(std::string_view text, std::size_t byte) {
    return static_cast<std::size_t>(std::count_if(
        text.begin(), text.begin() + static_cast<std::ptrdiff_t>(std::min(byte, text.size())),
        [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Cairo's PNG stream callback: appends each chunk to the std::string passed as closure.
cairo_status_t AppendPng(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

}  // namespace

SceneRenderer::~SceneRenderer() = default;

// Loads nothing when the folder is empty or not a directory; the error_code form of is_directory
// keeps a failing check from throwing.
SceneRenderer::SceneRenderer(const std::filesystem::path& fontFolder)
    : icons_(std::make_unique<IconCache>()) {
    std::error_code error;
    if (!fontFolder.empty() && std::filesystem::is_directory(fontFolder, error)) {
        // The product's own font files beside the executable win over the system's.
        FcConfigAppFontAddDir(nullptr, reinterpret_cast<const FcChar8*>(fontFolder.c_str()));
    }
}

std::optional<std::size_t> SceneRenderer::TextInputIndexAt(const Scene& scene, NodeId input,
                                                           float x,
                                                           const RenderOptions& options) const {
    // Null for an input Render would not draw or a non-finite x.
    std::optional<MeasuredInput> measured = MeasureTextInput(scene, input, options);
    if (!measured || !std::isfinite(x)) {
        return std::nullopt;
    }
    const TextInputLine& line = measured->line;
    // From the scene into the layout: undo the scale and content transform Render applies.
    double deviceX = x * ScaleOf(options);
    // Only x matters: the hit is taken at the vertical middle of the line, so any point at that x
    // maps to the same character.
    double deviceY = 0;
    cairo_device_to_user(measured->cr.get(), &deviceX, &deviceY);
    // Clamped before the integer conversion, so far-off points cannot overflow Pango's int
    // coordinates.
    const double layoutX = std::clamp((deviceX - line.x) * PANGO_SCALE, -1e9, 1e9);
    int index = 0;
    int trailing = 0;
    pango_layout_xy_to_index(line.layout.get(), static_cast<int>(std::lround(layoutX)),
                             line.height * PANGO_SCALE / 2, &index, &trailing);
    const std::string_view shown = pango_layout_get_text(line.layout.get());
    // `trailing` counts characters past `index` when the point is on a character's right half.
    std::size_t byte = std::min(static_cast<std::size_t>(std::max(index, 0)), shown.size());
    // Steps forward one whole character per trailing count, using the UTF-8 encoding, without
    // passing the end of the shown text.
    for (; trailing > 0 && byte < shown.size(); --trailing) {
        byte = static_cast<std::size_t>(g_utf8_next_char(shown.data() + byte) - shown.data());
    }
    byte = std::min(byte, shown.size());
    // The index is given in the node's own text, with the composition removed. Before the caret,
    // positions are the same in both. Inside the composition, the result is the caret. Past it,
    // the composition's characters are subtracted. Example: text "abc", caret 1, composition "xy"
    // gives "axybc", and a hit at byte 4 gives 4 - 2 = 2, the "c".
    if (byte <= line.caretByte) {
        return CharactersBefore(shown, byte);
    }
    const std::size_t caret = CharactersBefore(shown, line.caretByte);
    if (byte <= line.compositionEnd) {
        return caret;
    }
    return CharactersBefore(shown, byte) -
           CharactersBefore(shown.substr(line.caretByte), line.compositionEnd - line.caretByte);
}

// Character index under a point in a static text, through the same layout DrawText uses; null when
// the node is not a shown Text or the point is not finite.
std::optional<std::size_t> SceneRenderer::TextIndexAt(const Scene& scene, NodeId text,
                                                      ScenePoint point,
                                                      const RenderOptions& options) const {
    const SceneNode* node = scene.Find(text);
    if (node == nullptr || node->kind != NodeKind::Text || !std::isfinite(point.x) ||
        !std::isfinite(point.y)) {
        return std::nullopt;
    }
    for (const DrawItem& item : scene.DrawList()) {
        if (item.id != text) {
            continue;
        }
        if (!item.shown || !IsFiniteRect(item.rect)) {
            return std::nullopt;
        }
        // Laid out in a context transformed as Render transforms it when it draws the text.
        const std::unique_ptr<cairo_surface_t, SurfaceDeleter> surface(
            cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1));
        const std::unique_ptr<cairo_t, ContextDeleter> cr(cairo_create(surface.get()));
        const double scale = ScaleOf(options);
        cairo_scale(cr.get(), scale, scale);
        ApplyContentTransform(cr.get(), scene, *node, item.rect);
        const std::optional<TextBlock> block =
            LayOutText(cr.get(), item.rect, node->text, node->style, true);
        if (!block) {
            // Empty text or a box without area has no layout; every point then maps to character
            // 0.
            return 0;
        }
        double x = point.x * scale;
        double y = point.y * scale;
        // Back from scene coordinates into layout space by inverting the scale and content
        // transform, then relative to the box's left edge and the block's top.
        cairo_device_to_user(cr.get(), &x, &y);
        int index = 0;
        int trailing = 0;
        pango_layout_xy_to_index(
            block->layout.get(),
            static_cast<int>(std::clamp((x - item.rect.x) * PANGO_SCALE, -1e9, 1e9)),
            static_cast<int>(std::clamp((y - block->top) * PANGO_SCALE, -1e9, 1e9)), &index,
            &trailing);
        const std::string_view shown = pango_layout_get_text(block->layout.get());
        std::size_t byte = std::min(static_cast<std::size_t>(std::max(index, 0)), shown.size());
        for (; trailing > 0 && byte < shown.size(); --trailing) {
            byte = static_cast<std::size_t>(g_utf8_next_char(shown.data() + byte) - shown.data());
        }
        // Converted from a byte offset to the characters before it, the unit carets and selections
        // use.
        return CharactersBefore(shown, std::min(byte, shown.size()));
    }
    return std::nullopt;
}

// The drawn caret's rectangle in scene coordinates, with content offset and scale, for placing the
// input method's window; null when the input is not drawn.
std::optional<SceneRect> SceneRenderer::TextInputCaret(const Scene& scene, NodeId input,
                                                       const RenderOptions& options) const {
    std::optional<MeasuredInput> measured = MeasureTextInput(scene, input, options);
    if (!measured) {
        return std::nullopt;
    }
    const TextInputLine& line = measured->line;
    double left = line.x + line.CaretX();
    double top = line.y;
    double right = left + kCaretWidth;
    double bottom = top + line.height;
    // Both corners go through the same transform as the drawing. Dividing by the display scale
    // returns scene units, and min and abs keep the width and height positive.
    cairo_user_to_device(measured->cr.get(), &left, &top);
    cairo_user_to_device(measured->cr.get(), &right, &bottom);
    const double scale = ScaleOf(options);
    return SceneRect{static_cast<float>(std::min(left, right) / scale),
                     static_cast<float>(std::min(top, bottom) / scale),
                     static_cast<float>(std::abs(right - left) / scale),
                     static_cast<float>(std::abs(bottom - top) / scale)};
}

void SceneRenderer::Render(const Scene& scene, std::span<std::uint8_t> pixels, int width,
                           int height, int stride, const RenderOptions& options) const {
    // The buffer must hold `height` rows of `stride` bytes, with each row at least 4 bytes per
    // pixel; otherwise std::invalid_argument is thrown before Cairo sees it.
    if (width <= 0 || height <= 0 || stride < width * 4 ||
        pixels.size() < static_cast<std::size_t>(stride) * static_cast<std::size_t>(height)) {
        throw std::invalid_argument("Invalid render target");
    }
    // Cairo draws straight into the caller's pixels and does not own them, so the buffer must
    // outlive this call only.
    std::unique_ptr<cairo_surface_t, SurfaceDeleter> surface(cairo_image_surface_create_for_data(
        pixels.data(), CAIRO_FORMAT_ARGB32, width, height, stride));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
        throw std::runtime_error("Cannot create render surface");
    }
    std::unique_ptr<cairo_t, ContextDeleter> cr(cairo_create(surface.get()));
    const double scale = ScaleOf(options);
    // Scene units are device-independent pixels; the scale maps them onto the buffer's device
    // pixels.
    cairo_scale(cr.get(), scale, scale);
    icons_->ForgetDeadImages();
    Painter(cr.get(), scene, options, *icons_).Paint();
    // Flushed so every drawing operation has reached the caller's pixels before returning.
    cairo_surface_flush(surface.get());
}

void SceneRenderer::RenderToPng(const Scene& scene, const std::filesystem::path& file, int width,
                                int height, const RenderOptions& options) const {
    const double scale = ScaleOf(options);
    // The size is given in scene units and rounded up to whole pixels: 1000 x 760 at scale 1.5
    // gives 1500 x 1140.
    const int pixelWidth = static_cast<int>(std::ceil(width * scale));
    const int pixelHeight = static_cast<int>(std::ceil(height * scale));
    if (pixelWidth <= 0 || pixelHeight <= 0 || pixelWidth > kLargestSurface ||
        pixelHeight > kLargestSurface) {
        throw std::runtime_error("Invalid render size");
    }
    // Cairo's own stride, so the buffer meets its row alignment.
    const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, pixelWidth);
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(stride) * pixelHeight);
    Render(scene, pixels, pixelWidth, pixelHeight, stride, options);
    // Wraps the rendered pixels again only to encode them; the PNG is built in memory first, so
    // the file is replaced only with complete data.
    std::unique_ptr<cairo_surface_t, SurfaceDeleter> surface(cairo_image_surface_create_for_data(
        pixels.data(), CAIRO_FORMAT_ARGB32, pixelWidth, pixelHeight, stride));
    std::string png;
    // A failed encoding or an unsuccessful atomic replace both end in std::runtime_error.
    if (cairo_surface_write_to_png_stream(surface.get(), AppendPng, &png) != CAIRO_STATUS_SUCCESS ||
        platform::ReplaceFileAtomically(file, png) != platform::FileReplaceResult::Replaced) {
        throw std::runtime_error("Cannot write rendered scene");
    }
}

// Empty text measures 0 x 0 without touching Pango.
TextExtent MeasureText(std::string_view text, const SceneStyle& style, float wrapWidth) {
    if (text.empty()) {
        return {};
    }
    // One cache per thread, keyed by text, weight, size and the wrap width clamped to 0 or more,
    // so every non-positive width shares the unwrapped entry.
    thread_local std::map<ExtentKey, TextExtent> cache;
    ExtentKey key{std::string(text), style.fontWeight, style.fontSize, std::max(0.0f, wrapWidth)};
    if (const auto found = cache.find(key); found != cache.end()) {
        return found->second;
    }
    // When full, the whole cache is dropped before the new entry goes in, so it never holds more
    // than 2048 extents.
    if (cache.size() >= kCachedExtents) {
        cache.clear();
    }
    const TextExtent extent = MeasureLayout(text, style, wrapWidth);
    cache.emplace(std::move(key), extent);
    return extent;
}

}  // namespace oru::desktop

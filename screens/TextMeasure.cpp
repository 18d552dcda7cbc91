#include "screens/TextMeasure.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "desktop/SceneRenderer.h"

namespace oru::screens {
namespace {

struct SurfaceDeleter {
    void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct ContextDeleter {
    void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};
struct LayoutDeleter {
    void operator()(PangoLayout* layout) const { g_object_unref(layout); }
};
struct FontDeleter {
    void operator()(PangoFontDescription* font) const { pango_font_description_free(font); }
};

// The renderer draws onto image surfaces; a context of the same kind gets the same font
// options, hence the same metrics.
class MeasuringContext {
  public:
    MeasuringContext()
        : surface_(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1)),
          cr_(cairo_create(surface_.get())) {}

    cairo_t* get() const { return cr_.get(); }

  private:
    std::unique_ptr<cairo_surface_t, SurfaceDeleter> surface_;
    std::unique_ptr<cairo_t, ContextDeleter> cr_;
};

// A window places everything again whenever a text changes; most texts measure as before.
// The cache forgets everything once it holds this many (texts such as a running timer would
// otherwise pile up).
constexpr std::size_t kCachedExtents = 2048;

using ExtentKey = std::tuple<std::string, std::int32_t, float, float>;

TextExtent Measure(std::string_view text, const desktop::SceneStyle& style, float wrapWidth);

}  // namespace

TextExtent MeasureText(std::string_view text, const desktop::SceneStyle& style, float wrapWidth) {
    if (text.empty()) {
        return {};
    }
    // Screens are built and placed on the window's thread only.
    thread_local std::map<ExtentKey, TextExtent> cache;
    ExtentKey key{std::string(text), style.fontWeight, style.fontSize, std::max(0.0f, wrapWidth)};
    if (const auto found = cache.find(key); found != cache.end()) {
        return found->second;
    }
    if (cache.size() >= kCachedExtents) {
        cache.clear();
    }
    const TextExtent extent = Measure(text, style, wrapWidth);
    cache.emplace(std::move(key), extent);
    return extent;
}

namespace {

TextExtent Measure(std::string_view text, const desktop::SceneStyle& style, float wrapWidth) {
    thread_local const MeasuringContext context;
    std::unique_ptr<PangoLayout, LayoutDeleter> layout(pango_cairo_create_layout(context.get()));
    std::unique_ptr<PangoFontDescription, FontDeleter> font(pango_font_description_new());
    pango_font_description_set_family(font.get(), desktop::kSceneFontFamilies);
    pango_font_description_set_weight(
        font.get(), static_cast<PangoWeight>(std::clamp(style.fontWeight, 100, 1000)));
    pango_font_description_set_absolute_size(
        font.get(), std::clamp(style.fontSize, 1.0f, 512.0f) * PANGO_SCALE);
    pango_layout_set_font_description(layout.get(), font.get());
    pango_layout_set_text(layout.get(), text.data(), static_cast<int>(text.size()));
    if (wrapWidth > 0) {
        pango_layout_set_width(layout.get(), static_cast<int>(wrapWidth * PANGO_SCALE));
        pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
    }
    int width = 0;
    int height = 0;
    pango_layout_get_pixel_size(layout.get(), &width, &height);
    return {static_cast<float>(width), static_cast<float>(height)};
}

}  // namespace
}  // namespace oru::screens

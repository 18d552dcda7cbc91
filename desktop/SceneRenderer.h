#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "desktop/Scene.h"

// Draws a scene with Cairo (shapes, images, icons) and Pango (text), in the toolkit's own
// style. The unit is the device-independent pixel (96 DPI); `scale` is the window's DPI
// divided by 96.
namespace oru::desktop {

struct TextExtent {
    float width = 0;
    float height = 0;
};

// A text measured the way the renderer lays it out (same families, weight and size, wrapping
// at words), so screens can give it the room it will take: on one line when `wrapWidth` is 0
// or less, otherwise wrapped within `wrapWidth` (the width is the widest line's). The
// window's thread only; recent answers are kept, since screens measure the same texts again
// whenever they place their nodes.
TextExtent MeasureText(std::string_view text, const SceneStyle& style, float wrapWidth = 0);

struct RenderOptions {
    float scale = 1.0f;
    ScenePalette palette = kDefaultPalette;
    // The IME composition being typed into the focused text input, drawn at its caret.
    std::string composition;
};

class SceneRenderer {
  public:
    // Makes the "Outfit" font files in `fontFolder` (when it exists) known to this process.
    explicit SceneRenderer(const std::filesystem::path& fontFolder = {});
    ~SceneRenderer();
    SceneRenderer(const SceneRenderer&) = delete;
    SceneRenderer& operator=(const SceneRenderer&) = delete;

    // Paints the whole scene into a premultiplied BGRA buffer (Cairo's ARGB32 on a
    // little-endian machine) of the given size in device pixels; `stride` is in bytes.
    void Render(const Scene& scene, std::span<std::uint8_t> pixels, int width, int height,
                int stride, const RenderOptions& options) const;

    // The scene at `width` x `height` device-independent pixels, written as a PNG file
    // (replaced atomically). Throws std::runtime_error when the image cannot be made.
    void RenderToPng(const Scene& scene, const std::filesystem::path& file, int width, int height,
                     const RenderOptions& options) const;

    // Where a press at `x` (device-independent pixels, scene coordinates) puts the caret of the
    // TextInput `input`: the character boundary nearest to it, counted in characters, as the
    // input is drawn by Render with `options` (its scale, and the composition when the input
    // has focus). A press inside the composition gives the caret. std::nullopt when `input`
    // is not a text input that is drawn.
    std::optional<std::size_t> TextInputIndexAt(const Scene& scene, NodeId input, float x,
                                                const RenderOptions& options) const;
    // The character boundary of the Text `text` nearest to `point` (scene coordinates), as
    // Render draws the text with `options`, counted in characters; std::nullopt when `text`
    // is not a text that is drawn.
    std::optional<std::size_t> TextIndexAt(const Scene& scene, NodeId text, ScenePoint point,
                                           const RenderOptions& options) const;
    // The caret of the TextInput `input` as Render draws it with `options`, in
    // device-independent pixels; std::nullopt when `input` is not a text input that is drawn.
    std::optional<SceneRect> TextInputCaret(const Scene& scene, NodeId input,
                                            const RenderOptions& options) const;

    // Icons are parsed once per document text and images converted once per image, not on
    // every frame.
    struct IconCache;

  private:
    std::unique_ptr<IconCache> icons_;
};

// The family list the toolkit asks Pango for.
inline constexpr const char* kSceneFontFamilies = "Outfit,Manrope,sans-serif";

}  // namespace oru::desktop

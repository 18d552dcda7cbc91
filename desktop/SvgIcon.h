#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

// The toolkit's icons are small SVG documents held as text in the program. The reader takes the
// subset those icons use and turns it into paths of four absolute commands that any drawing library
// can replay, with each shape's painting resolved through its groups.
//
// What it understands: the root <svg> with its viewBox; <g>; <path d>, <circle>, <ellipse>, <rect>
// (rx/ry), <line>, <polyline>, <polygon>; the painting properties below as attributes or in a style
// attribute; display="none". Other elements are skipped with everything inside them (so <defs>,
// <clipPath>, <title> draw nothing); other attributes are ignored, except transform, which would
// move the geometry and is refused rather than drawn wrongly.
//
// Failures throw std::invalid_argument with one of these texts:
//   "Invalid icon document"       not well-formed markup, root not <svg>, nesting too deep
//   "Icon document is too large"  more than kSvgIconMaxBytes
//   "Invalid icon view box"       not four finite numbers with a positive width and height
//   "Invalid icon path data"      bad path data or points, or a number out of range
//   "Invalid icon attribute"      bad number, colour or keyword in a property or a shape
//   "Unsupported icon transform"  a transform on a drawn element
//   "Too many icon commands"      more than kSvgIconMaxCommands commands in the whole icon
namespace oru::desktop {

inline constexpr std::size_t kSvgIconMaxBytes = 64 * 1024;
inline constexpr std::size_t kSvgIconMaxCommands = 10'000;

enum class SvgPaintKind : std::uint8_t { None, CurrentColor, Rgb };

struct SvgPaint {
    SvgPaintKind kind = SvgPaintKind::None;
    std::uint32_t rgb = 0;  // 0xRRGGBB when kind is Rgb, 0 otherwise

    bool operator==(const SvgPaint&) const = default;
};

enum class SvgLineCap : std::uint8_t { Butt, Round, Square };
enum class SvgLineJoin : std::uint8_t { Miter, Round, Bevel };
enum class SvgFillRule : std::uint8_t { NonZero, EvenOdd };

// The initial values are SVG's, except the fill: an icon is a glyph drawn in its node's colour, so
// an unpainted shape fills with currentColor where a browser would use black.
struct SvgPainting {
    SvgPaint fill{SvgPaintKind::CurrentColor, 0};
    SvgPaint stroke{};
    float strokeWidth = 1;
    SvgLineCap lineCap = SvgLineCap::Butt;
    SvgLineJoin lineJoin = SvgLineJoin::Miter;
    float miterLimit = 4;
    SvgFillRule fillRule = SvgFillRule::NonZero;
    // The element's opacity multiplied by its groups' (a group is not composited apart).
    float opacity = 1;
    float fillOpacity = 1;
    float strokeOpacity = 1;

    bool operator==(const SvgPainting&) const = default;
};

struct SvgPoint {
    float x = 0;
    float y = 0;

    bool operator==(const SvgPoint&) const = default;
};

enum class SvgCommandKind : std::uint8_t { MoveTo, LineTo, CubicTo, ClosePath };

// MoveTo and LineTo use points[0]; CubicTo uses the two control points and the end point in that
// order; ClosePath none. Unused points are zero. Every LineTo, CubicTo and ClosePath has a MoveTo
// earlier in its subpath: after a ClosePath a drawing command gets its own MoveTo.
struct SvgCommand {
    SvgCommandKind kind = SvgCommandKind::MoveTo;
    std::array<SvgPoint, 3> points{};

    bool operator==(const SvgCommand&) const = default;
};

// Never empty, and always starting with a MoveTo.
struct SvgShape {
    SvgPainting painting;
    std::vector<SvgCommand> commands;
};

// Without a viewBox an icon has the toolkit's 24 by 24 box.
struct SvgIcon {
    float viewBoxX = 0;
    float viewBoxY = 0;
    float viewBoxWidth = 24;
    float viewBoxHeight = 24;
    std::vector<SvgShape> shapes;
};

struct SvgBounds {
    float left = 0;
    float top = 0;
    float right = 0;
    float bottom = 0;

    bool operator==(const SvgBounds&) const = default;
};

SvgIcon ParseSvgIcon(std::string_view document);

// The value of a `d` attribute alone. Empty (or blank) data gives no commands.
std::vector<SvgCommand> ParseSvgPathData(std::string_view pathData);

// The exact extent of the geometry (curve extremes, not control points; stroke width not included).
// A MoveTo that nothing is drawn from does not count. Nothing drawn: nullopt.
std::optional<SvgBounds> SvgPathBounds(std::span<const SvgCommand> commands);
std::optional<SvgBounds> SvgIconBounds(const SvgIcon& icon);

}  // namespace oru::desktop

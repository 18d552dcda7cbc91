/*
 * Tests the icon loader's entry points: ParseSvgPathData turns path text into SvgCommand records
 * that use only moveto, lineto, cubic and close; ParseSvgIcon reads a whole document into an
 * SvgIcon of shapes with inherited painting and a view box; and SvgPathBounds and SvgIconBounds
 * measure the result. Most tests are tables of input and expected output, each row checked in a
 * loop under SCOPED_TRACE so that a failure names its row. Describe and DescribeShapes print
 * commands as compact text for comparison, and PathError and IconError turn a thrown
 * std::invalid_argument into its message. The size, nesting and command-count limits are each
 * tried just inside and just past their boundary.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/SvgIcon.h"

namespace oru::desktop {
namespace {

// Coordinates rounded to thousandths, so arcs and quarter ellipses read as plain numbers.
std::string Number(float value) {
    // Rounding is done in double, so float noise is dropped: 0.6666667f becomes 0.667 and
    // 1.3333334f becomes 1.333, which is how the quadratic and ellipse expectations are written.
    double rounded = std::round(static_cast<double>(value) * 1000) / 1000;
    // A small negative value such as -0.0001 rounds to -0.0, which compares equal to zero.
    // Assigning plain 0 drops the sign, so to_chars prints 0.
    if (rounded == 0) {
        rounded = 0;  // no "-0"
    }
    char text[32];
    // With no format argument, to_chars writes the shortest text that reads back as the same
    // double, so 10.0 prints as 10 and 0.5 as 0.5, and expected strings need no trailing zeros.
    const auto result = std::to_chars(text, text + sizeof text, rounded);
    return std::string(text, result.ptr);
}

// "M1 2 L3 4 C5 6 7 8 9 10 Z"
std::string Describe(const std::vector<SvgCommand>& commands) {
    // Both tables are indexed by the integer value of command.kind, in the order M, L, C, Z. The
    // counts give how many entries of points each kind prints, so a close prints only its letter.
    constexpr char kLetters[] = {'M', 'L', 'C', 'Z'};
    constexpr int kPointCounts[] = {1, 1, 3, 0};
    std::string text;
    for (const SvgCommand& command : commands) {
        const auto kind = static_cast<std::size_t>(command.kind);
        // A space goes before every command except the first, so the text never starts with a
        // blank.
        text += text.empty() ? "" : " ";
        text += kLetters[kind];
        for (int i = 0; i < kPointCounts[kind]; ++i) {
            const SvgPoint& p = command.points[static_cast<std::size_t>(i)];
            // A cubic prints its two control points and then its end point, for example C1 2 3 4 5
            // 6. The start point is implied by the previous command.
            text += (i == 0 ? "" : " ") + Number(p.x) + " " + Number(p.y);
        }
    }
    return text;
}

// The shapes one after another, " | " between them.
std::string DescribeShapes(const SvgIcon& icon) {
    std::string text;
    // Shapes are joined in document order, so the expected strings also check the order in which
    // shapes were kept.
    for (const SvgShape& shape : icon.shapes) {
        text += (text.empty() ? "" : " | ") + Describe(shape.commands);
    }
    return text;
}

// Calls the parser only for its exception: the parsed result is thrown away. The message of an
// invalid_argument is returned, or "no error" when parsing succeeds, so a wrong expectation shows
// as a readable mismatch. Exceptions of any other type pass through and fail the test.
std::string PathError(std::string_view data) {
    try {
        ParseSvgPathData(data);
    } catch (const std::invalid_argument& error) {
        return error.what();
    }
    return "no error";
}

// Same as PathError, but for whole documents, so structural, attribute and limit errors can be
// compared by message.
std::string IconError(std::string_view document) {
    try {
        ParseSvgIcon(document);
    } catch (const std::invalid_argument& error) {
        return error.what();
    }
    return "no error";
}

// Wraps shape markup in a root element that carries the SVG namespace, so shape tests need not
// repeat it.
std::string InSvg(std::string_view content) {
    return "<svg xmlns=\"http://www.w3.org/2000/svg\">" + std::string(content) + "</svg>";
}

struct PathCase {
    const char* name;
    std::string_view data;
    std::string_view expected;
};

// Each row gives a name, the path text and the expected Describe output, in which relative,
// horizontal, vertical, quadratic, smooth and arc commands are already reduced to absolute M, L, C
// and Z. As a worked example, Q3 6 6 0 from 0 0 puts each cubic control two thirds of the way
// toward the quadratic control: 2/3 of 3 is 2 and 2/3 of 6 is 4, giving C2 4 4 4 6 0. The
// smooth-curve rows show that mirroring happens only after a command of the same family.
constexpr PathCase kCommandCases[] = {
    {"absolute moveto and lineto", "M1 2 L3 4", "M1 2 L3 4"},
    {"relative lineto", "M1 2 l3 4", "M1 2 L4 6"},
    {"first relative moveto is absolute", "m1 2 l1 1", "M1 2 L2 3"},
    {"later relative moveto", "M1 1 L2 2 m1 1 l1 0", "M1 1 L2 2 M3 3 L4 3"},
    {"horizontal and vertical", "M1 2 H5 V7", "M1 2 L5 2 L5 7"},
    {"relative horizontal and vertical", "M1 2 h5 v-7", "M1 2 L6 2 L6 -5"},
    {"absolute cubic", "M0 0 C1 2 3 4 5 6", "M0 0 C1 2 3 4 5 6"},
    {"relative cubic from the segment start", "M1 1 c1 0 2 1 3 3", "M1 1 C2 1 3 2 4 4"},
    {"quadratic raised to cubic", "M0 0 Q3 6 6 0", "M0 0 C2 4 4 4 6 0"},
    {"relative quadratic", "M1 1 q3 6 6 0", "M1 1 C3 5 5 5 7 1"},
    {"close", "M1 1 L5 1 L5 5 Z", "M1 1 L5 1 L5 5 Z"},
    {"drawing after close restarts at the subpath start", "M1 1 L5 1 z L0 9",
     "M1 1 L5 1 Z M1 1 L0 9"},
    {"relative after close counts from the subpath start", "M1 1 l4 0 Z l2 2 h1",
     "M1 1 L5 1 Z M1 1 L3 3 L4 3"},
    {"moveto after close", "M1 1 L2 2 Z M5 5 L6 6", "M1 1 L2 2 Z M5 5 L6 6"},
    {"arc with a zero radius is a line", "M0 0 A0 5 0 0 1 10 0", "M0 0 L10 0"},
    {"arc to its own start is omitted", "M5 5 A3 3 0 0 1 5 5 L6 6", "M5 5 L6 6"},
    {"blank data", " \t\r\n", ""},
    // Implicit repetition.
    {"moveto pairs continue as lines", "M1 1 2 2 3 3", "M1 1 L2 2 L3 3"},
    {"relative moveto pairs continue as relative lines", "m1 1 2 2 3 3", "M1 1 L3 3 L6 6"},
    {"repeated lineto", "M0 0 L1 1 2 2", "M0 0 L1 1 L2 2"},
    {"repeated relative horizontal", "M0 0 h1 2 3", "M0 0 L1 0 L3 0 L6 0"},
    {"repeated relative cubic", "M0 0 c1 1 2 2 3 3 1 1 2 2 3 3", "M0 0 C1 1 2 2 3 3 C4 4 5 5 6 6"},
    {"repeated relative arc", "M0 0 a0 0 0 0 0 1 1 0 0 0 0 0 2 2", "M0 0 L1 1 L3 3"},
    // Number syntax.
    {"second point starts a number", "M0.5.5", "M0.5 0.5"},
    {"signs separate numbers", "M1-2L-3-4", "M1 -2 L-3 -4"},
    {"leading point", "M.5-.25", "M0.5 -0.25"},
    {"plus signs", "M+1+2", "M1 2"},
    {"exponents", "M1e1-1E-1", "M10 -0.1"},
    {"exponent with a sign", "M1e+2,2", "M100 2"},
    {"trailing point", "M1.,2.", "M1 2"},
    {"point then exponent", "M1.e1 0", "M10 0"},
    {"commas and blanks", "M 1 , 2\tL\r\n3,4", "M1 2 L3 4"},
    {"no separators at all", "M1 2L3 4H5", "M1 2 L3 4 L5 4"},
    {"scaled long digits", "M0.0001e4 100e-2", "M1 1"},
    {"underflow is zero", "M1e-400 -1e-400", "M0 0"},
    {"compact arc flags", "M0 0a0 0 0 0110 0", "M0 0 L10 0"},
    // Smooth curves.
    {"S mirrors the previous cubic control", "M0 0 C0 1 2 1 2 0 S4 -1 4 0",
     "M0 0 C0 1 2 1 2 0 C2 -1 4 -1 4 0"},
    {"relative s", "M0 0 c0 1 2 1 2 0 s2 -1 2 0", "M0 0 C0 1 2 1 2 0 C2 -1 4 -1 4 0"},
    {"S after S", "M0 0 C0 1 2 1 2 0 S4 -1 4 0 S6 1 6 0",
     "M0 0 C0 1 2 1 2 0 C2 -1 4 -1 4 0 C4 1 6 1 6 0"},
    {"S after a line starts at the current point", "M0 0 L2 0 S4 -1 4 0",
     "M0 0 L2 0 C2 0 4 -1 4 0"},
    {"S after a quadratic does not mirror", "M0 0 Q1 1 2 0 S4 -1 4 0",
     "M0 0 C0.667 0.667 1.333 0.667 2 0 C2 0 4 -1 4 0"},
    {"T mirrors the previous quadratic control", "M0 0 Q1 1 2 0 T4 0",
     "M0 0 C0.667 0.667 1.333 0.667 2 0 C2.667 -0.667 3.333 -0.667 4 0"},
    {"T after T", "M0 0 Q1 1 2 0 T4 0 t2 0",
     "M0 0 C0.667 0.667 1.333 0.667 2 0 C2.667 -0.667 3.333 -0.667 4 0 C4.667 "
     "0.667 5.333 0.667 "
     "6 0"},
    {"T after a cubic does not mirror", "M0 0 C0 1 2 1 2 0 T4 0",
     "M0 0 C0 1 2 1 2 0 C2 0 2.667 0 4 0"},
    {"T after close does not mirror", "M0 0 Q1 1 2 0 Z T4 0",
     "M0 0 C0.667 0.667 1.333 0.667 2 0 Z M0 0 C0 0 1.333 0 4 0"},
};

// Every row runs in one test; the trace names the row that failed.
TEST(SvgIconTest, PathData) {
    for (const PathCase& c : kCommandCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Describe(ParseSvgPathData(c.data)), c.expected);
    }
}

struct ErrorCase {
    std::string_view input;
    std::string_view error;
};

// Every malformed path produces this one message, so these rows check that the data is rejected
// but not where it failed.
constexpr std::string_view kBadPath = "Invalid icon path data";

// The rows cover data that does not open with a moveto, missing or stray coordinates, misplaced
// commas, incomplete numbers, unknown letters, numbers after Z, values beyond float range
// (including 3e38 + 3e38 from the relative h), an arc flag other than 0 or 1, and arcs cut short.
constexpr ErrorCase kPathErrors[] = {
    {"L1 2", kBadPath},
    {"1 2", kBadPath},
    {"M1", kBadPath},
    {"M1 2 L", kBadPath},
    {"M1 2 L3", kBadPath},
    {"M1,,2", kBadPath},
    {"M1 2,", kBadPath},
    {"M,1 2", kBadPath},
    {"M1 2,L3 4", kBadPath},
    {"M1e 2", kBadPath},
    {"M. 2", kBadPath},
    {"M- 2", kBadPath},
    {"M1 2 X3 4", kBadPath},
    {"M1 2 Z 3 4", kBadPath},
    {"M1 2 Z,", kBadPath},
    {"M1e999 0", kBadPath},
    {"M-1e309 0", kBadPath},
    {"M3e38 0 h3e38", kBadPath},
    {"M0 0 A1 1 0 2 0 1 1", kBadPath},
    {"M0 0 A1 1 0 0", kBadPath},
    {"M0 0 A1 1 0 0 1 1", kBadPath},
};

TEST(SvgIconTest, BadPathData) {
    for (const ErrorCase& c : kPathErrors) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(PathError(c.input), c.error);
    }
}

// Each arc row gives the expected bounding box of the whole path and the ellipse that every cubic
// produced for the arc must follow.
struct ArcCase {
    const char* name;
    std::string_view data;
    SvgBounds bounds;
    // The arc lies on the axis-aligned ellipse around `centre` with these radii.
    SvgPoint centre;
    SvgPoint radii;
};

// The depth 8.660254 also places the centre off the chord, so a small arc bulges only 10 -
// 8.660254 = 1.34 beyond the chord.
constexpr float kChordDepth = 8.660254f;  // sqrt(10^2 - 5^2): a radius-10 arc over a chord of 10

// In y-down coordinates, the clockwise half circle from 0 0 to 10 0 passes through negative y, so
// its top is -5. Radii of 1 are too small for a chord of 10, so they grow to 5 and match the half
// circle. In the rotated row, rx 10 and ry 5 turned by 90 degrees become an x radius of 5 and a y
// radius of 10 around 0 10, and the sweep carries the arc to positive x.
constexpr ArcCase kArcCases[] = {
    {"half circle clockwise", "M0 0 A5 5 0 0 1 10 0", {0, -5, 10, 0}, {5, 0}, {5, 5}},
    {"half circle counter-clockwise", "M0 0 A5 5 0 0 0 10 0", {0, 0, 10, 5}, {5, 0}, {5, 5}},
    {"radii too small grow to the chord", "M0 0 A1 1 0 0 1 10 0", {0, -5, 10, 0}, {5, 0}, {5, 5}},
    {"negative radii count as positive", "M0 0 A-5 -5 0 0 1 10 0", {0, -5, 10, 0}, {5, 0}, {5, 5}},
    {"relative with packed flags", "M1 1a5 5 0 0110 0", {1, -4, 11, 1}, {6, 1}, {5, 5}},
    {"small clockwise",
     "M0 0 A10 10 0 0 1 10 0",
     {0, kChordDepth - 10, 10, 0},
     {5, kChordDepth},
     {10, 10}},
    {"large clockwise",
     "M0 0 A10 10 0 1 1 10 0",
     {-5, -kChordDepth - 10, 15, 0},
     {5, -kChordDepth},
     {10, 10}},
    {"small counter-clockwise",
     "M0 0 A10 10 0 0 0 10 0",
     {0, 0, 10, 10 - kChordDepth},
     {5, -kChordDepth},
     {10, 10}},
    {"large counter-clockwise",
     "M0 0 A10 10 0 1 0 10 0",
     {-5, 0, 15, kChordDepth + 10},
     {5, kChordDepth},
     {10, 10}},
    {"rotated ellipse", "M0 0 A10 5 90 0 1 0 20", {0, 0, 5, 20}, {0, 10}, {5, 10}},
    {"full turn in two arcs",
     "M0 0 A5 5 0 0 1 10 0 A5 5 0 0 1 0 0",
     {0, -5, 10, 5},
     {5, 0},
     {5, 5}},
};

SvgPoint CubicPoint(SvgPoint p0, const SvgCommand& cubic, float t) {
    const float s = 1 - t;
    const auto at = [&](float a, float b, float c, float d) {
        return s * s * s * a + 3 * s * s * t * b + 3 * s * t * t * c + t * t * t * d;
    };
    const auto& p = cubic.points;
    return {at(p0.x, p[0].x, p[1].x, p[2].x), at(p0.y, p[0].y, p[1].y, p[2].y)};
}

TEST(SvgIconTest, Arcs) {
    constexpr float kBoundsTolerance = 0.01f;
    // Cubics of at most a quarter turn stay well within this of the true ellipse.
    constexpr float kCurveTolerance = 0.002f;
    for (const ArcCase& c : kArcCases) {
        SCOPED_TRACE(c.name);
        const std::vector<SvgCommand> commands = ParseSvgPathData(c.data);
        // A moveto plus at least one cubic is needed; zero-radius and zero-length arcs are covered
        // by the command table instead.
        ASSERT_GE(commands.size(), 2u);
        const std::optional<SvgBounds> bounds = SvgPathBounds(commands);
        ASSERT_TRUE(bounds);
        EXPECT_NEAR(bounds->left, c.bounds.left, kBoundsTolerance);
        EXPECT_NEAR(bounds->top, c.bounds.top, kBoundsTolerance);
        EXPECT_NEAR(bounds->right, c.bounds.right, kBoundsTolerance);
        EXPECT_NEAR(bounds->bottom, c.bounds.bottom, kBoundsTolerance);
        // Each cubic starts where the previous one ended, so the walk carries the last end point
        // forward as p0 for the next segment.
        SvgPoint current = commands.front().points[0];
        for (std::size_t i = 1; i < commands.size(); ++i) {
            // Any lineto here would mean the arc was not converted to curves, and the ellipse
            // check below would be meaningless.
            ASSERT_EQ(commands[i].kind, SvgCommandKind::CubicTo);
            // t = 0 is skipped because it is the previous end point, which was already checked at
            // t = 1 of the preceding segment (or is the moveto, which lies on the ellipse by
            // construction of each row).
            for (const float t : {0.25f, 0.5f, 0.75f, 1.0f}) {
                const SvgPoint p = CubicPoint(current, commands[i], t);
                // Dividing by the radii maps the expected ellipse onto the unit circle, so a point
                // on the arc has a hypot of 1. For the rotated row this works because the radii
                // are given in the frame after the 90 degree turn.
                const float dx = (p.x - c.centre.x) / c.radii.x;
                const float dy = (p.y - c.centre.y) / c.radii.y;
                EXPECT_NEAR(std::hypot(dx, dy), 1.0f, kCurveTolerance) << "segment " << i;
            }
            current = commands[i].points[2];
        }
    }
}

TEST(SvgIconTest, ArcEndsExactlyAtItsEndPoint) {
    // A rotated, large, counter-clockwise arc with fractional ends maximises rounding in the
    // conversion. Exact equality, with no tolerance, requires the last cubic to end on the given
    // end point itself, so later commands start from the intended coordinates.
    const std::vector<SvgCommand> commands = ParseSvgPathData("M0.1 0.2 A7 3 30 1 0 9.3 4.7");
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back().kind, SvgCommandKind::CubicTo);
    EXPECT_EQ(commands.back().points[2], (SvgPoint{9.3f, 4.7f}));
}

struct ShapeCase {
    const char* name;
    std::string_view element;
    std::string_view expected;
};

// Rounded corners and ellipses use cubic quarter arcs whose controls sit about 0.5523 of the
// radius along the tangent. For rx 2 the control 9.105 is 8 + 2 * 0.5523, and for the circle of
// radius 9 it is 12 + 4.971 = 16.971. In the clamped row, rx 5 is cut to half the width, 2, and ry
// stays 1, giving 1 - 0.552 = 0.448. An ellipse with only ry uses it for both radii.
constexpr ShapeCase kShapeCases[] = {
    {"rect", R"(<rect x="1" y="2" width="10" height="5"/>)", "M1 2 L11 2 L11 7 L1 7 Z"},
    {"rounded rect", R"(<rect width="10" height="6" rx="2"/>)",
     "M2 0 L8 0 C9.105 0 10 0.895 10 2 L10 4 C10 5.105 9.105 6 8 6 L2 6 C0.895 "
     "6 0 5.105 0 4 "
     "L0 2 C0 0.895 0.895 0 2 0 Z"},
    {"ry alone rounds both ways", R"(<rect width="10" height="6" ry="2"/>)",
     "M2 0 L8 0 C9.105 0 10 0.895 10 2 L10 4 C10 5.105 9.105 6 8 6 L2 6 C0.895 "
     "6 0 5.105 0 4 "
     "L0 2 C0 0.895 0.895 0 2 0 Z"},
    {"corner radii limited to half the size", R"(<rect width="4" height="10" rx="5" ry="1"/>)",
     "M2 0 C3.105 0 4 0.448 4 1 L4 9 C4 9.552 3.105 10 2 10 C0.895 10 0 9.552 "
     "0 9 L0 1 "
     "C0 0.448 0.895 0 2 0 Z"},
    {"circle", R"(<circle cx="12" cy="12" r="9"/>)",
     "M21 12 C21 16.971 16.971 21 12 21 C7.029 21 3 16.971 3 12 C3 7.029 7.029 "
     "3 12 3 "
     "C16.971 3 21 7.029 21 12 Z"},
    {"ellipse", R"(<ellipse rx="4" ry="2"/>)",
     "M4 0 C4 1.105 2.209 2 0 2 C-2.209 2 -4 1.105 -4 0 C-4 -1.105 -2.209 -2 0 "
     "-2 "
     "C2.209 -2 4 -1.105 4 0 Z"},
    {"ellipse with one radius", R"(<ellipse cx="1" ry="2"/>)",
     "M3 0 C3 1.105 2.105 2 1 2 C-0.105 2 -1 1.105 -1 0 C-1 -1.105 -0.105 -2 1 "
     "-2 "
     "C2.105 -2 3 -1.105 3 0 Z"},
    {"line", R"(<line x1="1" y1="2" x2="3" y2="4"/>)", "M1 2 L3 4"},
    {"line coordinates default to zero", R"(<line x2="3"/>)", "M0 0 L3 0"},
    {"polyline", R"(<polyline points="1,2 3,4 5 6"/>)", "M1 2 L3 4 L5 6"},
    {"polygon closes", R"(<polygon points=" 1 2,3 4,5,6 "/>)", "M1 2 L3 4 L5 6 Z"},
    {"path", R"(<path d="M1 2h3"/>)", "M1 2 L4 2"},
    // Nothing to draw: no shape at all.
    {"circle without a radius", R"(<circle cx="1"/>)", ""},
    {"circle with a zero radius", R"(<circle r="0"/>)", ""},
    {"rect without a height", R"(<rect width="3"/>)", ""},
    {"ellipse with a zero radius", R"(<ellipse rx="3" ry="0"/>)", ""},
    {"path without data", R"(<path/><path d=""/>)", ""},
    {"polygon without points", R"(<polygon/><polygon points=""/>)", ""},
};

// Each element is wrapped by InSvg, so every row is parsed as a complete document.
TEST(SvgIconTest, BasicShapes) {
    for (const ShapeCase& c : kShapeCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DescribeShapes(ParseSvgIcon(InSvg(c.element))), c.expected);
    }
}

struct DocumentCase {
    const char* name;
    std::string_view document;
    std::string_view expected;
};

// A document may carry a declaration, comments, a doctype, a byte order mark and text around or
// between elements. Elements that are not recognised, including defs, title and a nested svg, are
// skipped with everything inside them, as are elements hidden by display none and a shape's own
// children. Entities in attribute values are expanded before the values are parsed.
constexpr DocumentCase kDocumentCases[] = {
    {"declaration, comments and doctype",
     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- plus -->\n<!DOCTYPE "
     "svg>\n"
     "<svg viewBox='0 0 16 16'><!-- <path d=\"M9 9h9\"/> --><path d='M1 "
     "2h3'/></svg>\n"
     "<!-- end -->\n",
     "M1 2 L4 2"},
    {"byte order mark", "\xEF\xBB\xBF<svg><path d=\"M1 2h3\"/></svg>", "M1 2 L4 2"},
    {"blanks inside tags", "<svg\n><path\td=\"M1 2h3\" ></path ><path d = 'M0 0h1' /></svg >",
     "M1 2 L4 2 | M0 0 L1 0"},
    {"entities in attributes",
     R"(<svg><path title="a&amp;b&lt;&gt;&quot;&apos;&#xe9;" d="M1&#32;2&#x20;h3"/></svg>)",
     "M1 2 L4 2"},
    {"unknown elements are skipped with their content",
     "<svg><defs><path d=\"M9 9h9\"/></defs><title>Plus</title>"
     "<desc><![CDATA[<path d=\"M8 8h8\"/>]]></desc><svg><path d=\"M7 "
     "7h7\"/></svg>"
     "<path d=\"M1 2h3\"/></svg>",
     "M1 2 L4 2"},
    {"children of a shape draw nothing", R"(<svg><path d="M1 2h3"><path d="M9 9h9"/></path></svg>)",
     "M1 2 L4 2"},
    {"display none hides a group",
     R"(<svg><g display="none"><path d="M9 9h9"/></g><path d="M1 2h3"/></svg>)", "M1 2 L4 2"},
    {"display none in a style",
     R"(<svg><path style="display: none" d="M9 9h9"/><path d="M1 2h3"/></svg>)", "M1 2 L4 2"},
    {"display none on the root", R"(<svg display="none"><path d="M9 9h9"/></svg>)", ""},
    {"text between elements", "<svg>text <g>more<path d=\"M1 2h3\"/></g> &amp; end</svg>",
     "M1 2 L4 2"},
    {"unknown attributes are ignored",
     R"(<svg width="48px" class="icon" xmlns:xlink="x"><path id="a" pathLength="9" d="M1 2h3"/></svg>)",
     "M1 2 L4 2"},
    {"transform of a skipped element does not matter",
     R"svg(<svg><clipPath><rect transform="scale(2)" width="1" height="1"/></clipPath></svg>)svg",
     ""},
    {"empty transform", R"(<svg><path transform=" " d="M1 2h3"/></svg>)", "M1 2 L4 2"},
    {"self-closing root", "<svg viewBox=\"0 0 24 24\"/>", ""},
};

TEST(SvgIconTest, DocumentStructure) {
    for (const DocumentCase& c : kDocumentCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DescribeShapes(ParseSvgIcon(c.document)), c.expected);
    }
}

// Commas and blanks may both separate the four numbers, and blanks around them are trimmed.
// Without a viewBox the icon defaults to 0 0 24 24.
TEST(SvgIconTest, ViewBox) {
    const SvgIcon given = ParseSvgIcon(R"(<svg viewBox=" -1,-2 16.5,8 "/>)");
    EXPECT_EQ(given.viewBoxX, -1);
    EXPECT_EQ(given.viewBoxY, -2);
    EXPECT_EQ(given.viewBoxWidth, 16.5f);
    EXPECT_EQ(given.viewBoxHeight, 8);
    const SvgIcon absent = ParseSvgIcon("<svg/>");
    EXPECT_EQ(absent.viewBoxX, 0);
    EXPECT_EQ(absent.viewBoxY, 0);
    EXPECT_EQ(absent.viewBoxWidth, 24);
    EXPECT_EQ(absent.viewBoxHeight, 24);

    // These view boxes are rejected: the wrong count of numbers, a zero or negative size, an empty
    // field, a trailing comma, a width beyond float range or one that underflows to zero, words,
    // and a unit suffix.
    for (const std::string_view viewBox :
         {"", "0 0 24", "0 0 24 24 1", "0 0 0 24", "0 0 24 -1", "0,0,,24,24", "0 0 24 24,",
          "0 0 1e39 24", "0 0 1e-50 24", "a b c d", "0 0 24px 24"}) {
        SCOPED_TRACE(viewBox);
        EXPECT_EQ(IconError("<svg viewBox=\"" + std::string(viewBox) + "\"/>"),
                  "Invalid icon view box");
    }
}

// The house icon style with a group that overrides it, and a sibling after the group.
constexpr std::string_view kPaintedIcon = R"(
<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2"
     stroke-linecap="round" stroke-linejoin="round">
  <path d="M0 0h1"/>
  <g stroke="#f00" opacity="0.5" fill-rule="evenodd" stroke-miterlimit="8">
    <path d="M0 0h2" fill="#123456" opacity="0.5"/>
    <g stroke-width="3"><path d="M0 0h3" style="stroke: none; fill-opacity: .25" opacity="2"/></g>
  </g>
  <path d="M0 0h4" stroke-linecap="square" stroke-opacity="-1" stroke-linejoin="bevel"/>
</svg>)";

// Painting on the root applies to every shape. A group's attributes override it only for the
// group's descendants, so the path after the group sees the root values again.
TEST(SvgIconTest, PaintingIsInherited) {
    const SvgIcon icon = ParseSvgIcon(kPaintedIcon);
    ASSERT_EQ(icon.shapes.size(), 4u);

    SvgPainting house;
    house.fill = {SvgPaintKind::None, 0};
    house.stroke = {SvgPaintKind::CurrentColor, 0};
    house.strokeWidth = 2;
    house.lineCap = SvgLineCap::Round;
    house.lineJoin = SvgLineJoin::Round;
    EXPECT_EQ(icon.shapes[0].painting, house);

    SvgPainting group = house;
    group.stroke = {SvgPaintKind::Rgb, 0xFF0000};
    group.fillRule = SvgFillRule::EvenOdd;
    group.miterLimit = 8;
    SvgPainting own = group;
    own.fill = {SvgPaintKind::Rgb, 0x123456};
    // Opacity multiplies down the tree instead of replacing the inherited value: the group's 0.5
    // times the path's own 0.5 gives 0.25.
    own.opacity = 0.25f;
    EXPECT_EQ(icon.shapes[1].painting, own);

    SvgPainting nested = group;
    nested.strokeWidth = 3;
    // The style attribute is read like presentation attributes, so stroke: none and fill-opacity
    // .25 apply to this path and win over the inherited red stroke.
    nested.stroke = {SvgPaintKind::None, 0};
    nested.fillOpacity = 0.25f;
    nested.opacity = 0.5f;  // its own opacity is clamped to 1
    EXPECT_EQ(icon.shapes[2].painting, nested);

    SvgPainting after = house;
    after.lineCap = SvgLineCap::Square;
    after.lineJoin = SvgLineJoin::Bevel;
    // A negative stroke-opacity is clamped to 0 rather than rejected.
    after.strokeOpacity = 0;
    EXPECT_EQ(icon.shapes[3].painting, after);
}

// With no painting given anywhere, the fill comes from currentColor and all the other defaults
// below apply.
TEST(SvgIconTest, UnpaintedShapeFillsInTheNodeColour) {
    const SvgIcon icon = ParseSvgIcon(InSvg(R"(<path d="M0 0h1"/>)"));
    ASSERT_EQ(icon.shapes.size(), 1u);
    const SvgPainting& painting = icon.shapes[0].painting;
    EXPECT_EQ(painting.fill.kind, SvgPaintKind::CurrentColor);
    EXPECT_EQ(painting.stroke.kind, SvgPaintKind::None);
    EXPECT_EQ(painting.strokeWidth, 1);
    EXPECT_EQ(painting.lineCap, SvgLineCap::Butt);
    EXPECT_EQ(painting.lineJoin, SvgLineJoin::Miter);
    EXPECT_EQ(painting.miterLimit, 4);
    EXPECT_EQ(painting.fillRule, SvgFillRule::NonZero);
}

struct PaintCase {
    std::string_view value;
    SvgPaint expected;
};

// Keywords match without regard to case, a three-digit hex value doubles each digit, blanks around
// the value are trimmed, and inherit takes the parent's fill, which in this test is the root's
// #00f.
constexpr PaintCase kPaintCases[] = {
    {"none", {SvgPaintKind::None, 0}},
    {"NONE", {SvgPaintKind::None, 0}},
    {"currentColor", {SvgPaintKind::CurrentColor, 0}},
    {"currentcolor", {SvgPaintKind::CurrentColor, 0}},
    {"#abc", {SvgPaintKind::Rgb, 0xAABBCC}},
    {"#A1b2C3", {SvgPaintKind::Rgb, 0xA1B2C3}},
    {" #000 ", {SvgPaintKind::Rgb, 0x000000}},
    {"inherit", {SvgPaintKind::Rgb, 0x0000FF}},
};

TEST(SvgIconTest, PaintValues) {
    for (const PaintCase& c : kPaintCases) {
        SCOPED_TRACE(c.value);
        // The root's fill differs from the default, so the inherit row shows that the parent's
        // value is used.
        const SvgIcon icon = ParseSvgIcon("<svg fill=\"#00f\"><path fill=\"" +
                                          std::string(c.value) + "\" d=\"M0 0h1\"/></svg>");
        ASSERT_EQ(icon.shapes.size(), 1u);
        EXPECT_EQ(icon.shapes[0].painting.fill, c.expected);
    }
}

constexpr std::string_view kBadDocument = "Invalid icon document";
constexpr std::string_view kBadAttribute = "Invalid icon attribute";
// Transforms get their own message, separate from other bad attributes: even a plain translation
// is refused, while an empty transform passes.
constexpr std::string_view kTransform = "Unsupported icon transform";

// The structural rows require a single lower-case svg root with balanced tags, quoted values with
// matching quotes, names that do not start with a digit, terminated comments, CDATA and
// declarations, no element or internal entity declarations, and character references that end with
// a semicolon, name a known entity, and give a code point that is not zero, not a surrogate and
// not above the Unicode range. No text may appear outside the root.
constexpr ErrorCase kDocumentErrors[] = {
    {"", kBadDocument},
    {"  \n", kBadDocument},
    {"<g/>", kBadDocument},
    {"<SVG/>", kBadDocument},
    {"<svg>", kBadDocument},
    {"<svg></g>", kBadDocument},
    {"<svg></svg", kBadDocument},
    {"<svg><g></svg></g>", kBadDocument},
    {"<svg/><svg/>", kBadDocument},
    {"text<svg/>", kBadDocument},
    {"<svg/>text", kBadDocument},
    {"</svg>", kBadDocument},
    {"<svg a=b/>", kBadDocument},
    {"<svg a/>", kBadDocument},
    {"<svg a='1/>", kBadDocument},
    {"<svg a=\"1'/>", kBadDocument},
    {"<svg / >", kBadDocument},
    {"<svg 1a='1'/>", kBadDocument},
    {"<!-- <svg/>", kBadDocument},
    {"<svg><!-- </svg>", kBadDocument},
    {"<svg><![CDATA[</svg>", kBadDocument},
    {"<?xml version='1.0'", kBadDocument},
    {"<!ELEMENT svg><svg/>", kBadDocument},
    {"<!DOCTYPE svg [<!ENTITY e 'M0 0h1'>]><svg/>", kBadDocument},
    {"<svg a='&bogus;'/>", kBadDocument},
    {"<svg a='&amp'/>", kBadDocument},
    {"<svg a='&#0;'/>", kBadDocument},
    {"<svg a='&#xD800;'/>", kBadDocument},
    {"<svg a='&#x110000;'/>", kBadDocument},
    {"<svg a='&#;'/>", kBadDocument},
    {"<svg a='&;'/>", kBadDocument},
    // Geometry and painting values.
    {R"(<svg><path d="M0 0 L"/></svg>)", kBadPath},
    {R"(<svg><polyline points="1 2 3"/></svg>)", kBadPath},
    {R"(<svg><polygon points="1,2,"/></svg>)", kBadPath},
    {R"(<svg><polygon points="1 2 x"/></svg>)", kBadPath},
    {R"(<svg><circle r="-1"/></svg>)", kBadAttribute},
    {R"(<svg><circle r="1px"/></svg>)", kBadAttribute},
    {R"(<svg><circle r="1" cx="a"/></svg>)", kBadAttribute},
    {R"(<svg><circle r="1" cx="1e39"/></svg>)", kBadAttribute},
    {R"(<svg><circle r="3e38" cx="3e38"/></svg>)", kBadAttribute},
    {R"(<svg><rect width="-1" height="1"/></svg>)", kBadAttribute},
    {R"(<svg><rect width="1" height="1" rx="-1"/></svg>)", kBadAttribute},
    {R"(<svg><ellipse rx="-2"/></svg>)", kBadAttribute},
    {R"(<svg><path fill="red" d="M0 0h1"/></svg>)", kBadAttribute},
    {R"(<svg><path fill="#abcd" d="M0 0h1"/></svg>)", kBadAttribute},
    {R"(<svg><path fill="#ggg" d="M0 0h1"/></svg>)", kBadAttribute},
    {R"svg(<svg><path fill="url(#a)" d="M0 0h1"/></svg>)svg", kBadAttribute},
    {R"(<svg><path fill="" d="M0 0h1"/></svg>)", kBadAttribute},
    {R"(<svg stroke-width="-1"/>)", kBadAttribute},
    {R"(<svg stroke-width="2px"/>)", kBadAttribute},
    {R"(<svg stroke-width="1e39"/>)", kBadAttribute},
    {R"(<svg stroke-linecap="bevel"/>)", kBadAttribute},
    {R"(<svg stroke-linejoin="arcs"/>)", kBadAttribute},
    {R"(<svg fill-rule="odd"/>)", kBadAttribute},
    {R"(<svg stroke-miterlimit="0.5"/>)", kBadAttribute},
    {R"(<svg opacity="half"/>)", kBadAttribute},
    {R"(<svg><g style="fill"/></svg>)", kBadAttribute},
    {R"(<svg><g style="fill: blue"/></svg>)", kBadAttribute},
    {R"svg(<svg><path transform="rotate(45)" d="M0 0h1"/></svg>)svg", kTransform},
    {R"svg(<svg><g transform="translate(1 1)"/></svg>)svg", kTransform},
    {R"svg(<svg><path style="transform: scale(2)" d="M0 0h1"/></svg>)svg", kTransform},
};

TEST(SvgIconTest, BadDocuments) {
    for (const ErrorCase& c : kDocumentErrors) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(IconError(c.input), c.error);
    }
}

// Builds a root with the given number of nested groups around one path.
TEST(SvgIconTest, NestingLimit) {
    const auto nested = [](int groups) {
        std::string document = "<svg>";
        for (int i = 0; i < groups; ++i) {
            document += "<g>";
        }
        document += "<path d=\"M0 0h1\"/>";
        for (int i = 0; i < groups; ++i) {
            document += "</g>";
        }
        return document + "</svg>";
    };
    // 63 groups inside the root are accepted and 64 are not. The excess depth is reported as a
    // generic document error, not with a message of its own.
    EXPECT_EQ(ParseSvgIcon(nested(63)).shapes.size(), 1u);
    EXPECT_EQ(IconError(nested(64)), kBadDocument);
}

// Padding inside a comment brings the document to exactly kSvgIconMaxBytes, which is accepted.
// Inserting one more byte inside the comment keeps the document well formed, so the only possible
// failure is the size check.
TEST(SvgIconTest, SizeLimit) {
    const std::string_view shape = "<svg><path d=\"M0 0h1\"/><!--";
    const std::string_view end = "--></svg>";
    std::string document(shape);
    document.append(kSvgIconMaxBytes - shape.size() - end.size(), 'x');
    document.append(end);
    ASSERT_EQ(document.size(), kSvgIconMaxBytes);
    EXPECT_EQ(ParseSvgIcon(document).shapes.size(), 1u);
    document.insert(shape.size(), "x");
    EXPECT_EQ(IconError(document), "Icon document is too large");
}

// `lines` commands after the moveto.
std::string LinePath(std::size_t lines) {
    std::string data = "M0 0";
    for (std::size_t i = 0; i < lines; ++i) {
        data += "L1 1";
    }
    return data;
}

TEST(SvgIconTest, CommandLimitCoversTheWholeIcon) {
    // A single path of exactly kSvgIconMaxCommands commands parses; one more is refused with its
    // own message.
    EXPECT_EQ(ParseSvgPathData(LinePath(kSvgIconMaxCommands - 1)).size(), kSvgIconMaxCommands);
    EXPECT_EQ(PathError(LinePath(kSvgIconMaxCommands)), "Too many icon commands");

    // The limit counts commands across all shapes of an icon, not per path. The first path holds
    // half commands (half - 1 lines plus its moveto), and the second path holds either the same
    // number or one more, so only the second document crosses the limit.
    const std::size_t half = kSvgIconMaxCommands / 2;
    const auto twoPaths = [&](std::size_t secondLines) {
        return InSvg("<path d=\"" + LinePath(half - 1) + "\"/><path d=\"" + LinePath(secondLines) +
                     "\"/>");
    };
    EXPECT_EQ(ParseSvgIcon(twoPaths(half - 1)).shapes.size(), 2u);
    EXPECT_EQ(IconError(twoPaths(half)), "Too many icon commands");
}

struct BoundsCase {
    const char* name;
    std::string_view data;
    std::optional<SvgBounds> expected;
};

// Bounds follow the drawn geometry. Curves count by their extremes, not their control points: C0
// -10 10 -10 10 0 reaches y = 0.375 * -10 + 0.375 * -10 = -7.5 at t = 0.5. A moveto counts only if
// something is drawn from it or it is closed, and a path with nothing drawn gives nullopt.
const BoundsCase kBoundsCases[] = {
    {"lines", "M1 5 L-2 3 L4 -1", SvgBounds{-2, -1, 4, 5}},
    {"curve extremes, not control points", "M0 0 C0 -10 10 -10 10 0", SvgBounds{0, -7.5f, 10, 0}},
    {"straight cubic", "M0 0 C1 1 2 2 3 3", SvgBounds{0, 0, 3, 3}},
    {"a moveto nothing is drawn from", "M0 0 L1 1 M50 50", SvgBounds{0, 0, 1, 1}},
    {"a closed lone moveto", "M0 0 L1 1 M5 -5 Z", SvgBounds{0, -5, 5, 1}},
    {"only movetos", "M1 1 M2 2", std::nullopt},
    {"nothing", "", std::nullopt},
};

TEST(SvgIconTest, Bounds) {
    for (const BoundsCase& c : kBoundsCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SvgPathBounds(ParseSvgPathData(c.data)), c.expected);
    }
}

// The toolkit's own kind of icon, as it is held in the program.
constexpr std::string_view kDisplayIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none"
     stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round">
  <rect x="2" y="4" width="20" height="14" rx="2"/>
  <path d="M8 21h8M12 18v3"/>
</svg>)";

// The icon bounds join all shapes: the rect spans 2 to 22 across and 4 to 18 down, and the path
// reaches y 21. The stroke width of 2 is not added. A path that is only a moveto leaves the icon
// with no bounds.
TEST(SvgIconTest, IconBounds) {
    const SvgIcon icon = ParseSvgIcon(kDisplayIcon);
    ASSERT_EQ(icon.shapes.size(), 2u);
    EXPECT_EQ(Describe(icon.shapes[1].commands), "M8 21 L16 21 M12 18 L12 21");
    EXPECT_EQ(SvgIconBounds(icon), (SvgBounds{2, 4, 22, 21}));
    EXPECT_EQ(SvgIconBounds(ParseSvgIcon("<svg><path d=\"M1 1\"/></svg>")), std::nullopt);
}

}  // namespace
}  // namespace oru::desktop

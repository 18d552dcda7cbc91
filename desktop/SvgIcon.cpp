// An icon as the toolkit holds it, the picture of a display:
//
//   <svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none"
//        stroke="currentColor" stroke-width="2" stroke-linecap="round"
//        stroke-linejoin="round">
//     <rect x="2" y="4" width="20" height="14" rx="2"/>
//     <path d="M8 21h8M12 18v3"/>
//   </svg>
//
// The markup is read by a small scanner rather than an XML library: the icons need elements, quoted
// attributes, self-closing tags, comments, the XML declaration and a plain DOCTYPE, and nothing
// else may change what is drawn. Geometry is computed in double and checked when it is stored as
// float, so a number too large for the renderer fails instead of drawing infinities.
#include "desktop/SvgIcon.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace oru::desktop {
namespace {

// Each rejection carries one of these fixed texts. The text says which kind of input failed
// (markup, view box, path data, an attribute, a transform or the command count), never where in
// the document.
constexpr const char* kInvalidDocument = "Invalid icon document";
constexpr const char* kDocumentTooLarge = "Icon document is too large";
constexpr const char* kInvalidViewBox = "Invalid icon view box";
constexpr const char* kInvalidPathData = "Invalid icon path data";
constexpr const char* kInvalidAttribute = "Invalid icon attribute";
constexpr const char* kUnsupportedTransform = "Unsupported icon transform";
constexpr const char* kTooManyCommands = "Too many icon commands";

// Groups nest a few levels in a real icon; this only keeps a hostile one from growing the stack.
constexpr std::size_t kMaxDepth = 64;
// Stripped once, from the very front of the document, before scanning. Anywhere else these bytes
// are ordinary text to the scanner.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// The characters skipped by IsBlank, Trim and both scanners. The '\0' that Peek returns at the end
// of the text is not among them.
constexpr std::string_view kBlanks = " \t\r\n\f";
// Stored coordinates, view box numbers and single-number attributes whose magnitude exceeds this
// are rejected, rather than rounded to infinity when narrowed to float.
constexpr double kFloatMax = std::numeric_limits<float>::max();
// Control-point distance of a cubic quarter ellipse, as a fraction of the radius.
constexpr double kQuarterKappa = 4.0 / 3.0 * (std::numbers::sqrt2 - 1.0);
// One cubic covers at most a quarter turn of an arc, so a full turn takes kMaxArcSegments cubics.
constexpr double kHalfPi = std::numbers::pi / 2;
// After ArcTo's adjustment a sweep lies within one full turn, so |sweep| / kHalfPi is at most 4
// and the clamp's upper bound is reached only by a full turn.
constexpr int kMaxArcSegments = 4;
constexpr double kSegmentTolerance = 1e-9;
// A decimal exponent beyond this has long left double's range; it only bounds the reading.
constexpr long kExponentCap = 100'000;

// Every rejection in this file leaves through here as std::invalid_argument. A caller therefore
// catches one exception type whatever went wrong, and tells the cases apart only by the message.
[[noreturn]] void Fail(const char* text) {
    throw std::invalid_argument(text);
}

bool IsBlank(char c) {
    return kBlanks.find(c) != std::string_view::npos;
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

bool IsLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Folds only ASCII letters. Bytes of multi-byte UTF-8 characters come back unchanged, so the
// comparisons built on this ignore case for ASCII alone.
char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return Lower(x) == Lower(y); });
}

std::string_view Trim(std::string_view text) {
    const std::size_t first = text.find_first_not_of(kBlanks);
    // A value made only of blanks trims to empty. ApplyProperty and the keyword checks then see an
    // empty value.
    if (first == std::string_view::npos) {
        return {};
    }
    // find_last_not_of cannot return npos here, because a non-blank character was already found at
    // `first`.
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// ---- Numbers ---------------------------------------------------------------------------

std::size_t SkipDigits(std::string_view text, std::size_t& at) {
    // Advances `at` past a run of ASCII digits and returns how many it passed. A zero result
    // leaves `at` where it was.
    const std::size_t from = at;
    while (at < text.size() && IsDigit(text[at])) {
        ++at;
    }
    return at - from;
}

// from_chars reports overflow and underflow alike; where the first significant digit sits, shifted
// by the exponent, tells them apart. `mantissa` holds digits and at most one point.
bool Underflows(std::string_view mantissa, long exponent) {
    // Without a point, every digit is an integer digit, so the point is treated as sitting just
    // after the last digit.
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    // Leading zeros and the point are skipped to reach the first significant digit. When there is
    // none the value is zero, which can only underflow.
    const std::size_t first = mantissa.find_first_not_of("0.");
    if (first == std::string_view::npos) {
        return true;
    }
    // `position` is the power of ten of the first significant digit. "12.5" gives point 2, first
    // 0, position 1; "0.001" gives point 1, first 4, position -3. With exponent -400 the second
    // sums below zero and underflows; "12.5e400" sums to 401 and overflows.
    const long position =
        first < point ? static_cast<long>(point - first) - 1 : -static_cast<long>(first - point);
    return position + exponent < 0;
}

long SaturatedExponent(std::string_view digits) {
    // Each step is min(cap, value * 10 + digit). The value never exceeds about ten times the cap,
    // so thousands of exponent digits cannot overflow a long.
    long value = 0;
    for (const char c : digits) {
        value = std::min(kExponentCap, value * 10 + (c - '0'));
    }
    return value;
}

// One number of the SVG grammar at text[pos]: a sign, digits with at most one point ("0.5.5" is two
// numbers), an exponent only when digits follow its 'e'. Nothing there: nullopt, pos unchanged. Out
// of double's range: infinity (callers refuse it), or zero when it underflows.
std::optional<double> ScanNumber(std::string_view text, std::size_t& pos) {
    // The scan works on a copy of the position, so a failed scan leaves `pos` untouched. `pos`
    // moves only on success, at the end.
    std::size_t at = pos;
    // The sign is remembered for out-of-range results, because from_chars leaves the value unset
    // when it reports a range error.
    const bool negative = at < text.size() && text[at] == '-';
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        ++at;
    }
    const std::size_t mantissaStart = at;
    // Digits before and after the point are counted together. So "5.", ".5" and "5.5" are numbers,
    // while a lone "." or "-" yields nullopt.
    std::size_t digits = SkipDigits(text, at);
    if (at < text.size() && text[at] == '.') {
        ++at;
        digits += SkipDigits(text, at);
    }
    if (digits == 0) {
        return std::nullopt;
    }
    const std::string_view mantissa = text.substr(mantissaStart, at - mantissaStart);
    long exponent = 0;
    // An 'e' with no digits after it (optionally after a sign) is not consumed. "2e" reads as 2
    // and leaves the 'e' for the caller to deal with.
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        std::size_t exponentAt = at + 1;
        const bool negativeExponent = exponentAt < text.size() && text[exponentAt] == '-';
        if (exponentAt < text.size() && (text[exponentAt] == '+' || text[exponentAt] == '-')) {
            ++exponentAt;
        }
        const std::size_t exponentDigitsAt = exponentAt;
        if (SkipDigits(text, exponentAt) > 0) {
            const long magnitude =
                SaturatedExponent(text.substr(exponentDigitsAt, exponentAt - exponentDigitsAt));
            exponent = negativeExponent ? -magnitude : magnitude;
            // `at` moves past the exponent only when digits were found, so the span handed to
            // from_chars ends exactly where this scan stopped.
            at = exponentAt;
        }
    }
    // from_chars takes no '+'.
    const std::size_t parseFrom = text[pos] == '+' ? pos + 1 : pos;
    double value = 0;
    const auto [end, error] = std::from_chars(text.data() + parseFrom, text.data() + at, value);
    // Out of range: the mantissa and the exponent decide between zero and infinity, then the
    // remembered sign is applied. So "-1e999" becomes negative infinity and "1e-999" becomes zero.
    if (error == std::errc::result_out_of_range) {
        value = Underflows(mantissa, exponent) ? 0.0 : std::numeric_limits<double>::infinity();
        value = negative ? -value : value;
    } else if (error != std::errc{} || end != text.data() + at) {
        return std::nullopt;
    }
    pos = at;
    return value;
}

// Numbers separated by blanks and at most one comma, as path data, points and viewBox write them. A
// comma must stand between two values.
class NumberCursor {
  public:
    // `error` is the message every failure of this cursor carries. Only the pointer is kept; every
    // caller shown passes one of the static texts above or a pointer taken from them.
    NumberCursor(std::string_view text, const char* error) : text_(text), error_(error) {}

    // Blanks skipped; true at the end of the text.
    bool AtEnd() {
        SkipBlanks();
        // AfterValue has already consumed a trailing comma, so this can be true while a comma is
        // pending. Callers then check CommaPending or ExpectEnd.
        return pos_ == text_.size();
    }

    bool CommaPending() const { return commaPending_; }

    // Returns '\0' at the end of the text, which is neither a letter, a digit, a number sign nor a
    // flag to any caller.
    char Peek() {
        SkipBlanks();
        return pos_ < text_.size() ? text_[pos_] : '\0';
    }

    // Only says a number could start here; ScanNumber still decides. A lone "-" passes this check
    // and fails in Number.
    bool AtNumber() {
        const char c = Peek();
        return IsDigit(c) || c == '.' || c == '+' || c == '-';
    }

    // A command letter: no comma may come before it.
    char TakeLetter() {
        // For example, "M1,2,L" fails here, because the comma after 2 is still pending.
        if (commaPending_) {
            Fail(error_);
        }
        // Precondition: Peek has just returned a letter, so pos_ lies inside the text and points
        // at that letter.
        return text_[pos_++];
    }

    double Number() {
        SkipBlanks();
        // A missing number and an out-of-range one fail alike. The infinity ScanNumber gives for
        // "1e999" is refused; an underflow to zero is accepted.
        const std::optional<double> value = ScanNumber(text_, pos_);
        if (!value || !std::isfinite(*value)) {
            Fail(error_);
        }
        AfterValue();
        return *value;
    }

    // An arc flag is one character, so "a1 1 0 00.5.5" has its flags and end point.
    bool Flag() {
        // Peek skips blanks first. No separator is needed after the flag, so the next value may
        // follow directly.
        const char c = Peek();
        if (c != '0' && c != '1') {
            Fail(error_);
        }
        ++pos_;
        AfterValue();
        return c == '1';
    }

    void ExpectEnd() {
        // Used where a fixed number of values must fill the whole text. Anything left over, or a
        // comma after the last value, fails.
        if (!AtEnd() || commaPending_) {
            Fail(error_);
        }
    }

    const char* Error() const { return error_; }

  private:
    void SkipBlanks() {
        while (pos_ < text_.size() && IsBlank(text_[pos_])) {
            ++pos_;
        }
    }

    void AfterValue() {
        // At most one comma may stand between values. The comma is taken and remembered; a second
        // one then fails in the next Number, because ScanNumber cannot start at a comma. "1 , 2"
        // and "1,2" read the same.
        commaPending_ = false;
        SkipBlanks();
        if (pos_ < text_.size() && text_[pos_] == ',') {
            ++pos_;
            commaPending_ = true;
        }
    }

    std::string_view text_;
    const char* error_;
    std::size_t pos_ = 0;
    bool commaPending_ = false;
};

// A whole attribute value that is one number within float's range.
double SingleNumber(std::string_view value, const char* error) {
    // " 3 " gives 3. "3 4" fails in ExpectEnd. "1e39" is finite as a double but exceeds float, so
    // it fails below.
    NumberCursor cursor(value, error);
    const double number = cursor.Number();
    cursor.ExpectEnd();
    if (std::abs(number) > kFloatMax) {
        Fail(error);
    }
    return number;
}

// ---- Geometry --------------------------------------------------------------------------

struct Vec {
    // Coordinates stay double through all the arithmetic; only PathBuilder narrows them to float
    // when it stores them.
    double x = 0;
    double y = 0;
};

Vec operator+(Vec a, Vec b) {
    return {a.x + b.x, a.y + b.y};
}
Vec operator-(Vec a, Vec b) {
    return {a.x - b.x, a.y - b.y};
}
Vec operator*(Vec a, double k) {
    return {a.x * k, a.y * k};
}

// Commands left for the whole icon; every shape draws from the same allowance.
struct CommandBudget {
    // Counted down by every emitted command, including the MoveTo that PathBuilder inserts itself
    // after a close.
    std::size_t left = kSvgIconMaxCommands;
};

// Stores commands as float, keeps the current point and the subpath start, and opens a new subpath
// at the start point when drawing goes on after a close.
class PathBuilder {
  public:
    // Appends to `out` and draws from `budget`, both owned by the caller, which must keep them
    // alive while the builder is used. `error` is the text reported for coordinates that float
    // cannot hold.
    PathBuilder(std::vector<SvgCommand>& out, CommandBudget& budget, const char* error)
        : out_(out), budget_(budget), error_(error) {}

    // Starts at (0, 0), so a relative moveto at the very start of path data is measured from the
    // origin.
    Vec Current() const { return current_; }

    void MoveTo(Vec p) {
        Emit(SvgCommandKind::MoveTo, {ToFloat(p)});
        // Also sets the subpath start, which Close returns to and ReopenAfterClose reopens from.
        current_ = start_ = p;
        closed_ = false;
    }

    void LineTo(Vec p) {
        // After a Close, a MoveTo(start) is emitted first. "M0 0 L10 0 Z L5 5" therefore yields
        // MoveTo, LineTo, ClosePath, MoveTo(0,0), LineTo.
        ReopenAfterClose();
        Emit(SvgCommandKind::LineTo, {ToFloat(p)});
        current_ = p;
    }

    void CubicTo(Vec c1, Vec c2, Vec p) {
        ReopenAfterClose();
        Emit(SvgCommandKind::CubicTo, {ToFloat(c1), ToFloat(c2), ToFloat(p)});
        current_ = p;
    }

    void Close() {
        // A Close directly after a Close also reopens, so "Z Z" emits ClosePath, MoveTo,
        // ClosePath.
        ReopenAfterClose();
        Emit(SvgCommandKind::ClosePath, {});
        current_ = start_;
        closed_ = true;
    }

    const char* Error() const { return error_; }

  private:
    void ReopenAfterClose() {
        if (closed_) {
            MoveTo(start_);
        }
    }

    SvgPoint ToFloat(Vec p) const {
        // Written as a negated <= so that NaN, which fails every comparison, is rejected along
        // with magnitudes beyond float.
        if (!(std::abs(p.x) <= kFloatMax && std::abs(p.y) <= kFloatMax)) {
            Fail(error_);
        }
        return {static_cast<float>(p.x), static_cast<float>(p.y)};
    }

    void Emit(SvgCommandKind kind, std::initializer_list<SvgPoint> points) {
        // The budget is checked before anything is appended. A shape that runs out fails the whole
        // parse with kTooManyCommands, whichever shape error the builder carries.
        if (budget_.left == 0) {
            Fail(kTooManyCommands);
        }
        --budget_.left;
        SvgCommand command{kind, {}};
        // Copies only the points the kind uses: one for MoveTo and LineTo, three for CubicTo, none
        // for ClosePath.
        std::copy(points.begin(), points.end(), command.points.begin());
        out_.push_back(command);
    }

    std::vector<SvgCommand>& out_;
    CommandBudget& budget_;
    const char* error_;
    Vec current_;
    Vec start_;
    bool closed_ = false;
};

void QuadraticTo(PathBuilder& path, Vec control, Vec end) {
    // Degree elevation of a quadratic: each cubic control point lies two thirds of the way from an
    // end point to the quadratic control. From (0,0) with control (3,3) to (6,0), the controls are
    // (2,2) and (4,2).
    const Vec from = path.Current();
    path.CubicTo(from + (control - from) * (2.0 / 3.0), end + (control - end) * (2.0 / 3.0), end);
}

// A quarter ellipse from `from` to `to` inside the box corner `corner`.
void QuarterTo(PathBuilder& path, Vec corner, Vec to) {
    // With kQuarterKappa ≈ 0.552, a quarter of the unit circle from (1,0) to (0,1) with corner
    // (1,1) gets the controls (1, 0.552) and (0.552, 1).
    const Vec from = path.Current();
    path.CubicTo(from + (corner - from) * kQuarterKappa, to + (corner - to) * kQuarterKappa, to);
}

struct ArcParameters {
    // The values of one arc command as read. `to` is already absolute when ArcTo runs.
    Vec radii;
    double rotationDegrees = 0;
    bool largeArc = false;
    bool sweep = false;
    Vec to;
};

// The endpoint-to-centre conversion of SVG arcs, worked in the ellipse's unit-circle frame so that
// tiny chords and huge radii stay stable, then cut into cubics of at most 90 degrees.
void ArcTo(PathBuilder& path, const ArcParameters& arc) {
    const Vec from = path.Current();
    // Exact comparison: end points that differ only by rounding still go through the full
    // conversion.
    if (from.x == arc.to.x && from.y == arc.to.y) {
        return;  // same end points: the segment is omitted
    }
    // The signs of the radii are ignored, and a zero radius turns the arc into a straight line.
    double rx = std::abs(arc.radii.x);
    double ry = std::abs(arc.radii.y);
    if (rx == 0 || ry == 0) {
        path.LineTo(arc.to);
        return;
    }
    // Reduced modulo 360 before conversion, so 720.5 degrees becomes 0.5 before cos and sin see
    // it.
    const double phi = std::fmod(arc.rotationDegrees, 360.0) * std::numbers::pi / 180.0;
    const double cosPhi = std::cos(phi);
    const double sinPhi = std::sin(phi);
    const Vec half = (from - arc.to) * 0.5;
    // The start point relative to the chord's middle, rotated into the ellipse's axes and scaled to
    // a unit circle.
    double ux = (cosPhi * half.x + sinPhi * half.y) / rx;
    double uy = (-sinPhi * half.x + cosPhi * half.y) / ry;
    // hypot avoids overflow in the squares. `distance` is the start point's distance from the
    // chord middle in unit-circle terms; 1 means the chord is exactly a diameter.
    double distance = std::hypot(ux, uy);
    if (!std::isfinite(distance)) {
        Fail(path.Error());
    }
    if (distance == 0) {
        path.LineTo(arc.to);  // a chord below double's resolution
        return;
    }
    if (distance > 1) {
        // Radii too small for the chord grow until the chord is a diameter.
        rx *= distance;
        ry *= distance;
        ux /= distance;
        uy /= distance;
        distance = 1;
    }
    // Distance from the chord middle to the centre along the chord's normal (uy, -ux), in the unit
    // frame. The max(0, ...) absorbs rounding when distance is 1. The sign picks between the two
    // candidate centres: equal flags choose one side, differing flags the other.
    const double offset = std::sqrt(std::max(0.0, 1 - distance * distance)) / distance *
                          (arc.largeArc == arc.sweep ? -1 : 1);
    const double centreUx = offset * uy;
    const double centreUy = -offset * ux;
    // Angles are measured from the unit-frame centre. The end point in that frame is (-ux, -uy),
    // the mirror of the start through the chord middle.
    const double startAngle = std::atan2(uy - centreUy, ux - centreUx);
    double sweepAngle = std::atan2(-uy - centreUy, -ux - centreUx) - startAngle;
    // From (0,0) to (2,0) with radii 1 1 and rotation 0: ux = -1, uy = 0, distance 1, offset 0,
    // centre (1,0). The start angle is pi and the raw sweep is -pi; with the sweep flag set it
    // becomes pi.
    if (arc.sweep && sweepAngle < 0) {
        sweepAngle += 2 * std::numbers::pi;
    } else if (!arc.sweep && sweepAngle > 0) {
        sweepAngle -= 2 * std::numbers::pi;
    }
    const Vec middle = (from + arc.to) * 0.5;
    // Maps the unit-frame centre back to user space: scaled by the radii, rotated by phi, then
    // added to the chord middle.
    const Vec centre = middle + Vec{cosPhi * centreUx * rx - sinPhi * centreUy * ry,
                                    sinPhi * centreUx * rx + cosPhi * centreUy * ry};
    if (!std::isfinite(sweepAngle) || !std::isfinite(centre.x) || !std::isfinite(centre.y)) {
        Fail(path.Error());
    }
    // The tolerance keeps a half turn, a little over pi after rounding, at two segments.
    const int segments =
        std::clamp(static_cast<int>(std::ceil(std::abs(sweepAngle) / kHalfPi - kSegmentTolerance)),
                   1, kMaxArcSegments);
    // In the example above, a sweep of pi gives ceil(2 - 1e-9) = 2 segments, each a step of pi/2.
    const double step = sweepAngle / segments;
    // For a quarter-turn step this equals kQuarterKappa, about 0.552; shorter steps get shorter
    // handles.
    const double kappa = 4.0 / 3.0 * std::tan(step / 4);
    // Maps a unit-circle point to the ellipse with the same scaling, rotation and centre that
    // placed the centre.
    const auto onEllipse = [&](double unitX, double unitY) {
        return centre + Vec{cosPhi * unitX * rx - sinPhi * unitY * ry,
                            sinPhi * unitX * rx + cosPhi * unitY * ry};
    };
    for (int i = 0; i < segments; ++i) {
        const double a1 = startAngle + step * i;
        const double a2 = a1 + step;
        // Each control point lies on the tangent at its segment end: (cos a, sin a) plus or minus
        // kappa times the derivative (-sin a, cos a), then mapped onto the ellipse.
        const Vec c1 =
            onEllipse(std::cos(a1) - kappa * std::sin(a1), std::sin(a1) + kappa * std::cos(a1));
        const Vec c2 =
            onEllipse(std::cos(a2) + kappa * std::sin(a2), std::sin(a2) - kappa * std::cos(a2));
        // The last end point is the one written, not its recomputation.
        const Vec end = i + 1 == segments ? arc.to : onEllipse(std::cos(a2), std::sin(a2));
        path.CubicTo(c1, c2, end);
    }
}

// ---- Path data -------------------------------------------------------------------------

class PathDataReader {
  public:
    // The cursor shares the builder's error text, so malformed syntax and coordinates that float
    // cannot hold report the same message.
    PathDataReader(std::string_view data, PathBuilder& path)
        : cursor_(data, path.Error()), path_(path) {}

    void Read() {
        // Holds the current command letter. It is repeated for each further group of numbers, so
        // "L1 1 2 2" draws two lines.
        char command = '\0';
        while (!cursor_.AtEnd()) {
            if (IsLetter(cursor_.Peek())) {
                command = cursor_.TakeLetter();
                // Only the first command must be a moveto. Once Execute has run one, started_
                // stays set for the rest of the data.
                if (!started_ && command != 'M' && command != 'm') {
                    Fail(cursor_.Error());
                }
            } else if (command == '\0' || !cursor_.AtNumber() || Lower(command) == 'z') {
                Fail(cursor_.Error());
            }
            Execute(command);
            // Pairs after a moveto are lines.
            if (command == 'M') {
                command = 'L';
            } else if (command == 'm') {
                command = 'l';
            }
        }
        // "M0 0," ends here: AtEnd stopped the loop with the trailing comma consumed, so the
        // pending flag is what catches it.
        if (cursor_.CommaPending()) {
            Fail(cursor_.Error());
        }
    }

  private:
    Vec Point(bool relative) {
        // x is read before y. A relative point adds the current point as it stood before this
        // command moved it, so all three points of a relative "c" share one origin.
        const double x = cursor_.Number();
        const double y = cursor_.Number();
        return relative ? path_.Current() + Vec{x, y} : Vec{x, y};
    }

    double Coordinate(bool relative, double current) {
        const double value = cursor_.Number();
        return relative ? current + value : value;
    }

    // The previous curve's second control point mirrored through the current point, when the
    // previous command was a curve of the same family; the current point otherwise.
    Vec Reflected(const std::optional<Vec>& control) const {
        // With the previous second control at (4,2) and the current point (6,0), the reflection is
        // (8,-2).
        const Vec current = path_.Current();
        return control ? current + (current - *control) : current;
    }

    void Execute(char command) {
        // Lowercase letters have codes at or above 'a', so they mark relative commands. An unknown
        // letter of either case reaches the default branch and fails.
        const bool relative = command >= 'a';
        // These locals start empty and replace the members after the command runs. Any command
        // outside a curve family therefore clears the remembered control, and a following S or T
        // starts from the current point.
        std::optional<Vec> cubicControl;
        std::optional<Vec> quadraticControl;
        switch (Lower(command)) {
            case 'm':
                path_.MoveTo(Point(relative));
                started_ = true;
                break;
            case 'z':
                path_.Close();
                break;
            case 'l':
                path_.LineTo(Point(relative));
                break;
            case 'h': {
                // The horizontal line keeps the current y; only x is read, and it is relative to
                // the current x for 'h'.
                const Vec current = path_.Current();
                path_.LineTo({Coordinate(relative, current.x), current.y});
                break;
            }
            case 'v': {
                const Vec current = path_.Current();
                path_.LineTo({current.x, Coordinate(relative, current.y)});
                break;
            }
            case 'c': {
                const Vec c1 = Point(relative);
                const Vec c2 = Point(relative);
                path_.CubicTo(c1, c2, Point(relative));
                cubicControl = c2;
                break;
            }
            case 's': {
                const Vec c1 = Reflected(cubicControl_);
                const Vec c2 = Point(relative);
                path_.CubicTo(c1, c2, Point(relative));
                cubicControl = c2;
                break;
            }
            case 'q': {
                const Vec control = Point(relative);
                QuadraticTo(path_, control, Point(relative));
                quadraticControl = control;
                break;
            }
            case 't': {
                const Vec control = Reflected(quadraticControl_);
                QuadraticTo(path_, control, Point(relative));
                quadraticControl = control;
                break;
            }
            case 'a':
                Arc(relative);
                break;
            default:
                Fail(cursor_.Error());
        }
        // Assigned only after the switch, so 's' and 't' above read the previous command's control
        // point, not their own.
        cubicControl_ = cubicControl;
        quadraticControl_ = quadraticControl;
    }

    void Arc(bool relative) {
        // The order in the data: rx, ry, the rotation in degrees, two one-character flags, then
        // the end point.
        ArcParameters arc;
        arc.radii.x = cursor_.Number();
        arc.radii.y = cursor_.Number();
        arc.rotationDegrees = cursor_.Number();
        arc.largeArc = cursor_.Flag();
        arc.sweep = cursor_.Flag();
        arc.to = Point(relative);
        ArcTo(path_, arc);
    }

    NumberCursor cursor_;
    PathBuilder& path_;
    bool started_ = false;
    std::optional<Vec> cubicControl_;
    std::optional<Vec> quadraticControl_;
};

// ---- Markup ----------------------------------------------------------------------------

struct MarkupAttribute {
    std::string_view name;
    // `value` is an owned, decoded string. `name` is a view into the scanned text, which must
    // outlive the token.
    std::string value;  // entities replaced
};

// End is also the default kind; Next returns it when the text is used up.
enum class TokenKind { Text, Open, Close, SelfClosing, End };

struct MarkupToken {
    TokenKind kind = TokenKind::End;
    std::string_view name;
    std::vector<MarkupAttribute> attributes;
    // Set only for Text tokens; CDATA content arrives as Text as well.
    bool blank = true;  // Text: nothing but blanks
};

void AppendUtf8(std::uint32_t codePoint, std::string& out) {
    // UTF-8 by range: below 0x80 takes one byte, below 0x800 two, below 0x10000 three, otherwise
    // four. The only caller range-checks the code point first; 233, for example, takes two bytes.
    if (codePoint < 0x80) {
        out.push_back(static_cast<char>(codePoint));
    } else if (codePoint < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else if (codePoint < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
}

struct NamedEntity {
    std::string_view name;
    char replacement;
};

// Only the five predefined XML entities. Any other name fails in AppendEntity unless it begins
// with '#'.
constexpr NamedEntity kNamedEntities[] = {
    {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''},
};

// `reference` is the text between '&' and ';'.
void AppendEntity(std::string_view reference, std::string& out) {
    for (const NamedEntity& entity : kNamedEntities) {
        if (reference == entity.name) {
            out.push_back(entity.replacement);
            return;
        }
    }
    // Checked before taking the digits: "&;" names nothing, not even a number.
    if (!reference.starts_with('#')) {
        Fail(kInvalidDocument);
    }
    // Only a lowercase 'x' marks hex. "#X41" is read as the decimal digits "X41" and fails.
    const bool hex = reference.starts_with("#x");
    const std::string_view digits = reference.substr(hex ? 2 : 1);
    std::uint32_t codePoint = 0;
    if (digits.empty()) {
        Fail(kInvalidDocument);
    }
    // Parsed into 32 bits: a longer number reports out of range and fails with the other cases
    // below.
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), codePoint, hex ? 16 : 10);
    const bool surrogate = codePoint >= 0xD800 && codePoint <= 0xDFFF;
    // Rejects zero, values above 0x10FFFF, surrogates, and trailing characters such as the 'a' in
    // "#12a".
    if (error != std::errc{} || end != digits.data() + digits.size() || codePoint == 0 ||
        codePoint > 0x10FFFF || surrogate) {
        Fail(kInvalidDocument);
    }
    AppendUtf8(codePoint, out);
}

std::string DecodeAttribute(std::string_view raw) {
    // "a&amp;b" finds ';' at index 5, looks up the reference "amp", appends '&' and resumes after
    // the ';', giving "a&b".
    std::string value;
    value.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '&') {
            value.push_back(raw[i]);
            continue;
        }
        // The search runs to the nearest ';' after the '&', so "&a b;" is looked up as the
        // reference "a b" and fails.
        const std::size_t semicolon = raw.find(';', i);
        if (semicolon == std::string_view::npos) {
            Fail(kInvalidDocument);
        }
        AppendEntity(raw.substr(i + 1, semicolon - i - 1), value);
        // The loop's increment then steps past the ';'.
        i = semicolon;
    }
    return value;
}

bool IsNameStart(char c) {
    // Bytes of 0x80 and above are accepted wholesale, so UTF-8 names pass without being decoded.
    return IsLetter(c) || c == '_' || c == ':' || static_cast<unsigned char>(c) >= 0x80;
}

bool IsNameChar(char c) {
    return IsNameStart(c) || IsDigit(c) || c == '-' || c == '.';
}

// Tags one after another; text between them comes as one token, comments, processing instructions
// and a DOCTYPE are passed over. Anything malformed fails.
class MarkupScanner {
  public:
    // The text is viewed, not copied; token names and the tokens' text point into it.
    explicit MarkupScanner(std::string_view text) : text_(text) {}

    MarkupToken Next() {
        while (pos_ < text_.size()) {
            const std::string_view rest = text_.substr(pos_);
            if (rest.front() != '<') {
                // Text runs to the next '<', or to the end when there is none, because TextUpTo
                // clamps npos to the text size.
                return TextUpTo(text_.find('<', pos_));
            }
            if (rest.starts_with("<!--")) {
                // A comment ends at the first "-->"; an unterminated one fails in After.
                pos_ = After("-->", pos_ + 4);
            } else if (rest.starts_with("<![CDATA[")) {
                // The content starts after the nine-character opener, and the token excludes the
                // three closing characters.
                const std::size_t start = pos_ + 9;
                pos_ = After("]]>", start);
                return TextToken(text_.substr(start, pos_ - 3 - start));
            } else if (rest.starts_with("<!DOCTYPE")) {
                // Without an internal subset: its entities would change what the text says.
                const std::size_t start = pos_;
                pos_ = After(">", pos_);
                if (text_.substr(start, pos_ - start).find('[') != std::string_view::npos) {
                    Fail(kInvalidDocument);
                }
            } else if (rest.starts_with("<?")) {
                // Processing instructions, the XML declaration among them, end at the first "?>"
                // and are dropped.
                pos_ = After("?>", pos_ + 2);
            } else if (rest.starts_with("</")) {
                return CloseTag();
            } else {
                // Anything else after '<' must be a start tag. "<!ELEMENT" fails in Name, because
                // '!' cannot start a name.
                return StartTag();
            }
        }
        return {};
    }

  private:
    std::size_t After(std::string_view terminator, std::size_t from) const {
        // Returns the position just past the terminator.
        const std::size_t at = text_.find(terminator, from);
        if (at == std::string_view::npos) {
            Fail(kInvalidDocument);
        }
        return at + terminator.size();
    }

    static MarkupToken TextToken(std::string_view text) {
        MarkupToken token;
        token.kind = TokenKind::Text;
        // Only the blank flag is kept; the text itself is not stored in the token.
        token.blank = text.find_first_not_of(kBlanks) == std::string_view::npos;
        return token;
    }

    MarkupToken TextUpTo(std::size_t end) {
        end = std::min(end, text_.size());
        const std::string_view text = text_.substr(pos_, end - pos_);
        pos_ = end;
        return TextToken(text);
    }

    void SkipBlanks() {
        while (pos_ < text_.size() && IsBlank(text_[pos_])) {
            ++pos_;
        }
    }

    bool Take(char c) {
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    std::string_view Name() {
        const std::size_t start = pos_;
        if (pos_ < text_.size() && IsNameStart(text_[pos_])) {
            while (pos_ < text_.size() && IsNameChar(text_[pos_])) {
                ++pos_;
            }
        }
        // At least one character is required, so "< svg" fails: a blank cannot start a name.
        if (pos_ == start) {
            Fail(kInvalidDocument);
        }
        return text_.substr(start, pos_ - start);
    }

    MarkupToken CloseTag() {
        // Skips "</". The name must follow at once, though blanks may stand before the '>'.
        pos_ += 2;
        MarkupToken token;
        token.kind = TokenKind::Close;
        token.name = Name();
        SkipBlanks();
        if (!Take('>')) {
            Fail(kInvalidDocument);
        }
        return token;
    }

    MarkupToken StartTag() {
        // Skips '<'; the name must follow at once.
        ++pos_;
        MarkupToken token;
        token.name = Name();
        while (true) {
            SkipBlanks();
            if (Take('>')) {
                token.kind = TokenKind::Open;
                return token;
            }
            // A '/' inside a start tag must be directly followed by '>'.
            if (Take('/')) {
                if (!Take('>')) {
                    Fail(kInvalidDocument);
                }
                token.kind = TokenKind::SelfClosing;
                return token;
            }
            // Attributes stay in document order, duplicates included; FindAttribute and ReadStyle
            // both depend on that order.
            token.attributes.push_back(Attribute());
        }
    }

    MarkupAttribute Attribute() {
        MarkupAttribute attribute;
        attribute.name = Name();
        SkipBlanks();
        // Each attribute needs a quoted value: a bare name fails, while blanks around '=' are
        // allowed.
        if (!Take('=')) {
            Fail(kInvalidDocument);
        }
        SkipBlanks();
        const char quote = pos_ < text_.size() ? text_[pos_] : '\0';
        if (quote != '"' && quote != '\'') {
            Fail(kInvalidDocument);
        }
        const std::size_t start = pos_ + 1;
        // The value ends at the next quote of the same kind, so the other kind may appear inside
        // it.
        pos_ = After(std::string_view(&quote, 1), start);
        attribute.value = DecodeAttribute(text_.substr(start, pos_ - 1 - start));
        return attribute;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// The returned view points into the attribute's decoded string. It stays valid only while
// `attributes` lives and is left unchanged.
std::optional<std::string_view> FindAttribute(const std::vector<MarkupAttribute>& attributes,
                                              std::string_view name) {
    // A repeated attribute: the last one counts, as it would among painting properties.
    for (auto it = attributes.rbegin(); it != attributes.rend(); ++it) {
        if (it->name == name) {
            return it->value;
        }
    }
    return std::nullopt;
}

// ---- Painting --------------------------------------------------------------------------

struct ElementStyle {
    SvgPainting painting;
    // Set by display:none; a hidden element draws nothing, and neither do its descendants.
    bool hidden = false;
};

// Case-insensitive. Anything other than a hex digit fails as an invalid attribute.
std::uint32_t HexDigit(char c) {
    if (IsDigit(c)) {
        return static_cast<std::uint32_t>(c - '0');
    }
    const char lower = Lower(c);
    if (lower >= 'a' && lower <= 'f') {
        return static_cast<std::uint32_t>(lower - 'a' + 10);
    }
    Fail(kInvalidAttribute);
}

SvgPaint ParsePaint(std::string_view value) {
    // Only none, currentColor (both case-insensitive), #rgb and #rrggbb are accepted; colour names
    // and functional forms fail.
    if (EqualsIgnoringCase(value, "none")) {
        return {SvgPaintKind::None, 0};
    }
    if (EqualsIgnoringCase(value, "currentColor")) {
        return {SvgPaintKind::CurrentColor, 0};
    }
    if (!value.starts_with('#') || (value.size() != 4 && value.size() != 7)) {
        Fail(kInvalidAttribute);
    }
    std::uint32_t rgb = 0;
    for (const char c : value.substr(1)) {
        const std::uint32_t digit = HexDigit(c);
        // #rgb stands for #rrggbb.
        rgb = value.size() == 4 ? (rgb << 8) | (digit << 4) | digit : (rgb << 4) | digit;
    }
    return {SvgPaintKind::Rgb, rgb};
}

template <typename Enum, std::size_t N>
Enum ParseKeyword(std::string_view value, const std::pair<std::string_view, Enum> (&table)[N]) {
    for (const auto& [name, keyword] : table) {
        if (EqualsIgnoringCase(value, name)) {
            return keyword;
        }
    }
    Fail(kInvalidAttribute);
}

constexpr std::pair<std::string_view, SvgLineCap> kLineCaps[] = {
    {"butt", SvgLineCap::Butt}, {"round", SvgLineCap::Round}, {"square", SvgLineCap::Square}};
constexpr std::pair<std::string_view, SvgLineJoin> kLineJoins[] = {
    {"miter", SvgLineJoin::Miter}, {"round", SvgLineJoin::Round}, {"bevel", SvgLineJoin::Bevel}};
constexpr std::pair<std::string_view, SvgFillRule> kFillRules[] = {
    {"nonzero", SvgFillRule::NonZero}, {"evenodd", SvgFillRule::EvenOdd}};

float Opacity(std::string_view value) {
    // Values outside [0, 1] are clamped, not rejected: "1.5" gives 1 and "-2" gives 0. Text that
    // is not a number, or a number beyond float, still fails.
    return static_cast<float>(std::clamp(SingleNumber(value, kInvalidAttribute), 0.0, 1.0));
}

float AtLeast(std::string_view value, double minimum) {
    const double number = SingleNumber(value, kInvalidAttribute);
    // stroke-width accepts 0; a stroke-miterlimit below 1 fails.
    if (number < minimum) {
        Fail(kInvalidAttribute);
    }
    return static_cast<float>(number);
}

struct StyleProperty {
    std::string_view name;
    // Captureless lambdas convert to this function pointer, which lets the table below be
    // constexpr.
    void (*read)(std::string_view value, ElementStyle& style);
};

// Looked up by exact, case-sensitive name; names not listed here are ignored by ApplyProperty.
constexpr StyleProperty kStyleProperties[] = {
    {"fill", [](std::string_view v, ElementStyle& s) { s.painting.fill = ParsePaint(v); }},
    {"stroke", [](std::string_view v, ElementStyle& s) { s.painting.stroke = ParsePaint(v); }},
    {"stroke-width",
     [](std::string_view v, ElementStyle& s) { s.painting.strokeWidth = AtLeast(v, 0); }},
    {"stroke-linecap",
     [](std::string_view v, ElementStyle& s) { s.painting.lineCap = ParseKeyword(v, kLineCaps); }},
    {"stroke-linejoin", [](std::string_view v,
                           ElementStyle& s) { s.painting.lineJoin = ParseKeyword(v, kLineJoins); }},
    {"stroke-miterlimit",
     [](std::string_view v, ElementStyle& s) { s.painting.miterLimit = AtLeast(v, 1); }},
    {"fill-rule", [](std::string_view v,
                     ElementStyle& s) { s.painting.fillRule = ParseKeyword(v, kFillRules); }},
    {"opacity", [](std::string_view v, ElementStyle& s) { s.painting.opacity = Opacity(v); }},
    {"fill-opacity",
     [](std::string_view v, ElementStyle& s) { s.painting.fillOpacity = Opacity(v); }},
    {"stroke-opacity",
     [](std::string_view v, ElementStyle& s) { s.painting.strokeOpacity = Opacity(v); }},
    {"display",
     [](std::string_view v, ElementStyle& s) { s.hidden = EqualsIgnoringCase(v, "none"); }},
    {"transform",
     [](std::string_view v, ElementStyle&) {
         // Only "none" passes here; an empty value has already returned in ApplyProperty. Any
         // other transform, even an identity such as "translate(0)", fails the whole document.
         if (!EqualsIgnoringCase(v, "none")) {
             Fail(kUnsupportedTransform);
         }
     }},
};

void ApplyProperty(std::string_view name, std::string_view value, ElementStyle& style) {
    value = Trim(value);
    // "inherit" keeps whatever the style already holds: the parent's painting copied in by
    // ReadStyle, or 1 for opacity.
    if (EqualsIgnoringCase(value, "inherit") || (value.empty() && name == "transform")) {
        return;
    }
    // Unknown names fall through unchanged, among them x, d, viewBox and style itself.
    for (const StyleProperty& property : kStyleProperties) {
        if (property.name == name) {
            property.read(value, style);
            return;
        }
    }
}

// style="stroke:none; fill:#fff"; declarations win over the presentation attributes.
void ApplyStyleAttribute(std::string_view declarations, ElementStyle& style) {
    while (!declarations.empty()) {
        // "stroke:none; fill:#fff" yields the declarations "stroke:none" and "fill:#fff". Taking
        // the min lets a last declaration without ';' empty the text.
        const std::size_t end = std::min(declarations.find(';'), declarations.size());
        const std::string_view declaration = Trim(declarations.substr(0, end));
        declarations.remove_prefix(std::min(end + 1, declarations.size()));
        // An empty declaration, such as the gap in "a:b;;c:d", is skipped.
        if (declaration.empty()) {
            continue;
        }
        const std::size_t colon = declaration.find(':');
        if (colon == std::string_view::npos) {
            // A non-empty declaration without ':' fails.
            Fail(kInvalidAttribute);
        }
        // Only the name is trimmed here; ApplyProperty trims the value.
        ApplyProperty(Trim(declaration.substr(0, colon)), declaration.substr(colon + 1), style);
    }
}

// Painting is inherited; opacity is the element's own times its parent's.
ElementStyle ReadStyle(const std::vector<MarkupAttribute>& attributes, const SvgPainting& parent) {
    // Starts from the parent's painting and visible. A hidden parent's children never reach here,
    // so display need not be inherited.
    ElementStyle style{parent, false};
    // Opacity is reset because it multiplies instead of being inherited: an element at 0.5 inside
    // a group at 0.5 ends at 0.25.
    style.painting.opacity = 1;
    for (const MarkupAttribute& attribute : attributes) {
        // Applied in document order, so a later duplicate overrides an earlier one.
        ApplyProperty(attribute.name, attribute.value, style);
    }
    // Only the last style attribute counts, and it runs after all presentation attributes.
    if (const auto declarations = FindAttribute(attributes, "style")) {
        ApplyStyleAttribute(*declarations, style);
    }
    // The parent's opacity is already the product along its drawn ancestors, because each group's
    // painting was computed the same way.
    style.painting.opacity *= parent.opacity;
    return style;
}

// ---- Shapes ----------------------------------------------------------------------------

class ShapeAttributes {
  public:
    // Holds a reference to the tag's attributes; Element uses it only within one call, while the
    // token lives.
    explicit ShapeAttributes(const std::vector<MarkupAttribute>& attributes)
        : attributes_(attributes) {}

    // Absent (or "auto" where a size may be): nullopt. A negative size fails.
    std::optional<double> Size(std::string_view name) const {
        const auto value = FindAttribute(attributes_, name);
        // An "auto" value is recognised only here; Coordinate would fail on it as a number.
        if (!value || EqualsIgnoringCase(Trim(*value), "auto")) {
            return std::nullopt;
        }
        // SingleNumber already fails beyond float range, so sizes fit float before PathBuilder
        // checks the computed points.
        const double size = SingleNumber(*value, kInvalidAttribute);
        if (size < 0) {
            Fail(kInvalidAttribute);
        }
        return size;
    }

    double Coordinate(std::string_view name) const {
        const auto value = FindAttribute(attributes_, name);
        // An absent coordinate is 0.
        return value ? SingleNumber(*value, kInvalidAttribute) : 0.0;
    }

    std::optional<std::string_view> Text(std::string_view name) const {
        return FindAttribute(attributes_, name);
    }

  private:
    const std::vector<MarkupAttribute>& attributes_;
};

void AddEllipse(PathBuilder& path, Vec centre, double rx, double ry) {
    // Runs from (cx+rx, cy) through (cx, cy+ry), (cx-rx, cy) and (cx, cy-ry) back to the start,
    // then closes: six commands in all.
    path.MoveTo({centre.x + rx, centre.y});
    QuarterTo(path, centre + Vec{rx, ry}, {centre.x, centre.y + ry});
    QuarterTo(path, centre + Vec{-rx, ry}, {centre.x - rx, centre.y});
    QuarterTo(path, centre + Vec{-rx, -ry}, {centre.x, centre.y - ry});
    QuarterTo(path, centre + Vec{rx, -ry}, {centre.x + rx, centre.y});
    path.Close();
}

void AddCircle(PathBuilder& path, const ShapeAttributes& shape) {
    // An absent, "auto" or zero radius draws nothing.
    const double r = shape.Size("r").value_or(0);
    if (r > 0) {
        AddEllipse(path, {shape.Coordinate("cx"), shape.Coordinate("cy")}, r, r);
    }
}

void AddEllipseElement(PathBuilder& path, const ShapeAttributes& shape) {
    // One radius given: the other is the same ("auto").
    const std::optional<double> rxGiven = shape.Size("rx");
    const std::optional<double> ryGiven = shape.Size("ry");
    // rx="3" alone gives rx 3 and ry 3; ry="2" alone gives 2 and 2; neither gives 0 and draws
    // nothing.
    const double rx = rxGiven.value_or(ryGiven.value_or(0));
    const double ry = ryGiven.value_or(rx);
    if (rx > 0 && ry > 0) {
        AddEllipse(path, {shape.Coordinate("cx"), shape.Coordinate("cy")}, rx, ry);
    }
}

void LineToUnlessThere(PathBuilder& path, Vec p) {
    const Vec current = path.Current();
    // Exact comparison, so a zero-length edge left by a full-size corner radius emits no LineTo.
    if (current.x != p.x || current.y != p.y) {
        path.LineTo(p);
    }
}

void AddRect(PathBuilder& path, const ShapeAttributes& shape) {
    const double width = shape.Size("width").value_or(0);
    const double height = shape.Size("height").value_or(0);
    // A width or height that is absent, "auto" or zero draws nothing.
    if (width <= 0 || height <= 0) {
        return;
    }
    const double x = shape.Coordinate("x");
    const double y = shape.Coordinate("y");
    const std::optional<double> rxGiven = shape.Size("rx");
    const std::optional<double> ryGiven = shape.Size("ry");
    // Each radius defaults to the other and is clamped to half the side. Width 20, height 14 and
    // rx 2 give rx 2 and ry 2; rx 30 gives rx 10 and ry 7.
    const double rx = std::min(rxGiven.value_or(ryGiven.value_or(0)), width / 2);
    const double ry = std::min(ryGiven.value_or(rxGiven.value_or(0)), height / 2);
    const double right = x + width;
    const double bottom = y + height;
    // With either radius zero, the plain rectangle takes five commands.
    if (rx <= 0 || ry <= 0) {
        path.MoveTo({x, y});
        path.LineTo({right, y});
        path.LineTo({right, bottom});
        path.LineTo({x, bottom});
        path.Close();
        return;
    }
    // Starts after the top-left corner, then follows the top, right, bottom and left edges,
    // drawing each corner as a quarter ellipse through QuarterTo.
    path.MoveTo({x + rx, y});
    // With width 4 and rx 2, right - rx equals x + rx, so no top edge is drawn.
    LineToUnlessThere(path, {right - rx, y});
    QuarterTo(path, {right, y}, {right, y + ry});
    LineToUnlessThere(path, {right, bottom - ry});
    QuarterTo(path, {right, bottom}, {right - rx, bottom});
    LineToUnlessThere(path, {x + rx, bottom});
    QuarterTo(path, {x, bottom}, {x, bottom - ry});
    LineToUnlessThere(path, {x, y + ry});
    QuarterTo(path, {x, y}, {x + rx, y});
    path.Close();
}

void AddLine(PathBuilder& path, const ShapeAttributes& shape) {
    // Always two commands, even for a zero-length line; absent coordinates are 0.
    path.MoveTo({shape.Coordinate("x1"), shape.Coordinate("y1")});
    path.LineTo({shape.Coordinate("x2"), shape.Coordinate("y2")});
}

void AddPoints(PathBuilder& path, const ShapeAttributes& shape, bool closed) {
    const std::optional<std::string_view> points = shape.Text("points");
    // Absent points draw nothing.
    if (!points) {
        return;
    }
    NumberCursor cursor(*points, kInvalidPathData);
    bool first = true;
    // Values are taken in pairs; an odd count fails in the second Number. A polygon with "0,0 10,0
    // 10,10" gives MoveTo, two LineTo and ClosePath.
    while (!cursor.AtEnd()) {
        const double x = cursor.Number();
        const Vec p{x, cursor.Number()};
        first ? path.MoveTo(p) : path.LineTo(p);
        first = false;
    }
    cursor.ExpectEnd();
    // Closes only when at least one point was read; a polyline never closes.
    if (closed && !first) {
        path.Close();
    }
}

void AddPath(PathBuilder& path, const ShapeAttributes& shape) {
    // An absent d draws nothing. An empty or blank d emits no commands, and Element then drops the
    // shape.
    if (const std::optional<std::string_view> data = shape.Text("d")) {
        PathDataReader(*data, path).Read();
    }
}

struct ShapeElement {
    std::string_view name;
    void (*add)(PathBuilder& path, const ShapeAttributes& shape);
    const char* error;  // for geometry the attributes cannot hold
};

// `error` is what PathBuilder and the cursors report for this element. Names are matched
// case-sensitively, so "Rect" is not a shape.
constexpr ShapeElement kShapeElements[] = {
    {"path", AddPath, kInvalidPathData},
    {"circle", AddCircle, kInvalidAttribute},
    {"ellipse", AddEllipseElement, kInvalidAttribute},
    {"rect", AddRect, kInvalidAttribute},
    {"line", AddLine, kInvalidAttribute},
    {"polyline", [](PathBuilder& p, const ShapeAttributes& s) { AddPoints(p, s, false); },
     kInvalidPathData},
    {"polygon", [](PathBuilder& p, const ShapeAttributes& s) { AddPoints(p, s, true); },
     kInvalidPathData},
};

// Returns nullptr for "g" and for every other unlisted name.
const ShapeElement* FindShape(std::string_view name) {
    for (const ShapeElement& shape : kShapeElements) {
        if (shape.name == name) {
            return &shape;
        }
    }
    return nullptr;
}

// ---- Document --------------------------------------------------------------------------

void ReadViewBox(const std::vector<MarkupAttribute>& attributes, SvgIcon& icon) {
    const std::optional<std::string_view> viewBox = FindAttribute(attributes, "viewBox");
    // Without a viewBox, the icon keeps whatever view box values SvgIcon starts with.
    if (!viewBox) {
        return;
    }
    NumberCursor cursor(*viewBox, kInvalidViewBox);
    double numbers[4] = {};
    for (double& number : numbers) {
        // "0 0 24 24" reads four numbers. x and y may be negative, but each value must fit float.
        number = cursor.Number();
        if (std::abs(number) > kFloatMax) {
            Fail(kInvalidViewBox);
        }
    }
    cursor.ExpectEnd();
    // Width and height must be positive.
    if (!(numbers[2] > 0 && numbers[3] > 0)) {
        Fail(kInvalidViewBox);
    }
    icon.viewBoxX = static_cast<float>(numbers[0]);
    icon.viewBoxY = static_cast<float>(numbers[1]);
    icon.viewBoxWidth = static_cast<float>(numbers[2]);
    icon.viewBoxHeight = static_cast<float>(numbers[3]);
    if (icon.viewBoxWidth <= 0 || icon.viewBoxHeight <= 0) {
        Fail(kInvalidViewBox);  // positive in double, zero as float
    }
}

struct OpenElement {
    // `name` is matched against the closing tag. `painting` is what children inherit.
    // `drawsChildren` is false under hidden, unknown and shape elements.
    std::string_view name;
    SvgPainting painting;
    bool drawsChildren = false;
};

bool IsStartTag(const MarkupToken& token) {
    return token.kind == TokenKind::Open || token.kind == TokenKind::SelfClosing;
}

// Before and after the root only blanks, comments and declarations may stand.
MarkupToken NextOutsideRoot(MarkupScanner& scanner) {
    // Comments, processing instructions and a DOCTYPE never reach this loop, because Next skips
    // them.
    MarkupToken token = scanner.Next();
    while (token.kind == TokenKind::Text) {
        if (!token.blank) {
            Fail(kInvalidDocument);
        }
        token = scanner.Next();
    }
    return token;
}

class IconReader {
  public:
    explicit IconReader(SvgIcon& icon) : icon_(icon) {}

    // What a start tag inside a drawn element adds; whether its children are drawn.
    bool Element(const MarkupToken& tag, const SvgPainting& parent) {
        // Shapes add commands and groups set the inherited painting. Anything else, such as defs
        // or title, draws nothing, and its children are not read.
        const ShapeElement* shape = FindShape(tag.name);
        if (!shape && tag.name != "g") {
            return false;
        }
        // The style is read before the hidden check, so an invalid painting value fails even on a
        // hidden element.
        const ElementStyle style = ReadStyle(tag.attributes, parent);
        if (style.hidden) {
            return false;
        }
        if (!shape) {
            // Kept for GroupPainting, which ParseSvgIcon reads directly after this call returns
            // true.
            painting_ = style.painting;
            return true;
        }
        SvgShape drawn{style.painting, {}};
        // All shapes draw from the reader's one budget; `shape->error` is the text for geometry
        // that float cannot hold.
        PathBuilder path(drawn.commands, budget_, shape->error);
        shape->add(path, ShapeAttributes(tag.attributes));
        // Shapes that produced no commands (a zero radius, empty points) are not stored.
        if (!drawn.commands.empty()) {
            icon_.shapes.push_back(std::move(drawn));
        }
        return false;  // a shape's children (title, animation) draw nothing
    }

    // The painting a drawn group hands to its children.
    const SvgPainting& GroupPainting() const { return painting_; }

  private:
    SvgIcon& icon_;
    // One budget per reader, and so per icon.
    CommandBudget budget_;
    SvgPainting painting_;
};

}  // namespace

SvgIcon ParseSvgIcon(std::string_view document) {
    // The size is checked on the raw input, byte order mark included.
    if (document.size() > kSvgIconMaxBytes) {
        Fail(kDocumentTooLarge);
    }
    if (document.starts_with(kByteOrderMark)) {
        document.remove_prefix(kByteOrderMark.size());
    }
    MarkupScanner scanner(document);
    const MarkupToken root = NextOutsideRoot(scanner);
    // The first element must be "svg", matched case-sensitively; a self-closing root is allowed.
    if (!IsStartTag(root) || root.name != "svg") {
        Fail(kInvalidDocument);
    }
    SvgIcon icon;
    ReadViewBox(root.attributes, icon);
    // The root's style inherits from a default-constructed painting.
    const ElementStyle rootStyle = ReadStyle(root.attributes, SvgPainting{});
    IconReader reader(icon);
    std::vector<OpenElement> open;
    // A self-closing root pushes nothing, so the loop is skipped and the icon has no shapes.
    if (root.kind == TokenKind::Open) {
        // A hidden root still has its whole content checked for well-formedness, but nothing in it
        // is drawn.
        open.push_back({root.name, rootStyle.painting, !rootStyle.hidden});
    }
    while (!open.empty()) {
        const MarkupToken token = scanner.Next();
        if (token.kind == TokenKind::End) {
            // The text ran out while elements were still open.
            Fail(kInvalidDocument);
        }
        if (token.kind == TokenKind::Close) {
            // A closing tag must match the innermost open element's name exactly.
            if (token.name != open.back().name) {
                Fail(kInvalidDocument);
            }
            open.pop_back();
            continue;
        }
        if (!IsStartTag(token)) {
            continue;  // text inside elements draws nothing
        }
        const OpenElement& parent = open.back();
        // The && short-circuits: under a non-drawing parent Element is never called, so painting
        // attributes and geometry there are neither read nor checked. Only the markup must be
        // well-formed.
        const bool drawsChildren = parent.drawsChildren && reader.Element(token, parent.painting);
        if (token.kind == TokenKind::Open) {
            // The root counts toward the depth: with 64 elements open, one more opening tag fails.
            // Self-closing tags are never pushed.
            if (open.size() == kMaxDepth) {
                Fail(kInvalidDocument);
            }
            // The painting is copied before push_back, because push_back may reallocate `open` and
            // invalidate `parent`.
            const SvgPainting painting = drawsChildren ? reader.GroupPainting() : parent.painting;
            open.push_back({token.name, painting, drawsChildren});
        }
    }
    // After the root closes, only blank text and skipped constructs may follow; a second element
    // or any non-blank text fails.
    if (NextOutsideRoot(scanner).kind != TokenKind::End) {
        Fail(kInvalidDocument);
    }
    return icon;
}

std::vector<SvgCommand> ParseSvgPathData(std::string_view pathData) {
    // The same reader as for a path element's d, with a fresh budget and no painting. The first
    // command must be a moveto.
    std::vector<SvgCommand> commands;
    CommandBudget budget;
    PathBuilder path(commands, budget, kInvalidPathData);
    PathDataReader(pathData, path).Read();
    return commands;
}

namespace {

struct BoundsBuilder {
    // Empty until the first point is added.
    std::optional<SvgBounds> bounds;

    void Add(SvgPoint p) {
        if (!bounds) {
            bounds = SvgBounds{p.x, p.y, p.x, p.y};
            return;
        }
        AddX(p.x);
        AddY(p.y);
    }

    // Only once a point is in.
    void AddX(double x) {
        // Precondition: Add has run at least once, or there are no bounds to widen.
        bounds->left = std::min(bounds->left, static_cast<float>(x));
        bounds->right = std::max(bounds->right, static_cast<float>(x));
    }

    void AddY(double y) {
        bounds->top = std::min(bounds->top, static_cast<float>(y));
        bounds->bottom = std::max(bounds->bottom, static_cast<float>(y));
    }
};

// Parameters in (0, 1) where one coordinate of the cubic p0..p3 turns: the roots of its derivative
// 3(a t^2 + b t + c).
std::vector<double> CubicTurns(double p0, double p1, double p2, double p3) {
    // The derivative coefficients of the cubic. For 0, 1, 1, 0: a = 0, b = -2 and c = 1, so the
    // single turn is at t = 0.5.
    const double a = -p0 + 3 * p1 - 3 * p2 + p3;
    const double b = 2 * (p0 - 2 * p1 + p2);
    const double c = p1 - p0;
    std::vector<double> roots;
    constexpr double kFlat = 1e-12;
    // A near-zero a leaves a linear derivative with one root. When b is near zero as well, there
    // is no turn.
    if (std::abs(a) < kFlat) {
        if (std::abs(b) >= kFlat) {
            roots.push_back(-c / b);
        }
    } else {
        const double discriminant = b * b - 4 * a * c;
        if (discriminant >= 0) {
            const double root = std::sqrt(discriminant);
            roots.push_back((-b + root) / (2 * a));
            roots.push_back((-b - root) / (2 * a));
        }
    }
    // Only interior parameters are kept; NaN fails both comparisons and is dropped too.
    std::erase_if(roots, [](double t) { return !(t > 0 && t < 1); });
    return roots;
}

double CubicAt(double p0, double p1, double p2, double p3, double t) {
    const double s = 1 - t;
    // The Bernstein form. For the example above, t = 0.5 gives 0.375 + 0.375 = 0.75.
    return s * s * s * p0 + 3 * s * s * t * p1 + 3 * s * t * t * p2 + t * t * t * p3;
}

void AddCubic(BoundsBuilder& builder, SvgPoint p0, const SvgCommand& cubic) {
    const SvgPoint& p1 = cubic.points[0];
    const SvgPoint& p2 = cubic.points[1];
    const SvgPoint& p3 = cubic.points[2];
    // Both end points always count, then each axis's interior extremes. The control points
    // themselves are never added, so 0, 1, 1, 0 reaches 0.75, not 1.
    builder.Add(p0);
    builder.Add(p3);
    for (const double t : CubicTurns(p0.x, p1.x, p2.x, p3.x)) {
        builder.AddX(CubicAt(p0.x, p1.x, p2.x, p3.x, t));
    }
    for (const double t : CubicTurns(p0.y, p1.y, p2.y, p3.y)) {
        builder.AddY(CubicAt(p0.y, p1.y, p2.y, p3.y, t));
    }
}

}  // namespace

std::optional<SvgBounds> SvgPathBounds(std::span<const SvgCommand> commands) {
    BoundsBuilder builder;
    SvgPoint current;
    SvgPoint start;
    // Starts true, so nothing is counted for a start point until a MoveTo sets one.
    bool moveCounted = true;
    // A subpath's MoveTo counts once something is drawn from it.
    const auto countMove = [&] {
        if (!moveCounted) {
            builder.Add(start);
            moveCounted = true;
        }
    };
    for (const SvgCommand& command : commands) {
        switch (command.kind) {
            case SvgCommandKind::MoveTo:
                // A move followed by another move is never counted: "M5 5 M0 0 L1 1" has the
                // bounds (0,0) to (1,1).
                current = start = command.points[0];
                moveCounted = false;
                break;
            case SvgCommandKind::LineTo:
                countMove();
                current = command.points[0];
                builder.Add(current);
                break;
            case SvgCommandKind::CubicTo:
                countMove();
                // `current` is still the point before this cubic, which is the cubic's p0.
                AddCubic(builder, current, command);
                current = command.points[2];
                break;
            case SvgCommandKind::ClosePath:
                // A close counts the subpath start, so "M1 1 Z" has bounds of the single point
                // (1,1).
                countMove();
                current = start;
                break;
        }
    }
    // nullopt when there are no commands, or only moves.
    return builder.bounds;
}

std::optional<SvgBounds> SvgIconBounds(const SvgIcon& icon) {
    std::optional<SvgBounds> bounds;
    // The union of every shape's bounds; shapes without bounds are skipped, and an icon without
    // shapes gives nullopt.
    for (const SvgShape& shape : icon.shapes) {
        const std::optional<SvgBounds> shapeBounds = SvgPathBounds(shape.commands);
        if (!shapeBounds) {
            continue;
        }
        if (!bounds) {
            bounds = shapeBounds;
            continue;
        }
        bounds->left = std::min(bounds->left, shapeBounds->left);
        bounds->top = std::min(bounds->top, shapeBounds->top);
        bounds->right = std::max(bounds->right, shapeBounds->right);
        bounds->bottom = std::max(bounds->bottom, shapeBounds->bottom);
    }
    return bounds;
}

}  // namespace oru::desktop

/*
 * Each glyph is a compile-time string_view holding a complete SVG document. A macro builds most of
 * them by joining a fixed svg opening tag, the glyph's own shape markup and the closing tag.
 * Strokes, and the fills that are set, use currentColor, so a drawing takes whatever colour the
 * renderer gives its node. The window caption glyphs are written out in full with a thinner 1.4
 * stroke. kAll gathers the glyphs into one array so they can be walked in a loop.
 */
#pragma once

#include <array>
#include <string_view>

// The glyphs of the Host's screens: 24 x 24 line drawings in the node's text colour, so they
// follow the light and the dark theme like the texts beside them.
namespace oru::screens::icons {

#define ORU_LINE_ICON(paths)                                                            \
    R"(<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8" )" \
    R"(stroke-linecap="round" stroke-linejoin="round">)" paths "</svg>"

// A string_view over a literal points at static storage, so these constexpr views stay valid for
// the whole program.
inline constexpr std::string_view kSettings = ORU_LINE_ICON(
    R"(<path d="M4 6h9M17 6h3M4 12h3M11 12h9M4 18h11M19 18h1"/>)"
    R"(<circle cx="15" cy="6" r="2"/><circle cx="9" cy="12" r="2"/><circle cx="17" cy="18" r="2"/>)");
inline constexpr std::string_view kSearch =
    ORU_LINE_ICON(R"(<circle cx="11" cy="11" r="6.5"/><path d="M16 16l4.5 4.5"/>)");
inline constexpr std::string_view kKeyboard =
    ORU_LINE_ICON(R"(<rect x="2.5" y="6" width="19" height="12" rx="2"/>)"
                  R"(<path d="M6.5 10h.01M10 10h.01M14 10h.01M17.5 10h.01M7.5 14h9"/>)");
// The raw strings split the d attribute mid-path, and each piece keeps its own separating blank,
// so the joined path data stays well formed.
inline constexpr std::string_view kCast =
    ORU_LINE_ICON(R"(<path d="M3 8V6.5A1.5 1.5 0 0 1 4.5 5h15A1.5 1.5 0 0 1 21 6.5v11a1.5 1.5 )"
                  R"(0 0 1-1.5 1.5H14"/><path d="M3 12a7 7 0 0 1 7 7M3 15.5a3.5 3.5 0 0 1 3.5 )"
                  R"(3.5M3 19h.01"/>)");
inline constexpr std::string_view kMonitor = ORU_LINE_ICON(
    R"(<rect x="3" y="4" width="18" height="12" rx="2"/><path d="M8 20h8M12 16v4"/>)");
inline constexpr std::string_view kRefresh =
    ORU_LINE_ICON(R"(<path d="M20 12a8 8 0 1 1-2.34-5.66L20 8.5"/><path d="M20 3.5v5h-5"/>)");
inline constexpr std::string_view kArea =
    ORU_LINE_ICON(R"(<path d="M4 8.5V5.5A1.5 1.5 0 0 1 5.5 4h3M15.5 4h3A1.5 1.5 0 0 1 20 5.5v3)"
                  R"(M20 15.5v3a1.5 1.5 0 0 1-1.5 1.5h-3M8.5 20h-3A1.5 1.5 0 0 1 4 18.5v-3"/>)"
                  R"(<rect x="8.5" y="8.5" width="7" height="7" rx="1"/>)");
// The fill on the path overrides the root's fill="none", so the triangle is solid; kStop fills its
// square the same way.
inline constexpr std::string_view kPlay =
    ORU_LINE_ICON(R"(<path d="M8 5.5v13l10-6.5z" fill="currentColor"/>)");
inline constexpr std::string_view kStop =
    ORU_LINE_ICON(R"(<rect x="6.5" y="6.5" width="11" height="11" rx="2" fill="currentColor"/>)");
inline constexpr std::string_view kPulse =
    ORU_LINE_ICON(R"(<path d="M3 12h4l2.5-6 5 12 2.5-6h4"/>)");
inline constexpr std::string_view kGamepad =
    ORU_LINE_ICON(R"(<path d="M7 7.5h10a4.5 4.5 0 0 1 4.4 5.4l-.9 4.2a2.2 2.2 0 0 1-3.8 1L14.5 )"
                  R"(16h-5l-2.2 2.1a2.2 2.2 0 0 1-3.8-1l-.9-4.2A4.5 4.5 0 0 1 7 7.5z"/>)"
                  R"(<path d="M8 10.5v3M6.5 12h3M15.5 11h.01M17.5 13h.01"/>)");
inline constexpr std::string_view kSpeaker =
    ORU_LINE_ICON(R"(<path d="M4 9.5h3.5L12 5.5v13l-4.5-4H4z"/>)"
                  R"(<path d="M15.5 9a4 4 0 0 1 0 6M18 6.5a7.5 7.5 0 0 1 0 11"/>)");
inline constexpr std::string_view kTune =
    ORU_LINE_ICON(R"(<path d="M5 20v-6M5 10V4M12 20v-8M12 8V4M19 20v-4M19 12V4"/>)"
                  R"(<path d="M3 14h4M10 8h4M17 16h4"/>)");
inline constexpr std::string_view kPhone =
    ORU_LINE_ICON(R"(<rect x="7" y="2.5" width="10" height="19" rx="2.5"/><path d="M11 18.5h2"/>)");
inline constexpr std::string_view kInfo =
    ORU_LINE_ICON(R"(<circle cx="12" cy="12" r="9"/><path d="M12 11v5.5M12 7.5h.01"/>)");
inline constexpr std::string_view kHelp =
    ORU_LINE_ICON(R"(<circle cx="12" cy="12" r="9"/>)"
                  R"(<path d="M9.5 9.5a2.5 2.5 0 1 1 3.5 2.3c-.6.3-1 .8-1 1.5v.4M12 16.8h.01"/>)");
inline constexpr std::string_view kCamera =
    ORU_LINE_ICON(R"(<path d="M4 8h3l1.5-2.5h7L17 8h3a1 1 0 0 1 1 1v9a1 1 0 0 1-1 1H4a1 1 0 )"
                  R"(0 1-1-1V9a1 1 0 0 1 1-1z"/><circle cx="12" cy="13" r="3.5"/>)");

// The globe's meridian is a single closed path of two arcs between (12,3) and (12,21), bowing out
// on either side of the centre line.
inline constexpr std::string_view kLanguage =
    ORU_LINE_ICON(R"(<circle cx="12" cy="12" r="9"/><path d="M3 12h18"/>)"
                  R"(<path d="M12 3a13.5 13.5 0 0 1 0 18a13.5 13.5 0 0 1 0-18z"/>)");
inline constexpr std::string_view kCheck = ORU_LINE_ICON(R"(<path d="M5 12.5l4.5 4.5L19 7.5"/>)");
// Draws nothing: keeps a label where it would sit beside a glyph, so the rows of a list line
// up whether or not they show one.
inline constexpr std::string_view kBlank = ORU_LINE_ICON("");
// A shield with a check mark: comparing a device's identity.
inline constexpr std::string_view kShield = ORU_LINE_ICON(
    R"(<path d="M12 3l7 3v5c0 4.5-3 8.2-7 10-4-1.8-7-5.5-7-10V6z"/><path d="M9 12l2 2 4-4"/>)");

// Window caption glyphs, finer than the others.
inline constexpr std::string_view kMinimize =
    R"(<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.4" )"
    R"(stroke-linecap="round"><path d="M7 12h10"/></svg>)";
// Caption glyphs need no round caps except where open line ends show, which is why only kMinimize
// and kClose set stroke-linecap.
inline constexpr std::string_view kMaximize =
    R"(<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.4">)"
    R"(<rect x="7" y="7" width="10" height="10" rx="1.5"/></svg>)";
inline constexpr std::string_view kRestore =
    R"(<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.4">)"
    R"(<rect x="6.5" y="9" width="8.5" height="8.5" rx="1.5"/>)"
    R"(<path d="M9.5 6.5h6.5a1.5 1.5 0 0 1 1.5 1.5v6.5"/></svg>)";
// Two crossing diagonals from (7,7) to (17,17) and from (17,7) to (7,17).
inline constexpr std::string_view kClose =
    R"(<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.4" )"
    R"(stroke-linecap="round"><path d="M7 7l10 10M17 7L7 17"/></svg>)";

#undef ORU_LINE_ICON

// Every glyph above, for the check that each one parses (a glyph that does not draws nothing).
inline constexpr std::array kAll = {kSettings, kSearch, kKeyboard, kCast,     kMonitor, kRefresh,
                                    kArea,     kPlay,   kStop,     kPulse,    kGamepad, kSpeaker,
                                    kTune,     kPhone,  kInfo,     kHelp,     kCamera,  kLanguage,
                                    kCheck,    kBlank,  kMinimize, kMaximize, kRestore, kClose};

}  // namespace oru::screens::icons

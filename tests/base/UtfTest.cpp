/*
 * Covers the UTF-8 and UTF-16 converters, the UTF-8 validator, the replacing sanitizer and the
 * registry string encoding. Valid cases sit at each boundary between sequence lengths and around
 * the surrogate range. Bad cases cover overlong forms, encoded surrogates, code points past
 * U+10FFFF, bad lead and continuation bytes and truncation, and both IsValidUtf8 and Utf8ToUtf16
 * must reject them. The same tables drive ReplaceInvalidUtf8, which must leave valid text
 * unchanged and make any bad text valid.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/Utf.h"

namespace oru {
namespace {

using namespace std::literals;

struct RoundTripCase {
    const char* name;
    std::string_view utf8;
    std::u16string_view utf16;
};

// U+D7FF and U+E000 sit just outside the surrogate range and U+10FFFF is the largest code point,
// so each case is an edge the decoder must still accept.
constexpr RoundTripCase kRoundTrips[] = {
    {"empty", "", u""},
    {"ASCII with NUL", "a\0b"sv, u"a\0b"sv},
    {"U+007F", "\x7F", u"\u007F"},
    {"U+0080", "\xC2\x80", u"\u0080"},
    {"U+00E9", "\xC3\xA9", u"\u00E9"},
    {"U+07FF", "\xDF\xBF", u"\u07FF"},
    {"U+0800", "\xE0\xA0\x80", u"\u0800"},
    {"U+20AC", "\xE2\x82\xAC", u"\u20AC"},
    {"U+D7FF", "\xED\x9F\xBF", u"\uD7FF"},
    {"U+E000", "\xEE\x80\x80", u"\uE000"},
    {"U+FFFF", "\xEF\xBF\xBF", u"\uFFFF"},
    {"U+10000", "\xF0\x90\x80\x80", u"\U00010000"},
    {"U+1F4FA", "\xF0\x9F\x93\xBA", u"\U0001F4FA"},
    {"U+10FFFF", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
    {"mixed", "TV \xC3\xA9\xE2\x82\xAC\xF0\x9F\x93\xBA!", u"TV \u00E9\u20AC\U0001F4FA!"},
};

// Each valid text is checked three ways, so the validator and both converters must agree.
TEST(UtfTest, RoundTrips) {
    for (const RoundTripCase& c : kRoundTrips) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(IsValidUtf8(c.utf8));
        EXPECT_EQ(Utf8ToUtf16(c.utf8), std::u16string(c.utf16));
        EXPECT_EQ(Utf16ToUtf8(c.utf16), std::string(c.utf8));
    }
}

struct BadUtf8Case {
    const char* name;
    std::string_view text;
};

// Leads C0, C1 and F5 to FF start no valid sequence. After E0 and F0 the second byte must be high
// enough to avoid an overlong form. After ED and F4 it must be low enough to avoid surrogates and
// values past U+10FFFF.
constexpr BadUtf8Case kBadUtf8[] = {
    {"overlong NUL C0 80", "\xC0\x80"},
    {"overlong C1 BF", "\xC1\xBF"},
    {"overlong 3-byte E0 80 80", "\xE0\x80\x80"},
    {"overlong 3-byte E0 9F BF", "\xE0\x9F\xBF"},
    {"overlong 4-byte F0 8F BF BF", "\xF0\x8F\xBF\xBF"},
    {"high surrogate ED A0 80", "\xED\xA0\x80"},
    {"low surrogate ED BF BF", "\xED\xBF\xBF"},
    {"encoded surrogate pair", "\xED\xA0\xBD\xED\xB8\x80"},
    {"above U+10FFFF F4 90 80 80", "\xF4\x90\x80\x80"},
    {"lead F5", "\xF5\x80\x80\x80"},
    {"5-byte lead F8", "\xF8\x88\x80\x80\x80"},
    {"FE", "\xFE"},
    {"FF", "\xFF"},
    {"lone continuation",
     "a\x80"
     "b"},
    {"truncated 2-byte", "\xC3"},
    {"truncated 3-byte", "\xE2\x82"},
    {"truncated 4-byte", "\xF0\x9F\x93"},
    {"truncated before ASCII",
     "\xE2\x82"
     "A"},
    {"bad continuation", "\xE2\x28\xA1"},
    {"valid then truncated", "ok\xC3\xA9\xC3"},
};

TEST(UtfTest, RejectsMalformedUtf8) {
    for (const BadUtf8Case& c : kBadUtf8) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(IsValidUtf8(c.text));
        EXPECT_EQ(Utf8ToUtf16(c.text), std::nullopt);
    }
}

struct BadUtf16Case {
    const char* name;
    std::u16string_view text;
};

// A high surrogate (D800 to DBFF) must be followed directly by a low one (DC00 to DFFF), and a low
// one must follow a high one; each case breaks one of these.
constexpr BadUtf16Case kBadUtf16[] = {
    {"lone high", u"\xD83D"},
    {"high at end", u"ab\xD83D"},
    {"high before ASCII",
     u"\xD83D"
     u"a"},
    {"lone low", u"\xDE00"},
    {"low then high", u"\xDE00\xD83D"},
    {"two highs", u"\xD83D\xDBFF"},
    {"two highs then low", u"\xD83D\xD83D\xDE00"},
    {"pair then lone low", u"\xD83D\xDE00\xDE00"},
};

TEST(UtfTest, RejectsUnpairedSurrogates) {
    for (const BadUtf16Case& c : kBadUtf16) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Utf16ToUtf8(c.text), std::nullopt);
    }
}

// Replacement works byte by byte. In \xE2\x82 before A, each of the two bytes gets its own U+FFFD.
// C0 80 also gives two, since C0 starts nothing and 80 is then a lone continuation byte.
TEST(UtfTest, ReplacesEachByteThatBeginsNoSequence) {
    for (const RoundTripCase& c : kRoundTrips) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ReplaceInvalidUtf8(c.utf8), c.utf8);
    }
    for (const BadUtf8Case& c : kBadUtf8) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(IsValidUtf8(ReplaceInvalidUtf8(c.text)));
    }
    constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    struct Case {
        std::string_view text;
        std::string expected;
    };
    const Case cases[] = {
        {"a\x80"
         "b",
         "a" + std::string(kReplacement) + "b"},
        {"\xE2\x82"
         "A",
         std::string(kReplacement) + std::string(kReplacement) + "A"},
        {"ok\xC3\xA9\xC3", "ok\xC3\xA9" + std::string(kReplacement)},
        {"\xC0\x80", std::string(kReplacement) + std::string(kReplacement)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ReplaceInvalidUtf8(c.text), c.expected);
    }
}

}  // namespace
}  // namespace oru

namespace oru {
namespace {

// Registry strings: little-endian units and their NUL going in; coming back, the units up to
// the first NUL, whatever a foreign writer left after it or at an odd end.
TEST(RegSzTest, EncodesWithItsNulAndDecodesUpToIt) {
    // Each UTF-16 unit is written low byte first, then two zero bytes for the NUL, so even the
    // empty string encodes to two bytes.
    EXPECT_EQ(EncodeRegSz(u"A\u00e9\u20ac"),
              (std::vector<std::uint8_t>{0x41, 0x00, 0xE9, 0x00, 0xAC, 0x20, 0x00, 0x00}));
    EXPECT_EQ(EncodeRegSz(u""), (std::vector<std::uint8_t>{0x00, 0x00}));
    const struct {
        std::vector<std::uint8_t> data;
        std::u16string text;
    } cases[] = {
        {{0x41, 0x00, 0xE9, 0x00, 0xAC, 0x20, 0x00, 0x00}, u"A\u00e9\u20ac"},
        {{0x41, 0x00, 0x00, 0x00, 0x42, 0x00}, u"A"},  // what follows the NUL is not the text
        {{0x41, 0x00, 0x42, 0x00}, u"AB"},             // stored without its NUL
        {{0x41, 0x00, 0x42}, u"A"},                    // an odd last byte
        {{}, u""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DecodeRegSz(c.data), c.text);
    }
}

}  // namespace
}  // namespace oru

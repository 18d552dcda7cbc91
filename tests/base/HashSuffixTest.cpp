#include <gtest/gtest.h>

#include <string_view>

#include "base/HashSuffix.h"

namespace oru {
namespace {

struct HashCase {
    std::string_view utf8;
    std::u16string_view utf16;
    std::string_view suffix;
};

// Expected suffixes computed independently with Python over the UTF-16LE code units:
//   v = 0x14650FB0739D0383
//   for u in units: v = ((v ^ u) * 0x100000001B3) % 2**64
//   "_%016X" % v
constexpr HashCase kHashCases[] = {
    {"", u"", "_14650FB0739D0383"},
    {"a", u"a", "_44BD8AD473CD9906"},
    {"192.168.1.20", u"192.168.1.20", "_5471B216E05FE705"},
    {"receiver-12200", u"receiver-12200", "_00E53727BFC9BF4C"},  // leading zeros
    {"\xC3\xA9", u"\u00E9", "_44BD12D473CCCD1E"},
    {"Ruang tamu \xC3\xA9\xF0\x9F\x93\xBA", u"Ruang tamu \u00E9\U0001F4FA", "_ACC2039129CF88EF"},
};

TEST(HashSuffixTest, MatchesIndependentlyComputedValues) {
    for (const HashCase& c : kHashCases) {
        SCOPED_TRACE(c.suffix);
        EXPECT_EQ(HashSuffix(c.utf16), c.suffix);
        EXPECT_EQ(HashSuffix(c.utf8), c.suffix);
    }
    EXPECT_EQ(HashUtf16(u""), kHashSuffixStart);
}

TEST(HashSuffixTest, InvalidUtf8GivesEmptySuffix) {
    for (const std::string_view text : {"\xFF", "ok\xC3", "\xED\xA0\x80"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(HashSuffix(text), "");
    }
}

}  // namespace
}  // namespace oru

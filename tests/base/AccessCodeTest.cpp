#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/AccessCode.h"

namespace oru {
namespace {

struct NormalizeCase {
    std::string_view text;
    std::string_view expected;
};

constexpr NormalizeCase kNormalizeCases[] = {
    {"K7QP", "K7QP"},
    {"k7qp", "K7QP"},
    {"k7-qp", "K7QP"},
    {" K 7\tQ P\n", "K7QP"},
    {"IiOo01", ""},
    {"K\xC3\xA9"
     "7QP",
     "K7QP"},  // é
    {"\xEF\xBC\xAB"
     "7QP",
     "7QP"},                   // fullwidth K
    {"abcdefgh", "ABCDEFGH"},  // no length limit
    {"k7q", "K7Q"},
    {"", ""},
};

TEST(AccessCodeTest, Normalizes) {
    for (const NormalizeCase& c : kNormalizeCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(NormalizeAccessCode(c.text), c.expected);
    }
}

// Of all 256 byte values exactly the 32 alphabet characters and the 24 lower-case letters
// of the alphabet survive; a locale-dependent upper-casing would let Latin-1 bytes through.
TEST(AccessCodeTest, KeepsExactlyTheAlphabetOfEveryByte) {
    std::string kept;
    for (int byte = 0; byte < 256; ++byte) {
        kept += NormalizeAccessCode(std::string(1, static_cast<char>(byte)));
    }
    EXPECT_EQ(kept, "23456789ABCDEFGHJKLMNPQRSTUVWXYZABCDEFGHJKLMNPQRSTUVWXYZ");
}

}  // namespace
}  // namespace oru

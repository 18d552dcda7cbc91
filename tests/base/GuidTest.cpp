/*
 * Checks FormatGuid against braced upper-case texts and GuidFromRandomBytes against byte arrays,
 * showing where each random byte lands and which bits are forced.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string_view>

#include "base/Guid.h"

namespace oru {
namespace {

struct FormatCase {
    Guid guid;
    std::string_view text;
};

// The length check against kGuidTextLength also covers the zero-padded case, where short field
// values must still be printed at full width.
TEST(GuidTest, FormatsRegistryForm) {
    const FormatCase cases[] = {
        {{0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}},
         "{12345678-9ABC-DEF0-0123-456789ABCDEF}"},
        {{0x00000001, 0x0002, 0x0003, {0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05}},
         "{00000001-0002-0003-0004-000000000005}"},
        {{0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
         "{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}"},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(FormatGuid(c.guid), c.text);
        EXPECT_EQ(FormatGuid(c.guid).size(), kGuidTextLength);
    }
}

struct RandomCase {
    std::array<std::uint8_t, 16> bytes;
    std::string_view text;
};

// The first three fields read their bytes little-endian; the version nibble and the variant
// bits overwrite whatever the random bytes held there.
constexpr RandomCase kRandomCases[] = {
    {{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E,
      0x0F},
     "{03020100-0504-4706-8809-0A0B0C0D0E0F}"},
    {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
      0xFF},
     "{FFFFFFFF-FFFF-4FFF-BFFF-FFFFFFFFFFFF}"},
    {{}, "{00000000-0000-4000-8000-000000000000}"},
    {{0xEF, 0xBE, 0xAD, 0xDE, 0x34, 0x12, 0x78, 0xD6, 0x5A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00},
     "{DEADBEEF-1234-4678-9A00-000000000000}"},
};

// In the first case byte 6 (0x06) keeps its low nibble under the forced 4, giving 4706, and byte 8
// (0x08) gains the variant bit, giving 88. With all 0xFF bytes the same forcing gives 4FFF and
// BFFF.
TEST(GuidTest, BuildsVersion4FromRandomBytes) {
    for (const RandomCase& c : kRandomCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(FormatGuid(GuidFromRandomBytes(c.bytes)), c.text);
    }
}

}  // namespace
}  // namespace oru

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/Base64.h"

namespace oru {
namespace {

std::vector<std::uint8_t> Bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

struct VectorCase {
    std::string_view bytes;
    std::string_view text;
};

// RFC 4648 section 10.
constexpr VectorCase kVectors[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};

TEST(Base64Test, StandardVectors) {
    for (const VectorCase& c : kVectors) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Base64Encode(c.bytes), c.text);
        EXPECT_EQ(Base64Decode(c.text), Bytes(c.bytes));
    }
}

TEST(Base64Test, UsesPlusAndSlash) {
    const std::vector<std::uint8_t> bytes = {0xFB, 0xEF, 0xFF};
    EXPECT_EQ(Base64Encode(bytes), "++//");
    EXPECT_EQ(Base64Decode("++//"), bytes);
}

// Artwork files run to half a megabyte; every length class and sizes around the internal
// chunking must come back whole, with no line breaks in the text.
TEST(Base64Test, RoundTripsEverySize) {
    for (const std::size_t size :
         {1U, 2U, 3U, 4U, 5U, 3071U, 3072U, 3073U, 12287U, 12288U, 12289U, 512000U}) {
        SCOPED_TRACE(size);
        std::vector<std::uint8_t> bytes(size);
        for (std::size_t i = 0; i < size; ++i) {
            bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
        }
        const std::string text = Base64Encode(bytes);
        EXPECT_EQ(text.size(), (size + 2) / 3 * 4);
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
        EXPECT_EQ(Base64Decode(text), bytes);
    }
}

constexpr std::string_view kRejected[] = {
    "Zg=",         // length not a multiple of 4
    "Zg",          // padding missing
    "Zm9vY",       // stray character
    "Z===",        // too much padding
    "====",        // padding only
    "Zm9v====",    // a whole group of padding
    "Zg==Zg==",    // padding inside
    "Z=g=",        // padding inside a group
    "Zm=v",        // padding inside a group
    "Zh==",        // spare bits set
    "Zm9=",        // spare bits set
    " Zm9v",       // blanks the decoder would skip
    "Zm9v\n",      // line break the decoder would skip
    "Zm9vYmFy\n",  // line break the decoder would skip
    "Zm 9",        // blank inside
    "Zm9-",        // URL-safe alphabet
    "Zm9_",        // URL-safe alphabet
    "Zm9\x80",     // non-ASCII
};

TEST(Base64Test, RejectsAnythingButTheEncodedForm) {
    for (const std::string_view text : kRejected) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Base64Decode(text), std::nullopt);
    }
    EXPECT_EQ(Base64Decode(std::string_view("Zm9\0", 4)), std::nullopt);
}

}  // namespace
}  // namespace oru

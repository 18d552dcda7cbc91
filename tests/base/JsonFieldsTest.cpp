/*
 * Covers JsonFieldText, JsonFieldInt and JsonFieldObject. These scanners find the first quoted
 * match of a key anywhere in the text, at any depth, rather than parsing JSON. The text scanner
 * returns a quoted value with some escapes undone, or a raw value up to a comma, brace, CR, LF or
 * the end. The int scanner parses that value within int32 range or returns the fallback, and the
 * object scanner cuts out a balanced {...}. The last test shows the order callers rely on: cut the
 * nested object first, then read its fields.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "base/JsonFields.h"

namespace oru {
namespace {

using namespace std::literals;

struct TextCase {
    const char* name;
    std::string_view text;
    std::string_view key;
    std::string_view expected;
};

// A discover message shared by the first text cases.
constexpr std::string_view kDiscover =
    R"({"product":"ORU Stream Receiver","command":"discover","protocolVersion":3})";

constexpr TextCase kTextCases[] = {
    {"quoted value", kDiscover, "product", "ORU Stream Receiver"},
    {"missing key", kDiscover, "receiverId", ""},
    {"key is case-sensitive", kDiscover, "Product", ""},
    {"longer key does not match", R"({"codecs":"av1","codec":"h264"})", "codec", "h264"},
    {"empty key", R"({"":"nameless"})", "", "nameless"},
    // The first "state" is a string value; the next ':' after it belongs to "other".
    {"first occurrence even as a value", R"({"label":"state","other":"x","state":"ready"})",
     "state", "x"},
    {"any nesting", R"({"outer":{"state":"streaming"},"state":"ready"})", "state", "streaming"},
    {"blanks after colon", "{\"a\" : \r\n\t \"v\"}", "a", "v"},
    {"vertical tab is not a blank", "{\"a\":\v5}", "a", "\v5"},
    {"raw up to comma keeps trailing blanks", R"({"n": 42 ,"m":1})", "n", "42 "},
    {"raw up to brace", R"({"on":true})", "on", "true"},
    {"raw up to CR", "{\"n\":12\r\n}", "n", "12"},
    {"raw up to LF", "{\"n\":12\n}", "n", "12"},
    {"raw up to end", R"({"n":-3)", "n", "-3"},
    {"raw keeps other JSON", R"({"a":[1 2]})", "a", "[1 2]"},
    {"raw keeps NUL", "{\"a\":x\0y}"sv, "a", "x\0y"sv},
    {"empty raw value", R"({"a":,"b":1})", "a", ""},
    {"nothing after blanks", "{\"a\":  \r\n", "a", ""},
    {"no colon after key", R"({"a" "b"})", "a", ""},
    {"empty string", R"({"a":"","b":"x"})", "a", ""},
    {"escapes", R"({"a":"l1\nl2 \"q\" back\\slash \t \/ \u0041"})", "a",
     "l1\nl2 \"q\" back\\slash t / u0041"},
    {"quoted keeps separators", R"({"a":"x,y}z","b":1})", "a", "x,y}z"},
    {"quoted keeps raw line breaks", "{\"a\":\"x\r\ny\"}", "a", "x\r\ny"},
    {"unterminated string gives the rest", R"({"a":"open, {text})", "a", "open, {text}"},
    {"unterminated string with escapes", R"({"a":"x\"y\n)", "a", "x\"y\n"},
    {"trailing lone backslash kept", R"({"a":"abc\)", "a", "abc\\"},
    {"escaped backslash at end kept", R"({"a":"abc\\)", "a", "abc\\"},
    {"UTF-8 passes", R"({"name":"Ruang tamu é"})", "name", "Ruang tamu é"},
};

TEST(JsonFieldsTest, FieldText) {
    for (const TextCase& c : kTextCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(JsonFieldText(c.text, c.key), c.expected);
    }
}

struct IntCase {
    std::string_view text;
    std::int32_t expected;
};

// A fallback no case can parse to, so any case returning it went down the failure path.
constexpr std::int32_t kFallback = -4242;
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

// Each text is the whole JSON text; the key is always "n".
constexpr IntCase kIntCases[] = {
    {R"({"n":3})", 3},
    {R"({"n": -7 ,"m":1})", -7},
    {R"({"n":+15})", 15},
    {R"({"n":"12"})", 12},
    {"{\"n\":\"\v\f\t 9\"}", 9},
    {R"({"n":007})", 7},
    {R"({"n":-0})", 0},
    {R"({"n":12abc})", 12},
    {R"({"n":3.9})", 3},
    {R"({"n":1e3})", 1},
    {R"({"n":0x1F})", 0},
    {R"({"n":2147483647})", kMax},
    {R"({"n":-2147483648})", kMin},
    {R"({"n":2147483648})", kFallback},
    {R"({"n":-2147483649})", kFallback},
    {R"({"n":4294969216})", kFallback},
    {R"({"n":99999999999999999999999})", kFallback},
    {R"({"n":abc})", kFallback},
    {R"({"n":-})", kFallback},
    {R"({"n":+-5})", kFallback},
    {R"({"n":--5})", kFallback},
    {R"({"n":- 5})", kFallback},
    {R"({"n":"x1"})", kFallback},
    {R"({"n":})", kFallback},
    {R"({"n":true})", kFallback},
    {R"({"m":5})", kFallback},
    {"", kFallback},
};

// A sign and leading zeros are accepted, and digits stop at the first non-digit, so 3.9 gives 3,
// 1e3 gives 1 and 0x1F gives 0. A quoted number is read after \v, \f, tab and space. Values past
// int32 give the fallback rather than wrapping, as do no digits, a doubled sign or a blank after
// the sign.
TEST(JsonFieldsTest, FieldInt) {
    for (const IntCase& c : kIntCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(JsonFieldInt(c.text, "n", kFallback), c.expected);
    }
}

struct ObjectCase {
    const char* name;
    std::string_view text;
    std::string_view expected;
};

// Each text is the whole JSON text; the key is always "a".
constexpr ObjectCase kObjectCases[] = {
    {"flat", R"({"a":{"name":"x","installed":true},"b":1})", R"({"name":"x","installed":true})"},
    {"empty", R"({"a":{},"b":1})", "{}"},
    {"nested", R"({"a":{"b":{"c":{}}},"d":2})", R"({"b":{"c":{}}})"},
    {"blanks before", "{\"a\" : \r\n\t{\"x\":1}}", R"({"x":1})"},
    {"braces in strings", R"({"a":{"s":"}{","t":"\"}"},"z":0})", R"({"s":"}{","t":"\"}"})"},
    {"escaped backslash ends string", R"({"a":{"s":"\\"},"z":0})", R"({"s":"\\"})"},
    {"nested in another object", R"({"o":{"a":{"x":1}}})", R"({"x":1})"},
    {"string value", R"({"a":"{x}"})", ""},
    {"array value", R"({"a":[{}]})", ""},
    {"number value", R"({"a":1,"b":{}})", ""},
    {"closing brace missing", R"({"a":{"x":{"y":1})", ""},
    {"closing brace only in string", R"({"a":{"s":"}})", ""},
    {"missing key", R"({"b":{}})", ""},
    {"nothing after colon", R"({"a":)", ""},
};

// Only a value that starts with { after blanks is returned, braces included. Braces inside strings
// don't count, and an escaped backslash ends its escape so the next quote closes the string. An
// unbalanced object yields "" rather than a partial cut.
TEST(JsonFieldsTest, FieldObject) {
    for (const ObjectCase& c : kObjectCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(JsonFieldObject(c.text, "a"), c.expected);
    }
}

// Members are found by first occurrence whatever the nesting, so a receiver's stream
// settings are read from the object cut out of its capabilities, not from the whole body.
TEST(JsonFieldsTest, ObjectThenFieldReadsNestedMember) {
    // display comes first and also has width and codec, so reads over the whole body find its
    // values. Its codec is a string with escaped quotes, which comes back with the quotes.
    constexpr std::string_view kCapabilities =
        R"({"display":{"width":720,"codec":"\"av1\""},)"
        R"("streamSettings":{"width":1920,"codec":"h264","hdr":false}})";
    const std::string settings = JsonFieldObject(kCapabilities, "streamSettings");
    EXPECT_EQ(JsonFieldInt(settings, "width", kFallback), 1920);
    EXPECT_EQ(JsonFieldText(settings, "codec"), "h264");
    // A raw value is returned as its text, so a boolean reads as "false".
    EXPECT_EQ(JsonFieldText(settings, "hdr"), "false");
    EXPECT_EQ(JsonFieldInt(kCapabilities, "width", kFallback), 720);
    EXPECT_EQ(JsonFieldText(kCapabilities, "codec"), "\"av1\"");
}

}  // namespace
}  // namespace oru

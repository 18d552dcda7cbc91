#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/JsonEscape.h"
#include "base/JsonFields.h"

namespace oru {
namespace {

using namespace std::literals;

struct EscapeCase {
    const char* name;
    std::string_view text;
    std::string_view expected;
};

constexpr EscapeCase kEscapeCases[] = {
    {"empty", "", ""},
    {"plain", "Living room PC", "Living room PC"},
    {"short escapes", "\b\t\n\f\r\"\\", R"(\b\t\n\f\r\"\\)"},
    {"backslash before quote", R"(C:\"x)", R"(C:\\\"x)"},
    {"other controls dropped",
     "a\x01"
     "b\x1F"
     "c\vd\x1B"
     "e",
     "abcde"},
    {"NUL dropped", "a\0b"sv, "ab"},
    {"DEL passes",
     "a\x7F"
     "b",
     "a\x7F"
     "b"},
    {"slash passes", "a/b", "a/b"},
    {"UTF-8 byte for byte", "Ruang tamu \xC3\xA9\xF0\x9F\x93\xBA",
     "Ruang tamu \xC3\xA9\xF0\x9F\x93\xBA"},
    {"invalid UTF-8 passes", "\xFF\xC3", "\xFF\xC3"},
};

TEST(JsonEscapeTest, Escapes) {
    for (const EscapeCase& c : kEscapeCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(JsonEscape(c.text), c.expected);
    }
}

// Names travel in our answers and come back through the field scanner (a receiver echoes a
// name, the Host reads its own host description in tests); quotes, backslashes and line
// feeds must survive that trip.
TEST(JsonEscapeTest, ScannerReadsBackQuotesBackslashesAndLineFeeds) {
    constexpr std::string_view kNames[] = {
        R"(Pad "X")", R"(C:\Games\)", "two\nlines", R"(\")", R"(\\"\\)", "",
    };
    for (const std::string_view name : kNames) {
        SCOPED_TRACE(name);
        const std::string json = "{\"name\":\"" + JsonEscape(name) + "\",\"id\":1}";
        EXPECT_EQ(JsonFieldText(json, "name"), name);
    }
}

}  // namespace
}  // namespace oru

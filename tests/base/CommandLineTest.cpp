/*
 * Checks QuoteArgument against fixed quoted strings and SplitCommandLine against fixed command
 * lines. A round trip quotes every pair of tricky arguments, joins them with a space, and must
 * split back into the same two.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/CommandLine.h"

namespace oru {
namespace {

using Arguments = std::vector<std::string>;

struct QuoteCase {
    std::string_view argument;
    std::string_view quoted;
};

constexpr QuoteCase kQuoteCases[] = {
    {"", R"("")"},
    {"adb", R"("adb")"},
    {"a b", R"("a b")"},
    {R"(a"b)", R"("a\"b")"},
    {R"(a\"b)", R"("a\\\"b")"},
    {R"(a\\"b)", R"("a\\\\\"b")"},
    {R"(C:\dir\)", R"("C:\dir\\")"},
    {R"(C:\dir\\)", R"("C:\dir\\\\")"},
    {R"(a\\b)", R"("a\\b")"},
    {R"(")", R"("\"")"},
};

TEST(CommandLineTest, QuotesArgument) {
    for (const QuoteCase& c : kQuoteCases) {
        SCOPED_TRACE(c.argument);
        EXPECT_EQ(QuoteArgument(c.argument), c.quoted);
    }
}

constexpr std::string_view kTrickyArguments[] = {
    "",
    "plain",
    "two words",
    " ",
    "\t",
    " lead and trail ",
    R"(C:\Program Files\App\)",
    R"(\\)",
    R"(\\server\share\\)",
    R"(")",
    R"("")",
    R"(say "hi")",
    R"(\")",
    R"(a\\\"b)",
    R"(\"\\"\)",
    "tab\tinside",
};

// Every pair, so each argument is seen both first and last on the line.
TEST(CommandLineTest, SplitRecoversQuotedArguments) {
    // All 16 entries in both loops give 256 lines, with empty, blank and backslash-ended arguments
    // on either side of the separator.
    for (const std::string_view first : kTrickyArguments) {
        for (const std::string_view second : kTrickyArguments) {
            SCOPED_TRACE(QuoteArgument(first) + " " + QuoteArgument(second));
            const Arguments split =
                SplitCommandLine(QuoteArgument(first) + " " + QuoteArgument(second));
            EXPECT_EQ(split, Arguments({std::string(first), std::string(second)}));
        }
    }
}

struct SplitCase {
    std::string_view commandLine;
    Arguments arguments;
};

// Backslashes are literal unless a quote follows. 2n backslashes then a quote give n backslashes
// and toggle quoting, as a\\\\"b c" gives a\\b c. 2n+1 give n and a literal quote. Inside quotes
// "" gives one quote, and an unclosed quote runs to the end.
TEST(CommandLineTest, SplitsLikeTheRuntime) {
    const SplitCase cases[] = {
        {"", {}},
        {" \t ", {}},
        {"a b  c", {"a", "b", "c"}},
        {"\tlead\ttab  ", {"lead", "tab"}},
        {R"("" "")", {"", ""}},
        {R"(a"b c"d)", {"ab cd"}},
        {R"("a""b")", {R"(a"b)"}},
        {R"(a\\\\"b c")", {R"(a\\b c)"}},
        {R"(a\\\"b)", {R"(a\"b)"}},
        {R"(a\b\\c)", {R"(a\b\\c)"}},
        {R"(trail\\)", {R"(trail\\)"}},
        {R"("open rest)", {"open rest"}},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.commandLine);
        EXPECT_EQ(SplitCommandLine(c.commandLine), c.arguments);
    }
}

}  // namespace
}  // namespace oru

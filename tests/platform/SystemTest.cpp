/*
 * Tests three platform helpers: detecting an Indonesian UI from the locale variables, deriving a
 * short computer name from the host name, and filling buffers with random bytes. The language test
 * sets all four variables for each case of a table and checks the outcome. The other two tests
 * compare results against `gethostname` and against each other.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/System.h"
#include "tests/support/TestEnvironment.h"

namespace oru::platform {
namespace {

using Env = std::optional<std::string>;

// The table's expected outcomes follow the first variable that is set and non-empty, in the order
// LANGUAGE, LC_ALL, LC_MESSAGES, LANG. Only the first colon-separated entry of LANGUAGE counts.
// "C" decides as well, and the match is case-sensitive. For example, {"", "", "id_ID.UTF-8",
// "en_US.UTF-8"} skips the two empty values and LC_MESSAGES gives true.
TEST(SystemTest, IndonesianWhenTheFirstSetLanguageVariableSaysSo) {
    struct Case {
        Env language;
        Env lcAll;
        Env lcMessages;
        Env lang;
        bool indonesian;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, false},
        {std::nullopt, std::nullopt, std::nullopt, "id_ID.UTF-8", true},
        {std::nullopt, std::nullopt, std::nullopt, "en_US.UTF-8", false},
        {"id", std::nullopt, std::nullopt, "en_US.UTF-8", true},
        {"id:en", std::nullopt, std::nullopt, std::nullopt, true},
        {"en:id", std::nullopt, std::nullopt, std::nullopt, false},
        {"en", "id_ID", std::nullopt, std::nullopt, false},
        {"", "id_ID.UTF-8", std::nullopt, std::nullopt, true},
        {"", "", "id_ID.UTF-8", "en_US.UTF-8", true},
        {std::nullopt, "C", "id_ID.UTF-8", std::nullopt, false},
        {std::nullopt, std::nullopt, "en_GB.UTF-8", "id_ID.UTF-8", false},
        {"", "", "", "", false},
        {"i", std::nullopt, std::nullopt, std::nullopt, false},
        {"ID_ID", std::nullopt, std::nullopt, std::nullopt, false},
    };
    for (const Case& c : cases) {
        // "-" marks an unset variable in the trace, so a failing case can be told apart from one
        // whose value is empty.
        SCOPED_TRACE(testing::Message()
                     << c.language.value_or("-") << " " << c.lcAll.value_or("-") << " "
                     << c.lcMessages.value_or("-") << " " << c.lang.value_or("-"));
        test::ScopedEnv language("LANGUAGE", c.language);
        test::ScopedEnv lcAll("LC_ALL", c.lcAll);
        test::ScopedEnv lcMessages("LC_MESSAGES", c.lcMessages);
        test::ScopedEnv lang("LANG", c.lang);
        EXPECT_EQ(IsSystemUiIndonesian(), c.indonesian);
    }
}

TEST(SystemTest, ComputerNameIsTheHostNamesShortFirstLabel) {
    // The zeroed array has one byte more than the length handed to `gethostname`, so the text
    // stays NUL-terminated even when it is truncated.
    std::array<char, HOST_NAME_MAX + 1> host{};
    ASSERT_EQ(::gethostname(host.data(), host.size() - 1), 0);

    const auto name = ComputerName();
    ASSERT_TRUE(name);
    EXPECT_FALSE(name->empty());
    // Besides being non-empty and dot-free, the name is at most 15 characters and is a prefix of
    // the host name: "build01.lan" would give "build01".
    EXPECT_LE(name->size(), 15U);
    EXPECT_EQ(name->find('.'), std::string::npos);
    EXPECT_TRUE(std::string_view(host.data()).starts_with(*name));
}

TEST(SystemTest, RandomBytesFillTheBufferAndDiffer) {
    std::array<std::uint8_t, 64> first{};
    std::array<std::uint8_t, 64> second{};
    ASSERT_TRUE(RandomBytes(first));
    ASSERT_TRUE(RandomBytes(second));
    // Two 64-byte draws that matched, or a draw that was all zero, would each be expected only by
    // chance that is negligible.
    EXPECT_NE(first, second);
    EXPECT_NE(first, decltype(first){});
    // The tail is filled as well as the head.
    const auto tail = std::span(first).last(16);
    EXPECT_TRUE(std::any_of(tail.begin(), tail.end(), [](std::uint8_t b) { return b != 0; }));
    // An empty span is accepted and reported as success.
    EXPECT_TRUE(RandomBytes({}));
}

}  // namespace
}  // namespace oru::platform

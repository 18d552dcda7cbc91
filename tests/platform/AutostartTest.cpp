/*
 * Exercises the autostart entry for the stream host: where its desktop file lives, what gets
 * written, when it counts as present, and how removal behaves. Each test works in the folders a
 * test::UserFolders provides, and compares against the entry path derived from its config folder.
 * Exec lines are checked byte for byte through ExecLine, which makes the two layers of escaping
 * visible. The last test clears both XDG_CONFIG_HOME and HOME to check that every operation then
 * fails without touching the disk.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/Autostart.h"
#include "tests/support/TestEnvironment.h"

namespace oru::platform {
namespace {

namespace fs = std::filesystem;

// Returns the first line that starts with "Exec=", newline stripped, or nullopt when the file
// cannot be read or has no such line.
std::optional<std::string> ExecLine(const fs::path& entry) {
    const auto text = test::ReadFileText(entry);
    if (!text) {
        return std::nullopt;
    }
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("Exec=")) {
            return line;
        }
    }
    return std::nullopt;
}

class AutostartTest : public ::testing::Test {
  protected:
    // Declared before entry_ so it is constructed first; members initialise in declaration order,
    // and entry_ reads folders_.config().
    test::UserFolders folders_;
    fs::path entry_ = folders_.config() / "autostart" / "oru-stream-host.desktop";
};

TEST_F(AutostartTest, EntryLivesInTheConfigFolder) {
    EXPECT_EQ(AutostartEntryPath(), entry_);
    // With XDG_CONFIG_HOME unset for this scope, the path falls back to ".config" under the home
    // folder.
    test::ScopedEnv noConfig("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(AutostartEntryPath(),
              folders_.home() / ".config" / "autostart" / "oru-stream-host.desktop");
}

TEST_F(AutostartTest, WrittenEntryIsPresentUntilRemoved) {
    // The folders start empty, so nothing is present before the first write.
    EXPECT_FALSE(IsAutostartEntryPresent());

    ASSERT_TRUE(WriteAutostartEntry("/opt/oru/oru-stream-host"));
    EXPECT_TRUE(IsAutostartEntryPresent());
    const auto text = test::ReadFileText(entry_);
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->starts_with("[Desktop Entry]\n"));
    EXPECT_NE(text->find("\nType=Application\n"), std::string::npos);
    // The icon the installed menu entry shows.
    EXPECT_NE(text->find("\nIcon=oru-stream-host\n"), std::string::npos);

    EXPECT_TRUE(RemoveAutostartEntry());
    EXPECT_FALSE(IsAutostartEntryPresent());
    EXPECT_FALSE(fs::exists(entry_));
    // Removing an entry that is already gone still counts as success.
    EXPECT_TRUE(RemoveAutostartEntry());
}

TEST_F(AutostartTest, EntryThatCannotBeRemovedIsAFailure) {
    // A non-empty directory sits where the file should be, so removal cannot delete it and must
    // report failure rather than success.
    fs::create_directories(entry_ / "in-the-way");
    EXPECT_FALSE(RemoveAutostartEntry());
    EXPECT_TRUE(fs::exists(entry_ / "in-the-way"));
}

TEST_F(AutostartTest, ExecQuotesThePathAndAddsTray) {
    struct Case {
        std::string_view path;
        std::string_view exec;
    };
    // The value is unescaped as a desktop-entry string first ("\\" -> "\"), then split into
    // arguments, where '"', '`', '$' and '\' inside quotes take a backslash; "%%" is a '%'.
    const Case cases[] = {
        {"/opt/oru/oru-stream-host", R"(Exec="/opt/oru/oru-stream-host" --tray)"},
        {"/home/me/My Apps/oru stream", R"(Exec="/home/me/My Apps/oru stream" --tray)"},
        {R"(/opt/say "hi"/host)", R"(Exec="/opt/say \\"hi\\"/host" --tray)"},
        {"/opt/$HOME/`id`/host", R"(Exec="/opt/\\$HOME/\\`id\\`/host" --tray)"},
        {R"(/opt/back\slash)", R"(Exec="/opt/back\\\\slash" --tray)"},
        {"/opt/100%/host %f", R"(Exec="/opt/100%%/host %%f" --tray)"},
        {"/opt/it's; rm -rf ~", R"(Exec="/opt/it's; rm -rf ~" --tray)"},
    };
    // Each write replaces the previous entry, so ExecLine always sees the current case's line.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_TRUE(WriteAutostartEntry(fs::path(c.path)));
        // Worked example: a path backslash is first escaped for quoting as two backslashes, and
        // each of those is doubled again as a string escape, giving four; a '"' becomes a
        // backslash plus quote, then two backslashes plus quote.
        EXPECT_EQ(ExecLine(entry_), c.exec);
        // Every expected Exec value is well over three bytes, so the entry also counts as present.
        EXPECT_TRUE(IsAutostartEntryPresent());
    }
}

TEST_F(AutostartTest, PathWithALineBreakIsRefused) {
    // Both a line feed and a carriage return could start a new key in the file, and neither may
    // leave a file behind.
    for (std::string_view path : {"/opt/oru\n/host", "/opt/oru\r/host"}) {
        EXPECT_FALSE(WriteAutostartEntry(fs::path(path)));
        EXPECT_FALSE(fs::exists(entry_));
    }
}

TEST_F(AutostartTest, PresentOnlyWithACommandOfThreeBytesOrMore) {
    struct Case {
        std::string_view content;
        bool present;
    };
    // A trailing newline is optional, TryExec does not count as Exec, and a two-byte command is
    // below the threshold.
    const Case cases[] = {
        {"[Desktop Entry]\nType=Application\nExec=abc\n", true},
        {"[Desktop Entry]\nExec=abc", true},
        {"[Desktop Entry]\nExec=ab\n", false},
        {"[Desktop Entry]\nExec=\n", false},
        {"[Desktop Entry]\nTryExec=/usr/bin/oru-stream-host\n", false},
        {"[Desktop Entry]\nName=ORU Stream Host\n", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        // Overwrites the entry with the raw case text, bypassing WriteAutostartEntry.
        test::WriteFileText(entry_, c.content);
        EXPECT_EQ(IsAutostartEntryPresent(), c.present);
    }
}

TEST_F(AutostartTest, WithoutAnyConfigFolderNothingIsWritten) {
    test::ScopedEnv noConfig("XDG_CONFIG_HOME", std::nullopt);
    test::ScopedEnv noHome("HOME", std::nullopt);

    // An empty path marks that there is no folder to use, and write, present and remove all fail
    // on it.
    EXPECT_TRUE(AutostartEntryPath().empty());
    EXPECT_FALSE(WriteAutostartEntry("/opt/oru/oru-stream-host"));
    EXPECT_FALSE(IsAutostartEntryPresent());
    EXPECT_FALSE(RemoveAutostartEntry());
    // The failed write must not have created the autostart folder either.
    EXPECT_FALSE(fs::exists(folders_.config() / "autostart"));
}

}  // namespace
}  // namespace oru::platform

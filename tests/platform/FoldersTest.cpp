/*
 * Checks where the folder helpers look. The local and roaming data folders come from the XDG
 * variables with HOME as fallback. The tests also cover the path and folder of the running
 * executable, and the private runtime folder under the directory named by XDG_RUNTIME_DIR. Each
 * refusal case builds a fresh test::UserFolders and plants a bad object where the runtime folder
 * goes, expecting std::runtime_error instead of reuse.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/Folders.h"
#include "tests/support/TestEnvironment.h"

namespace oru::platform {
namespace {

namespace fs = std::filesystem;
using Env = std::optional<std::string>;

// Local maps to the data home and roaming to the config home. An Env of nullopt marks a variable
// the case leaves unset.
TEST(FoldersTest, AppDataFoldersFollowXdgThenHome) {
    struct Case {
        const char* what;
        Env dataHome;
        Env configHome;
        Env home;
        std::optional<fs::path> localAppData;
        std::optional<fs::path> roamingAppData;
    };
    // An XDG value is used only when it is absolute and non-empty, and then HOME is not needed.
    // Otherwise HOME must be absolute: "/h" gives "/h/.local/share" and "/h/.config". If it is
    // not, both answers are empty.
    const Case cases[] = {
        {"xdg wins", "/x/data", "/x/config", "/h", fs::path("/x/data"), fs::path("/x/config")},
        {"xdg without home", "/x/data", "/x/config", std::nullopt, fs::path("/x/data"),
         fs::path("/x/config")},
        {"home fallback", std::nullopt, std::nullopt, "/h", fs::path("/h/.local/share"),
         fs::path("/h/.config")},
        {"empty xdg", "", "", "/h", fs::path("/h/.local/share"), fs::path("/h/.config")},
        {"relative xdg", "x/data", "config", "/h", fs::path("/h/.local/share"),
         fs::path("/h/.config")},
        {"relative home", std::nullopt, std::nullopt, "h", std::nullopt, std::nullopt},
        {"nothing set", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    test::UserFolders folders;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared inside the loop, so each case sets all three variables afresh.
        test::ScopedEnv data("XDG_DATA_HOME", c.dataHome);
        test::ScopedEnv config("XDG_CONFIG_HOME", c.configHome);
        test::ScopedEnv home("HOME", c.home);
        EXPECT_EQ(LocalAppDataFolder(), c.localAppData);
        EXPECT_EQ(RoamingAppDataFolder(), c.roamingAppData);
    }
}

TEST(FoldersTest, ExecutablePathIsTheRunningTestBinary) {
    const auto path = ExecutablePath();
    ASSERT_TRUE(path);
    EXPECT_TRUE(path->is_absolute());
    // Depends on the file name of the test binary itself.
    EXPECT_EQ(path->filename(), "oru_platform_tests");
    EXPECT_TRUE(fs::is_regular_file(*path));
    // The directory helper must agree with the parent of the path.
    EXPECT_EQ(ExecutableDirectory(), path->parent_path());
}

TEST(RuntimeFolderTest, CreatedPrivateInsideXdgRuntimeDir) {
    test::UserFolders folders;
    const fs::path expected = folders.runtime() / "oru-stream-host";

    EXPECT_EQ(RuntimeFolder(), expected);
    struct stat info {};
    // lstat, not stat, so a link at that place shows as a link and fails the directory check.
    ASSERT_EQ(::lstat(expected.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // Masking with 07777 keeps the setuid, setgid and sticky bits in the comparison, so the folder
    // must be exactly 0700.
    EXPECT_EQ(info.st_mode & 07777, 0700U);

    // The second call finds the folder it made.
    EXPECT_EQ(RuntimeFolder(), expected);
}

TEST(RuntimeFolderTest, RefusesAFolderOthersCouldUse) {
    struct Case {
        const char* what;
        void (*make)(const fs::path& folder, const fs::path& elsewhere);
    };
    // Modes 0777 and 0750 both let others in. The link is refused even though it leads to a
    // private 0700 folder. A 0600 regular file is not a folder at all.
    const Case cases[] = {
        {"world-writable",
         [](const fs::path& folder, const fs::path&) {
             fs::create_directory(folder);
             fs::permissions(folder, fs::perms::all);
         }},
        {"group-readable",
         [](const fs::path& folder, const fs::path&) {
             fs::create_directory(folder);
             fs::permissions(folder,
                             fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
         }},
        {"link to a private folder",
         [](const fs::path& folder, const fs::path& elsewhere) {
             fs::create_directory(elsewhere);
             fs::permissions(elsewhere, fs::perms::owner_all);
             fs::create_directory_symlink(elsewhere, folder);
         }},
        {"regular file",
         [](const fs::path& folder, const fs::path&) {
             test::WriteFileText(folder, "");
             fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_write);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh set of folders per case keeps one plant from meeting the next.
        test::UserFolders folders;
        // The link's target lies outside the runtime folder, beside it under the root.
        c.make(folders.runtime() / "oru-stream-host", folders.root() / "elsewhere");
        EXPECT_THROW(RuntimeFolder(), std::runtime_error);
    }
}

TEST(RuntimeFolderTest, RefusesAFolderOfAnotherUser) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving a folder to another user needs root";
    }
    test::UserFolders folders;
    const fs::path folder = folders.runtime() / "oru-stream-host";
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_all);
    constexpr uid_t kNobody = 65534;
    // The folder is a private 0700 directory in every respect but its owner.
    ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);

    EXPECT_THROW(RuntimeFolder(), std::runtime_error);
}

TEST(RuntimeFolderTest, MissingXdgRuntimeDirIsAnError) {
    test::UserFolders folders;
    // Points the runtime variable at a path that does not exist.
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", (folders.root() / "gone").string());
    EXPECT_THROW(RuntimeFolder(), std::runtime_error);
    // RuntimeFolder must not create the missing directory.
    EXPECT_FALSE(fs::exists(folders.root() / "gone"));
}

}  // namespace
}  // namespace oru::platform

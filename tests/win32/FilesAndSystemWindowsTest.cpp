/*
 * Exercises the Windows file and system helpers. They cover replacing a file atomically through a
 * ".tmp" sibling, renaming that refuses to overwrite, and copying over an existing file. They also
 * cover the user folders, the executable's path, the computer name, random bytes and whether a
 * program is installed. Results are judged by the returned enums or Windows error codes and by
 * reading the files back.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string_view>

#include "platform/File.h"
#include "platform/Folders.h"
#include "platform/System.h"
#include "tests/support/TestEnvironment.h"

namespace oru::platform {
namespace {

namespace fs = std::filesystem;

TEST(FileWindows, ReplacementLeavesTheOldOrTheNewFile) {
    test::TempDir temp;
    // Non-ASCII characters in the name exercise the wide-path handling.
    const fs::path target = temp.path() / "Größe.json";
    // The temporary written beside the target; after a successful replacement it must be gone.
    const fs::path temporary = temp.path() / "Größe.json.tmp";

    ASSERT_EQ(ReplaceFileAtomically(target, "first"), FileReplaceResult::Replaced);
    ASSERT_EQ(ReplaceFileAtomically(target, "second"), FileReplaceResult::Replaced);
    EXPECT_EQ(test::ReadFileText(target), "second");
    EXPECT_FALSE(fs::exists(temporary));

    const fs::path folder = temp.path() / "a folder";
    fs::create_directories(folder);
    // The result is ReplaceFailed, not WriteFailed: the temporary beside a folder can be written,
    // but the final step cannot be. A missing parent folder fails at the write itself.
    EXPECT_EQ(ReplaceFileAtomically(folder, "x"), FileReplaceResult::ReplaceFailed);
    EXPECT_FALSE(fs::exists(temp.path() / "a folder.tmp")) << "a failed write leaves no .tmp";
    EXPECT_EQ(ReplaceFileAtomically(temp.path() / "missing" / "f", "x"),
              FileReplaceResult::WriteFailed);
}

TEST(FileWindows, RenameNeverReplaces) {
    test::TempDir temp;
    const fs::path from = temp.path() / "new";
    const fs::path to = temp.path() / "kept";
    test::WriteFileText(from, "new");
    test::WriteFileText(to, "kept");
    // An existing target makes the rename fail and leaves both files as they were.
    EXPECT_FALSE(RenameNoReplace(from, to));
    EXPECT_EQ(test::ReadFileText(to), "kept");
    fs::remove(to);
    EXPECT_TRUE(RenameNoReplace(from, to));
    EXPECT_EQ(test::ReadFileText(to), "new");
    EXPECT_FALSE(fs::exists(from));
}

TEST(FileWindows, CopyReplacesAFileButNothingInUseOrInTheWay) {
    test::TempDir temp;
    const fs::path from = temp.path() / "engine.exe";
    const fs::path to = temp.path() / "copy" / "engine.exe";
    test::WriteFileText(from, "new");
    test::WriteFileText(to, "old");
    // CopyFileReplacing returns an optional Windows error code: empty on success, so false here,
    // and set to the code on failure.
    EXPECT_FALSE(CopyFileReplacing(from, to));
    EXPECT_EQ(test::ReadFileText(to), "new");

    test::WriteFileText(from, "newer");
    // Share mode 0 opens the target exclusively, so the copy fails with ERROR_SHARING_VIOLATION
    // and the target keeps "new" rather than "newer".
    HANDLE locked = ::CreateFileW(to.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(locked, INVALID_HANDLE_VALUE);
    EXPECT_EQ(CopyFileReplacing(from, to).value(), ERROR_SHARING_VIOLATION);
    ::CloseHandle(locked);
    EXPECT_EQ(test::ReadFileText(to), "new");

    fs::create_directories(temp.path() / "folder.exe");
    // A folder where the copy should land is an error too, whatever its code.
    EXPECT_TRUE(CopyFileReplacing(from, temp.path() / "folder.exe"));
    EXPECT_EQ(CopyFileReplacing(temp.path() / "missing.exe", to).value(), ERROR_FILE_NOT_FOUND);
}

TEST(SystemWindows, FoldersNamesAndRandomBytes) {
    for (const auto& folder : {LocalAppDataFolder(), RoamingAppDataFolder(), HomeFolder()}) {
        ASSERT_TRUE(folder);
        EXPECT_TRUE(folder->is_absolute()) << folder->string();
        EXPECT_TRUE(fs::is_directory(*folder)) << folder->string();
    }
    EXPECT_NE(LocalAppDataFolder(), RoamingAppDataFolder());
    ASSERT_TRUE(ExecutablePath());
    EXPECT_EQ(ExecutablePath()->filename(), "oru_win32_tests.exe");
    EXPECT_TRUE(fs::exists(ExecutableDirectory() / "child_tool.exe"));
    EXPECT_TRUE(fs::is_directory(RuntimeFolder()));

    const auto name = ComputerName();
    ASSERT_TRUE(name);
    EXPECT_FALSE(name->empty());
    // A Windows NetBIOS computer name is at most 15 characters.
    EXPECT_LE(name->size(), 15U) << *name;

    // The set drops duplicates, so a size of 8 after eight 16-byte draws means no draw repeated.
    std::set<std::array<std::uint8_t, 16>> seen;
    for (int draw = 0; draw < 8; ++draw) {
        std::array<std::uint8_t, 16> bytes{};
        ASSERT_TRUE(RandomBytes(bytes));
        seen.insert(bytes);
    }
    EXPECT_EQ(seen.size(), 8U);
    // "cmd" is part of every Windows install, so it must be found; the made-up name must not be.
    EXPECT_TRUE(IsProgramInstalled("cmd"));
    EXPECT_FALSE(IsProgramInstalled("no-such-program-anywhere"));
}

}  // namespace
}  // namespace oru::platform

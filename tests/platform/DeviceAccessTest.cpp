/*
 * Checks the device-access helpers against the real kernel: write permission and path presence as
 * judged for another user, the closed-to-others file check, the running kernel's release string,
 * and running a program until it ends. The fixture's folder is made 0755 so another user can
 * search it. Each File call writes the text "node" and then sets the given mode. Answers that must
 * come from the other identity are packed into the int the unprivileged lambda returns, and the
 * parent compares that int.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/DeviceAccess.h"
#include "platform/Process.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/Unprivileged.h"

namespace oru::platform {
namespace {

namespace fs = std::filesystem;

// A folder whose files another user can reach, with files of the given modes.
class DeviceAccessTest : public ::testing::Test {
  protected:
    DeviceAccessTest() {
        // owner_all plus read and search for group and others is mode 0755. Without search for
        // others, none of the unprivileged checks below could reach a file inside.
        fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read |
                                         fs::perms::others_exec);
    }
    fs::path File(const std::string& name, fs::perms mode) {
        const fs::path file = dir_.path() / name;
        test::WriteFileText(file, "node");
        // The mode is set with permissions() after the write, so the umask cannot trim it and even
        // a read-only file can be filled first.
        fs::permissions(file, mode);
        return file;
    }

    test::TempDir dir_;
};

TEST_F(DeviceAccessTest, WritingIsJudgedByTheKernelForThisIdentity) {
    // Mode 0444: nobody may write, so the unprivileged answer must be false.
    const fs::path readOnly =
        File("read-only", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // Mode 0666: others may write, so this is the one path expected to answer true.
    const fs::path open =
        File("open", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                         fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
    const fs::path missing = dir_.path() / "missing";
    // As an unprivileged user, each answer is one bit of the exit status.
    const int answers = test::RunUnprivileged([&] {
        // Bits 1, 2 and 4 belong to the read-only, open and missing paths. The expected 2 means
        // only the open file may be written, and a missing path answers false rather than failing.
        return (MayOpenForWriting(readOnly) ? 1 : 0) | (MayOpenForWriting(open) ? 2 : 0) |
               (MayOpenForWriting(missing) ? 4 : 0);
    });
    EXPECT_EQ(answers, 2);
}

TEST_F(DeviceAccessTest, PresenceTellsMissingFromUnreachable) {
    // Mode 0404, readable by others, in a folder they can search.
    const fs::path file = File("node", fs::perms::owner_read | fs::perms::others_read);
    const fs::path closed = dir_.path() / "closed";
    fs::create_directory(closed);
    test::WriteFileText(closed / "node", "x");
    // Narrowing the folder to 0700 after filling it keeps its node in place but out of reach for
    // another user, so PresenceOf must answer Unknown there rather than Missing.
    fs::permissions(closed, fs::perms::owner_all);
    EXPECT_EQ(PresenceOf(file), PathPresence::Present);
    EXPECT_EQ(PresenceOf(dir_.path() / "missing"), PathPresence::Missing);
    // A path that runs through a regular file counts as Missing, not Unknown.
    EXPECT_EQ(PresenceOf(file / "below-a-file"), PathPresence::Missing);
    const int unreachable =
        test::RunUnprivileged([&] { return static_cast<int>(PresenceOf(closed / "node")); });
    EXPECT_EQ(unreachable, static_cast<int>(PathPresence::Unknown));
}

TEST_F(DeviceAccessTest, OnlyARegularFileClosedToOthersPasses) {
    // Mode 0775: the group may write, but others may only read and search, and the test expects
    // that to pass.
    const fs::path closedFile = File("closed", fs::perms::owner_all | fs::perms::group_all |
                                                   fs::perms::others_read | fs::perms::others_exec);
    // Mode 0702: write permission for others alone is enough to fail.
    const fs::path writable = File("writable", fs::perms::owner_all | fs::perms::others_write);
    const fs::path link = dir_.path() / "link";
    // The link points at the file that passes, yet the link itself must fail.
    fs::create_symlink(closedFile, link);
    EXPECT_TRUE(IsRegularFileClosedToOthers(closedFile));
    EXPECT_FALSE(IsRegularFileClosedToOthers(writable));
    EXPECT_FALSE(IsRegularFileClosedToOthers(link)) << "a link may be pointed elsewhere";
    // A directory and a missing path both fail.
    EXPECT_FALSE(IsRegularFileClosedToOthers(dir_.path()));
    EXPECT_FALSE(IsRegularFileClosedToOthers(dir_.path() / "missing"));
}

TEST_F(DeviceAccessTest, KernelReleaseIsTheRunningKernels) {
    const auto release = test::ReadFileText("/proc/sys/kernel/osrelease");
    ASSERT_TRUE(release.has_value());
    // The /proc file ends with a newline, which KernelRelease is expected to leave out.
    EXPECT_EQ(KernelRelease() + "\n", *release);
}

TEST_F(DeviceAccessTest, RunToEndWaitsForTheExitCodeInTheGivenFolder) {
    const fs::path script = dir_.path() / "program";
    // The script writes its working folder into the file named by its first argument, sleeps 0.2 s
    // and exits 7. Only a call that waits for the exit can see the 7.
    test::WriteFileText(script, "#!/bin/sh\npwd > \"$1\"\nsleep 0.2\nexit 7\n");
    fs::permissions(script, fs::perms::owner_all);
    const fs::path record = dir_.path() / "record";
    // With "/" as the folder, pwd prints "/".
    EXPECT_EQ(RunToEnd(script, {record.string()}, "/"), 7);
    EXPECT_EQ(test::ReadFileText(record), "/\n");
    try {
        // A missing program must throw system_error carrying ENOENT; a normal return falls through
        // to ADD_FAILURE.
        RunToEnd(dir_.path() / "missing", {}, "/");
        ADD_FAILURE() << "a missing program started";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENOENT);
    }
}

}  // namespace
}  // namespace oru::platform

/*
 * Tests the Windows process group by starting a child tool under a group, reading back the
 * leader's exit code, ending every member, and letting a released group's processes run on.
 * MembersOfJobOf scans process ids and asks LiveProcessGroupOf which group each one belongs to.
 * The handles it keeps let a test wait on each member apart from the group object, so it can prove
 * that a process really ended and was not merely dropped from tracking.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <vector>

#include "platform/Folders.h"
#include "platform/ProcessGroup.h"
#include "tests/support/TestEnvironment.h"

namespace oru::platform {
namespace {

using namespace std::chrono_literals;

std::filesystem::path Tool() {
    return ExecutableDirectory() / "child_tool.exe";
}

// Handles of every process in the job of the process `pid`, taken from inside the job.
std::vector<HANDLE> MembersOfJobOf(DWORD pid) {
    std::vector<HANDLE> members;
    // Every process id there is, asked whether the group holds it.
    for (DWORD candidate = 4; candidate < 65536; candidate += 4) {
        HANDLE other =
            ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, candidate);
        // Ids with no process, or whose process refuses these access rights, are skipped.
        if (other == nullptr) {
            continue;
        }
        // The handle stays open so the caller can wait on the process later, and the caller must
        // close it. Every other handle is closed at once.
        if (LiveProcessGroupOf(static_cast<int>(candidate)) == static_cast<int>(pid)) {
            members.push_back(other);
        } else {
            ::CloseHandle(other);
        }
    }
    return members;
}

TEST(ProcessGroupWindows, TheLeadersExitCodeComesBack) {
    auto group = ProcessGroup::Start(Tool(), {"print", "1", "x"}, ExecutableDirectory());
    ASSERT_TRUE(group);
    // WaitExit returns the leader's exit code, and ExitCode reports the same value once the run is
    // over.
    EXPECT_EQ(group->WaitExit(30s), 3);
    EXPECT_EQ(group->ExitCode(), 3);
    // Polled rather than checked once, since other members may outlive the leader for a moment.
    EXPECT_TRUE(test::Eventually([&] { return group->LiveMembers() == 0; }));
    // A program that cannot start gives an empty result rather than a group.
    EXPECT_FALSE(ProcessGroup::Start(ExecutableDirectory() / "missing.exe", {}, {}));
}

TEST(ProcessGroupWindows, TerminateEndsEveryMember) {
    // The event is manual-reset and starts unsignalled. The child opens it by this name and sets
    // it once the sleeper is running, so the counts below are taken only after it has started.
    HANDLE started = ::CreateEventW(nullptr, TRUE, FALSE, L"Local\\ORU.Test.SleeperStarted");
    ASSERT_NE(started, nullptr);
    auto group =
        ProcessGroup::Start(Tool(), {"spawn-sleeper", "Local\\ORU.Test.SleeperStarted"}, {});
    ASSERT_TRUE(group);
    ASSERT_EQ(::WaitForSingleObject(started, 30000), WAIT_OBJECT_0);
    ::CloseHandle(started);
    // The leader and the sleeper it started (and whatever console host the system adds).
    EXPECT_GE(group->LiveMembers(), 2U);
    // The group's id is the leader's process id, and looking up the leader's id gives that same
    // group back.
    EXPECT_EQ(LiveProcessGroupOf(group->id()), group->id());
    // ExitCode stays empty while the leader still runs.
    EXPECT_FALSE(group->ExitCode());
    const auto members = MembersOfJobOf(static_cast<DWORD>(group->id()));
    EXPECT_GE(members.size(), 2U);
    EXPECT_EQ(group->RequestWindowsClose(), 0U) << "no windows to ask";

    // After Terminate with a 100 ms grace, no member is left alive. ExitCode is -1, not the
    // leader's own code.
    group->Terminate(100ms);
    EXPECT_EQ(group->LiveMembers(), 0U);
    EXPECT_EQ(group->ExitCode(), -1) << "ended from outside";
    // The handles were opened before Terminate, so each one must now be signalled.
    for (HANDLE member : members) {
        EXPECT_EQ(::WaitForSingleObject(member, 10000), WAIT_OBJECT_0);
        ::CloseHandle(member);
    }
}

TEST(ProcessGroupWindows, ReleasedGroupsRunOn) {
    DWORD pid = 0;
    {
        // The group is destroyed at the end of this block, while its 60-second sleeper is still
        // running.
        auto group = ProcessGroup::Start(Tool(), {"sleep", "60000"}, {});
        ASSERT_TRUE(group);
        pid = static_cast<DWORD>(group->id());
    }
    HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid);
    ASSERT_NE(process, nullptr);
    // A 200 ms wait that times out shows the process outlived its group object.
    EXPECT_EQ(::WaitForSingleObject(process, 200), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_FALSE(LiveProcessGroupOf(static_cast<int>(pid))) << "no longer tracked";
    ::TerminateProcess(process, 0);
    ::CloseHandle(process);
}

}  // namespace
}  // namespace oru::platform

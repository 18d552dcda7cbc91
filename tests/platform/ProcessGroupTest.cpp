/*
 * Runs real shell scripts in a ProcessGroup and checks how its members are counted, waited for,
 * terminated and released, and that it starts in the given folder. Scripts write pids into a file
 * that WaitForPids polls, and LiveProcessGroupOf then tells whether a pid is alive and which group
 * it is in. The fixture records every group passed to Track and SIGKILLs each one on destruction,
 * so a test that stops early leaves nothing running.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ProcessGroup.h"
#include "tests/support/TestEnvironment.h"

namespace oru::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The pids a script wrote one per line into `file`, once it holds `count` of them.
std::vector<int> WaitForPids(const fs::path& file, std::size_t count) {
    std::vector<int> pids;
    test::Eventually([&] {
        pids.clear();
        // A missing file reads as empty, so the poll simply tries again.
        const std::string text = test::ReadFileText(file).value_or("");
        std::size_t start = 0;
        // Only newline-terminated lines are taken, so a pid the shell is still writing is never
        // read half-way.
        for (std::size_t end = text.find('\n'); end != std::string::npos;
             start = end + 1, end = text.find('\n', start)) {
            // Each line is one decimal pid, such as "4321".
            pids.push_back(std::stoi(text.substr(start, end - start)));
        }
        // Callers check the size of the result themselves.
        return pids.size() >= count;
    });
    return pids;
}

ProcessGroup StartShell(const std::string& script, const fs::path& directory = {}) {
    // Runs the script under /bin/sh -c; an empty path is the default working folder.
    std::optional<ProcessGroup> group = ProcessGroup::Start("/bin/sh", {"-c", script}, directory);
    if (!group) {
        // Throwing lets the helper return a plain ProcessGroup.
        throw std::runtime_error("shell did not start");
    }
    return std::move(*group);
}

class ProcessGroupTest : public ::testing::Test {
  protected:
    // A negative id makes kill signal every process in that group. This runs even after an ASSERT
    // has ended the test early.
    ~ProcessGroupTest() override {
        // A failed expectation must not leave the test's processes running.
        for (const int group : started_) {
            ::kill(-group, SIGKILL);
        }
    }

    ProcessGroup Track(ProcessGroup group) {
        // The id is recorded before the group is handed back, so cleanup knows it even if the
        // group is later moved or released.
        started_.push_back(group.id());
        return group;
    }

    test::TempDir dir_;
    fs::path pids_ = dir_.path() / "pids";
    std::vector<int> started_;
};

TEST_F(ProcessGroupTest, CountsEveryRunningMemberAndTerminatesThemAll) {
    // The grandchildren ignore SIGTERM, as a hung program might, so only the kill ends them.
    ProcessGroup group = Track(StartShell("trap '' TERM; for i in 1 2; do sleep 30 & echo $! >> '" +
                                          pids_.string() + "'; done; wait"));
    // The two sleep pids, appended one per line.
    const std::vector<int> children = WaitForPids(pids_, 2);
    ASSERT_EQ(children.size(), 2u);
    // Three members: the shell plus its two sleeps.
    EXPECT_TRUE(test::Eventually([&] { return group.LiveMembers() == 3; }));
    for (const int child : children) {
        // Both sleeps are in the leader's group.
        EXPECT_EQ(LiveProcessGroupOf(child), group.id());
    }
    EXPECT_FALSE(group.ExitCode().has_value());

    const int id = group.id();
    // The short 50 ms argument keeps the test quick while the sleeps ignore TERM.
    group.Terminate(50ms);
    for (const int pid : {id, children[0], children[1]}) {
        EXPECT_TRUE(test::Eventually([&] { return !LiveProcessGroupOf(pid).has_value(); })) << pid;
    }
}

TEST_F(ProcessGroupTest, EndedLeaderReportsItsExitCodeWhileChildrenStillCount) {
    // The shell puts a sleep in the background and exits 3 at once.
    ProcessGroup group = Track(StartShell("sleep 30 & echo $! > '" + pids_.string() + "'; exit 3"));
    EXPECT_EQ(group.WaitExit(10s), 3);
    // The exit code stays available after WaitExit.
    EXPECT_EQ(group.ExitCode(), 3);
    // The leader has ended but its child keeps the group alive.
    EXPECT_EQ(group.LiveMembers(), 1u);
    const std::vector<int> child = WaitForPids(pids_, 1);
    ASSERT_EQ(child.size(), 1u);
    group.Terminate();
    EXPECT_TRUE(test::Eventually([&] { return !LiveProcessGroupOf(child[0]).has_value(); }));
}

TEST_F(ProcessGroupTest, WaitExitGivesUpAtTheTimeout) {
    // exec makes sleep replace the shell, so the group has one member.
    ProcessGroup group = Track(StartShell("exec sleep 30"));
    EXPECT_FALSE(group.WaitExit(50ms).has_value());
    EXPECT_EQ(group.LiveMembers(), 1u);
    group.Terminate();
    // Expected to be 0 straight after Terminate, with no polling.
    EXPECT_EQ(group.LiveMembers(), 0u);
}

TEST_F(ProcessGroupTest, ReleasedGroupKeepsRunning) {
    // $$ is the shell's pid, which exec passes on to sleep.
    ProcessGroup group = Track(StartShell("echo $$ > '" + pids_.string() + "'; exec sleep 30"));
    const std::vector<int> leader = WaitForPids(pids_, 1);
    ASSERT_EQ(leader.size(), 1u);
    group.Release();
    EXPECT_EQ(group.LiveMembers(), 0u);  // no longer tracked
    // The process still leads its own group, with a group id equal to its pid.
    EXPECT_EQ(LiveProcessGroupOf(leader[0]), leader[0]);
}

TEST_F(ProcessGroupTest, RunsInTheGivenDirectory) {
    // The relative name "where" lands in the given folder.
    ProcessGroup group = Track(StartShell("pwd > where", dir_.path()));
    EXPECT_EQ(group.WaitExit(10s), 0);
    // The output is compared with the folder's canonical path plus the newline pwd appends.
    EXPECT_EQ(test::ReadFileText(dir_.path() / "where"),
              fs::canonical(dir_.path()).string() + "\n");
}

TEST_F(ProcessGroupTest, ReportsWhatCannotStart) {
    // A missing program or a missing working folder gives no group.
    EXPECT_FALSE(ProcessGroup::Start(dir_.path() / "missing", {}, {}).has_value());
    EXPECT_FALSE(ProcessGroup::Start("/bin/sh", {"-c", "true"}, dir_.path() / "missing"));
}

TEST_F(ProcessGroupTest, WindowCloseRequestsNeedADisplay) {
    // With DISPLAY unset, no window can be reached, so 0 requests are expected.
    test::ScopedEnv noDisplay("DISPLAY", std::nullopt);
    ProcessGroup group = Track(StartShell("exec sleep 30"));
    EXPECT_EQ(group.RequestWindowsClose(), 0u);
    group.Terminate();
}

}  // namespace
}  // namespace oru::platform

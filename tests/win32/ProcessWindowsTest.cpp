/*
 * Runs the child_tool helper through RunWithLimits, RunAndCapture and ChildProcess on Windows. The
 * tests check output capture and exit codes, exact argument passing, the output and time limits
 * that end a run, and programs that cannot start. They also check that a ChildProcess ends with
 * its owner, and that a named semaphore gives one wake per post.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <system_error>
#include <vector>

#include "platform/Folders.h"
#include "platform/NamedSemaphore.h"
#include "platform/Process.h"

namespace oru::platform {
namespace {

using namespace std::chrono_literals;

std::filesystem::path Tool() {
    return ExecutableDirectory() / "child_tool.exe";
}

// Small reads and a 5 ms poll let the limits act soon after they are crossed. The output limit is
// 64 KiB unless given.
RunLimits Limits(std::chrono::milliseconds timeout, std::size_t outputLimit = 64 * 1024) {
    return {.timeout = timeout, .outputLimit = outputLimit, .readSize = 512, .pollInterval = 5ms};
}

// True when the id cannot be opened at all, which counts as already ended, or when the process
// ends within waitMs.
bool ProcessEnds(DWORD pid, DWORD waitMs) {
    HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) {
        return true;  // already gone
    }
    const bool ended = ::WaitForSingleObject(process, waitMs) == WAIT_OBJECT_0;
    ::CloseHandle(process);
    return ended;
}

TEST(ProcessWindows, OutputAndExitCodeComeBack) {
    // The text is printed three times, so the captured output is exactly the three copies joined
    // together.
    const BoundedRun run = RunWithLimits(Tool(), {"print", "3", "hello "}, Limits(30s));
    EXPECT_TRUE(run.started);
    EXPECT_FALSE(run.terminated);
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_EQ(run.output, "hello hello hello ");

    // Found by name, as on PATH (the program's own folder comes first).
    const auto captured = RunAndCapture({"child_tool", "print", "2", "ab"}, 30s);
    ASSERT_TRUE(captured);
    EXPECT_EQ(captured->exitCode, 3);
    EXPECT_EQ(captured->output, "abab");
}

TEST(ProcessWindows, ArgumentsArriveAsGiven) {
    // Each argument tests one quoting rule: an empty one, a space, an embedded quote, a trailing
    // backslash, backslashes before a quote, a tab, and non-ASCII UTF-8. "args" echoes each one on
    // its own line.
    const std::vector<std::string> arguments = {
        "plain",           "",          "two words",   "quote\"inside", "trailing\\",
        "back\\\\\"slash", "tab\there", "Größe · 画面"};
    std::vector<std::string> command = {"args"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const BoundedRun run = RunWithLimits(Tool(), command, Limits(30s));
    ASSERT_EQ(run.exitCode, 0);
    std::string expected;
    for (const auto& argument : arguments) {
        expected += argument + "\n";
    }
    EXPECT_EQ(run.output, expected);
}

TEST(ProcessWindows, TooMuchOutputEndsTheRun) {
    // 100000 bytes against a limit of 1000: the run is ended, reports -1, and keeps exactly the
    // first 1000 bytes.
    const BoundedRun run = RunWithLimits(Tool(), {"print", "100000", "x"}, Limits(30s, 1000));
    EXPECT_TRUE(run.started);
    EXPECT_TRUE(run.terminated);
    EXPECT_EQ(run.exitCode, -1);
    EXPECT_EQ(run.output, std::string(1000, 'x'));
}

TEST(ProcessWindows, TimeoutEndsTheChildAndWhatItStarted) {
    // The tool prints its grandchild's id and keeps running until the 2 s timeout ends it.
    const BoundedRun run = RunWithLimits(Tool(), {"spawn-sleeper"}, Limits(2s));
    EXPECT_TRUE(run.terminated);
    EXPECT_EQ(run.exitCode, -1);
    ASSERT_FALSE(run.output.empty());
    const auto grandchild = static_cast<DWORD>(std::stoul(run.output));
    EXPECT_TRUE(ProcessEnds(grandchild, 10000)) << "the job holds the grandchild too";
}

TEST(ProcessWindows, MissingProgramsDoNotStart) {
    const auto missing = ExecutableDirectory() / "no-such-program.exe";
    EXPECT_FALSE(RunWithLimits(missing, {}, Limits(5s)).started);
    // The ChildProcess constructor throws where RunWithLimits only reports started as false.
    EXPECT_THROW(ChildProcess(missing, {}, {}), std::system_error);
    EXPECT_FALSE(RunAndCapture({"no-such-program-anywhere"}, 5s));
}

TEST(ProcessWindows, ChildProcessEndsWithItsOwner) {
    DWORD pid = 0;
    {
        ChildProcess child(Tool(), {"sleep", "60000"}, ExecutableDirectory());
        pid = static_cast<DWORD>(child.pid());
        EXPECT_TRUE(child.IsRunning());
        // WaitFor returns false when the time runs out before the process ends.
        EXPECT_FALSE(child.WaitFor(50ms));
    }
    // Destroying the ChildProcess ended the process it owned.
    EXPECT_TRUE(ProcessEnds(pid, 10000));

    ChildProcess child(Tool(), {"sleep", "60000"}, {});
    // IsRunning is false right after Terminate returns, with no wait in between.
    child.Terminate();
    EXPECT_FALSE(child.IsRunning());

    ChildProcess quick(Tool(), {"sleep", "0"}, {});
    EXPECT_TRUE(quick.WaitFor(30s));
    EXPECT_FALSE(quick.IsRunning());
}

TEST(NamedSemaphoreWindows, APostWakesOneWait) {
    // The name uses the POSIX style with a leading slash.
    constexpr std::string_view kName = "/ORU.Test.Stop.1";
    EXPECT_FALSE(NamedSemaphoreExists(kName));
    // Posting never creates the semaphore; it fails while no holder exists.
    EXPECT_FALSE(PostNamedSemaphore(kName)) << "nobody waits under that name";
    {
        NamedSemaphore semaphore{std::string(kName)};
        EXPECT_TRUE(NamedSemaphoreExists(kName));
        // A zero wait only polls.
        EXPECT_FALSE(semaphore.WaitFor(0ms));
        EXPECT_TRUE(PostNamedSemaphore(kName));
        EXPECT_TRUE(semaphore.WaitFor(5s));
        // The single post was used up by the earlier wait.
        EXPECT_FALSE(semaphore.WaitFor(0ms)) << "one post, one wake";
    }
    EXPECT_FALSE(NamedSemaphoreExists(kName)) << "the name goes with its creator";
}

}  // namespace
}  // namespace oru::platform

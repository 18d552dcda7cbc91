/*
 * Drives real child processes through OwnedChild and the pipes from CreatePipe: a two-way
 * conversation, group-wide termination on Release, and exit codes set by Terminate. Two helpers
 * observe the children from outside: Runs reads /proc for the process state, and ReadAll polls a
 * pipe until it ends. The host must close its copies of the child's pipe ends after launching, or
 * end-of-file never arrives.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "platform/ChildLauncher.h"

namespace oru::platform {
namespace {

using namespace std::chrono_literals;

// Whether process `pid` still runs (a process that is gone or a zombie does not).
bool Runs(int pid) {
    // The state letter follows ") " after the command name; rfind is used because the name itself
    // may contain ')'.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const auto close = text.rfind(')');
    // A missing process leaves text empty, so rfind fails and the result is false.
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Everything the child writes until the pipe ends (or `limit`).
std::string ReadAll(PipeEnd& output, std::chrono::milliseconds limit = 5s) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Polls instead of blocking, so a child that never closes its end costs at most `limit`.
    while (std::chrono::steady_clock::now() < deadline) {
        const auto peek = output.PeekRead();
        if (peek.error || peek.ended) {
            break;
        }
        if (peek.available == 0) {
            // Nothing buffered yet, but the pipe is still open: wait briefly and peek again.
            std::this_thread::sleep_for(5ms);
            continue;
        }
        std::error_code error;
        // Read errors are ignored; the next PeekRead reports them and ends the loop.
        text += output.Read(peek.available, error);
    }
    return text;
}

TEST(ChildLauncherTest, TalksToALongLivedChildThroughTwoPipes) {
    auto toChild = CreatePipe(HostEnd::Write);
    auto fromChild = CreatePipe(HostEnd::Read);
    auto child = OwnedChild::Launch({"/bin/sh", "-c", "read line; echo \"got $line\"; exit 4"},
                                    {.input = &toChild.readEnd, .output = &fromChild.writeEnd});
    // Closing the host's copies of the child's ends leaves the child as the only holder, so its
    // exit ends the output pipe.
    toChild.readEnd.Close();
    fromChild.writeEnd.Close();
    std::error_code error;
    ASSERT_TRUE(toChild.writeEnd.WriteAll("enable\n", error)) << error.message();
    EXPECT_EQ(ReadAll(fromChild.readEnd), "got enable\n");
    ASSERT_TRUE(child.WaitFor(5s));
    // The shell's "exit 4" comes through unchanged as the exit code.
    EXPECT_EQ(child.ExitCode(), 4u);

    // The reader is gone: the write fails instead of ending this process.
    EXPECT_FALSE(toChild.writeEnd.WriteAll(std::string(200000, 'x'), error));
    // The failed write reports broken_pipe through the error code.
    EXPECT_EQ(error, std::errc::broken_pipe);
}

TEST(ChildLauncherTest, ReleaseEndsARunningChildAndItsGroup) {
    auto fromChild = CreatePipe(HostEnd::Read);
    // The shell starts a background sleep in its own process group and prints that sleep's pid.
    auto child = OwnedChild::Launch({"/bin/sh", "-c", "sleep 60 & echo $!; wait"},
                                    {.output = &fromChild.writeEnd});
    fromChild.writeEnd.Close();
    std::string line;
    while (line.find('\n') == std::string::npos) {
        const auto peek = fromChild.readEnd.PeekRead();
        ASSERT_FALSE(peek.ended || peek.error);
        std::error_code error;
        // Reads at least one byte per pass until the whole pid line, ending in a newline, has
        // arrived.
        line += fromChild.readEnd.Read(peek.available > 0 ? peek.available : 1, error);
    }
    const int leader = child.pid();
    const int grandchild = std::stoi(line);
    ASSERT_TRUE(Runs(leader));
    ASSERT_TRUE(Runs(grandchild));

    const auto started = std::chrono::steady_clock::now();
    child.Release();
    // Release must not hang for the full wait even though the child would run for 60 seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - started, kReleaseWait);
    EXPECT_FALSE(child.IsValid());
    EXPECT_FALSE(Runs(leader));
    // The group's other member got the same kill; it may need a moment to be gone.
    for (int i = 0; i < 100 && Runs(grandchild); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(Runs(grandchild));
}

TEST(ChildLauncherTest, TerminationReportsTheOwnersCode) {
    auto output = CreatePipe(HostEnd::Read);
    auto child = OwnedChild::Launch({"/bin/sleep", "60"}, {.output = &output.writeEnd});
    EXPECT_FALSE(child.HasEnded());
    // 1460 is an arbitrary code; ExitCode must report it rather than a signal status.
    child.Terminate(1460);
    ASSERT_TRUE(child.WaitFor(2s));
    EXPECT_EQ(child.ExitCode(), 1460u);

    // A program that cannot be started throws std::system_error from Launch instead of returning a
    // child.
    EXPECT_THROW(OwnedChild::Launch({"/nonexistent/program"}, {.output = &output.writeEnd}),
                 std::system_error);
}

}  // namespace
}  // namespace oru::platform

// The runner, the launcher and the helper sessions' pipes with a stand-in program that builds
// for Linux and for Windows, so both systems run these same cases.
#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>

#include "android/AdbRunner.h"
#include "android/HelperPools.h"
#include "base/CommandLine.h"
#include "base/Utf.h"
#include "platform/ChildLauncher.h"
#include "platform/Folders.h"
#include "platform/Process.h"
#include "platform/System.h"
#include "platform/WaitReadable.h"

namespace oru::android {
namespace {

using namespace std::chrono_literals;

std::string StandIn() {
    return (platform::ExecutableDirectory() / platform::ExecutableFileName("stand_in_adb"))
        .string();
}

// The stand-in's command line with these steps, every part quoted as the Host quotes them.
std::string Line(std::initializer_list<std::string_view> steps) {
    std::string line = QuoteArgument(StandIn());
    for (const auto step : steps) {
        line += ' ';
        line += QuoteArgument(step);
    }
    return line;
}

std::vector<std::string> Argv(std::initializer_list<std::string> steps) {
    std::vector<std::string> argv{StandIn()};
    argv.insert(argv.end(), steps);
    return argv;
}

const std::string kTruncationNote = "\nOutput proses dipotong (maksimal 1 MiB).";

TEST(StandInRunTest, CollectsBothOutputsAndTheExitCode) {
    const struct {
        std::initializer_list<std::string_view> steps;
        AdbRunStatus status;
        std::uint32_t exitCode;
        std::string output;
    } cases[] = {
        {{"out", "List of devices attached\n", "err", "* daemon started\n"},
         AdbRunStatus::Succeeded,
         0,
         "List of devices attached\n* daemon started\n"},
        {{"out", "nope", "exit", "1"},
         AdbRunStatus::NonZeroExit,
         1,
         "nope\nBackend gagal (kode 1)."},
        {{"err", "error: closed\n", "exit", "255"},
         AdbRunStatus::NonZeroExit,
         255,
         "error: closed\n\nBackend gagal (kode 255)."},
        // Standard input is the null device: reading it ends at once.
        {{"cat"}, AdbRunStatus::Succeeded, 0, "end\n"},
        // Not UTF-8 (an overlong form and a stray byte): never handed on.
        {{"flood", "6", "6f6bc328ff0a"},
         AdbRunStatus::Faulted,
         0,
         "Backend output is not valid UTF-8; results cannot be used safely."},
    };
    for (const auto& c : cases) {
        const auto line = Line(c.steps);
        const auto run = RunAdb(line, 20s, {});
        EXPECT_EQ(run.status, c.status) << line;
        EXPECT_TRUE(run.hasExitCode) << line;
        EXPECT_EQ(run.exitCode, c.exitCode) << line;
        EXPECT_EQ(run.output, c.output) << line;
        EXPECT_FALSE(run.truncated) << line;
    }
}

TEST(StandInRunTest, CapsOutputAtOneMebibyteWithoutSplittingACharacter) {
    // Patterns that put the cap inside no character, and one, two and three bytes into one.
    const struct {
        std::string hex;
        std::string pattern;
        std::size_t cutShort;
    } cases[] = {
        {"30313233343536373839", "0123456789", 0},
        {"e282ac", "\xE2\x82\xAC", 1},
        {"6162f09f9880", "ab\xF0\x9F\x98\x80", 2},
        {"61f09f9880f09f9880", "a\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 3},
    };
    for (const auto& c : cases) {
        const auto run = RunAdb(Line({"flood", "2097152", c.hex}), 60s, {});
        EXPECT_EQ(run.status, AdbRunStatus::Succeeded) << c.hex;
        EXPECT_EQ(run.systemError, 0u) << c.hex;
        EXPECT_TRUE(run.truncated) << c.hex;
        std::string expected;
        while (expected.size() < kAdbOutputCap) {
            expected += c.pattern;
        }
        expected.resize(kAdbOutputCap - c.cutShort);
        ASSERT_TRUE(IsValidUtf8(expected)) << c.hex;
        EXPECT_TRUE(run.output == expected + kTruncationNote) << c.hex << ": " << run.output.size();
    }
}

TEST(StandInRunTest, TimeoutAndCancellationEndTheChildWithTheRunnersCode) {
    const auto timedOut = RunAdb(Line({"out", "partial", "sleep", "30000"}), 500ms, {});
    EXPECT_EQ(timedOut.status, AdbRunStatus::TimedOut);
    EXPECT_EQ(timedOut.output, "partial\nADB melewati batas waktu.");
    EXPECT_TRUE(timedOut.hasExitCode);
    EXPECT_EQ(timedOut.exitCode, kTerminatedByRunner);

    auto cancel = CancelFlagPtr::Create();
    std::thread canceller([flag = cancel] {
        std::this_thread::sleep_for(300ms);
        flag->Cancel();
    });
    const auto cancelled = RunAdb(Line({"sleep", "30000"}), 60000ms, cancel);
    canceller.join();
    EXPECT_EQ(cancelled.status, AdbRunStatus::Cancelled);
    EXPECT_EQ(cancelled.output, "\nOperasi dibatalkan.");
    EXPECT_EQ(cancelled.exitCode, kTerminatedByRunner);
    EXPECT_EQ(cancel->references(), 1u);
}

// Everything a read end gives until the pipe ends; std::nullopt if it has not ended by then.
std::optional<std::string> ReadToEnd(platform::PipeEnd& output, std::chrono::milliseconds limit) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto peek = output.PeekRead();
        if (peek.error) {
            ADD_FAILURE() << peek.error.message();
            return std::nullopt;
        }
        if (peek.ended) {
            return text;
        }
        if (peek.available == 0) {
            platform::WaitUntilReadable(output.native(), 50ms);
            continue;
        }
        std::error_code error;
        text += output.Read(peek.available, error);
        EXPECT_FALSE(error) << error.message();
    }
    return std::nullopt;
}

TEST(StandInChildTest, EachChildGetsOnlyTheEndsItsLaunchNames) {
    using platform::HostEnd;
    auto toFirst = platform::CreatePipe(HostEnd::Write);
    auto fromFirst = platform::CreatePipe(HostEnd::Read);
    // Started while the first child's pipes exist: were it to get any of their ends, the
    // first child's input or output would never end while this one sleeps.
    auto idle = platform::CreatePipe(HostEnd::Read);
    auto sleeper =
        platform::OwnedChild::Launch(Argv({"sleep", "60000"}), {.output = &idle.writeEnd});
    auto first = platform::OwnedChild::Launch(
        Argv({"cat"}), {.input = &toFirst.readEnd, .output = &fromFirst.writeEnd});
    toFirst.readEnd.Close();
    fromFirst.writeEnd.Close();
    idle.writeEnd.Close();

    std::error_code error;
    ASSERT_TRUE(toFirst.writeEnd.WriteAll("hello ", error)) << error.message();
    toFirst.writeEnd.Close();
    EXPECT_EQ(ReadToEnd(fromFirst.readEnd, 20s), "hello end\n");
    ASSERT_TRUE(first.WaitFor(10s));
    EXPECT_EQ(first.ExitCode(), 0u);
    EXPECT_FALSE(sleeper.HasEnded());
}

TEST(StandInChildTest, WritesToAnEndedChildFailAndReleaseEndsARunningOne) {
    using platform::HostEnd;
    auto toChild = platform::CreatePipe(HostEnd::Write);
    auto fromChild = platform::CreatePipe(HostEnd::Read);
    auto child = platform::OwnedChild::Launch(
        Argv({"exit", "4"}), {.input = &toChild.readEnd, .output = &fromChild.writeEnd});
    toChild.readEnd.Close();
    fromChild.writeEnd.Close();
    ASSERT_TRUE(child.WaitFor(10s));
    EXPECT_EQ(child.ExitCode(), 4u);
    std::error_code error;
    EXPECT_FALSE(toChild.writeEnd.WriteAll(std::string(200000, 'x'), error));
    EXPECT_EQ(error, std::errc::broken_pipe);

    // A child is ended only once it runs: Wine can leave a process that is ended while it is
    // still starting half made, holding its inherited handles for as long as the server runs.
    auto output = platform::CreatePipe(HostEnd::Read);
    const auto running = [&output] {
        std::error_code readError;
        return platform::WaitUntilReadable(output.readEnd.native(), 10s) &&
               output.readEnd.Read(5, readError) == "ready";
    };
    auto sleeper = platform::OwnedChild::Launch(Argv({"out", "ready", "sleep", "60000"}),
                                                {.output = &output.writeEnd});
    const auto pid = static_cast<std::uint32_t>(sleeper.pid());
    ASSERT_TRUE(running());
    EXPECT_TRUE(platform::IsProcessAlive(pid));
    // Nothing more written: the wait gives up.
    EXPECT_FALSE(platform::WaitUntilReadable(output.readEnd.native(), 50ms));
    sleeper.Terminate(1460);
    ASSERT_TRUE(sleeper.WaitFor(5s));
    EXPECT_EQ(sleeper.ExitCode(), 1460u);

    auto released = platform::OwnedChild::Launch(Argv({"out", "ready", "sleep", "60000"}),
                                                 {.output = &output.writeEnd});
    const auto releasedPid = static_cast<std::uint32_t>(released.pid());
    ASSERT_TRUE(running());
    released.Release();
    EXPECT_FALSE(released.IsValid());
    EXPECT_FALSE(platform::IsProcessAlive(releasedPid));
    // Every writer is gone now: the read end has reached its end.
    output.writeEnd.Close();
    EXPECT_TRUE(platform::WaitUntilReadable(output.readEnd.native(), 5s));
    EXPECT_TRUE(output.readEnd.PeekRead().ended);
}

TEST(StandInChildTest, HelperProgramsAnswerThroughTheirPipes) {
    auto helper = LaunchHelperProgram(Line({"lines"}));
    ASSERT_TRUE(helper->Write("read\n"));
    ASSERT_TRUE(helper->Write("1 seek 5000\n"));
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (answer.size() < 22 && std::chrono::steady_clock::now() < deadline) {
        auto read = helper->Read(4096);
        if (read.status == HelperChannel::ReadStatus::Nothing) {
            helper->WaitForOutput(10ms);
            continue;
        }
        ASSERT_EQ(read.status, HelperChannel::ReadStatus::Data);
        answer += read.bytes;
    }
    EXPECT_EQ(answer, "got read\ngot 1 seek 5000\n");
    EXPECT_TRUE(helper->IsRunning());

    EXPECT_THROW(LaunchHelperProgram(QuoteArgument(StandIn() + ".missing") + " lines"),
                 std::runtime_error);
}

}  // namespace
}  // namespace oru::android

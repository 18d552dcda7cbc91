#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/Process.h"
#include "tests/support/TestEnvironment.h"

namespace oru::platform {
namespace {

using std::chrono::milliseconds;

constexpr auto kGenerous = milliseconds(10000);

TEST(ProcessTest, CapturesStandardOutputAndExitCode) {
    const auto run =
        RunAndCapture({"/bin/sh", "-c", "printf 'one\\ntwo'; echo noise >&2; exit 3"}, kGenerous);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->output, "one\ntwo");
    EXPECT_EQ(run->exitCode, 3);
}

TEST(ProcessTest, ArgumentsReachTheProgramUnchanged) {
    const auto run = RunAndCapture(
        {"sh", "-c", "printf '[%s]' \"$@\"", "sh", "a b", "\"q\"", "'s'", "$HOME", "*", ""},
        kGenerous);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->output, "[a b][\"q\"]['s'][$HOME][*][]");
    EXPECT_EQ(run->exitCode, 0);
}

// Gives this process a standard input that stays open, as a terminal would, so a child that
// inherited it would wait for input.
class OpenStandardInput {
  public:
    OpenStandardInput() {
        int fds[2] = {-1, -1};
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2 failed");
        }
        saved_ = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
        ::dup2(fds[0], STDIN_FILENO);
        ::close(fds[0]);
        writer_ = fds[1];
        (void)::write(writer_, "typed\n", 6);
    }
    ~OpenStandardInput() {
        if (saved_ >= 0) {
            ::dup2(saved_, STDIN_FILENO);
            ::close(saved_);
        } else {
            ::close(STDIN_FILENO);
        }
        ::close(writer_);
    }
    OpenStandardInput(const OpenStandardInput&) = delete;
    OpenStandardInput& operator=(const OpenStandardInput&) = delete;

  private:
    int saved_ = -1;
    int writer_ = -1;
};

TEST(ProcessTest, StandardInputIsEmpty) {
    OpenStandardInput input;
    const auto run = RunAndCapture({"cat"}, kGenerous);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->output, "");
    EXPECT_EQ(run->exitCode, 0);
}

TEST(ProcessTest, ChildKilledBySignalHasNoExitCode) {
    const auto run = RunAndCapture({"/bin/sh", "-c", "printf x; kill -9 $$"}, kGenerous);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->output, "x");
    EXPECT_EQ(run->exitCode, -1);
}

TEST(ProcessTest, OutputIsCappedWhileTheChildRunsToItsEnd) {
    for (std::size_t size :
         {kCaptureLimit - 1, kCaptureLimit, kCaptureLimit + 1, 4 * kCaptureLimit}) {
        SCOPED_TRACE(size);
        const auto run =
            RunAndCapture({"/bin/sh", "-c",
                           "head -c " + std::to_string(size) + " /dev/zero | tr '\\0' x; exit 7"},
                          kGenerous);
        ASSERT_TRUE(run);
        EXPECT_EQ(run->output, std::string(std::min(size, kCaptureLimit), 'x'));
        EXPECT_EQ(run->exitCode, 7);
    }
}

TEST(ProcessTest, ChildPastTheTimeoutIsKilled) {
    // With and without its standard output still open.
    const char* scripts[] = {
        "echo $$ > \"$0\"; exec sleep 30",
        "echo $$ > \"$0\"; exec >&-; exec sleep 30",
    };
    for (const char* script : scripts) {
        SCOPED_TRACE(script);
        test::TempDir dir;
        const auto pidFile = dir.path() / "pid";
        const auto childPid = [&] {
            const auto text = test::ReadFileText(pidFile);
            return static_cast<pid_t>(text && !text->empty() ? std::stol(*text) : 0);
        };

        auto result = std::async(std::launch::async, [&] {
            return RunAndCapture({"/bin/sh", "-c", script, pidFile.string()}, milliseconds(200));
        });
        if (result.wait_for(kGenerous) != std::future_status::ready) {
            ADD_FAILURE() << "the child outlived its timeout";
            if (childPid() > 0) {
                ::kill(childPid(), SIGKILL);
            }
        }
        EXPECT_FALSE(result.get());

        ASSERT_GT(childPid(), 0);
        errno = 0;
        EXPECT_EQ(::kill(childPid(), 0), -1);
        EXPECT_EQ(errno, ESRCH);
    }
}

TEST(ProcessTest, ProgramThatCannotStartGivesNothing) {
    const std::vector<std::string> cases[] = {
        {},
        {"oru-no-such-program"},
        {"/nonexistent/oru-stream-host"},
    };
    for (const auto& argv : cases) {
        SCOPED_TRACE(argv.empty() ? "" : argv[0]);
        EXPECT_FALSE(RunAndCapture(argv, kGenerous));
    }
}

}  // namespace
}  // namespace oru::platform

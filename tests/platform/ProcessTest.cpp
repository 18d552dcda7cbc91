/*
 * Tests the process helpers RunAndCapture and RunWithLimits by running small /bin/sh scripts and
 * checking the captured standard output, the exit code and what happens at the time limit.
 * RunAndCapture gives a result that is empty when the program fails to start or overruns its
 * timeout, and otherwise carries output and exitCode. RunWithLimits gives a BoundedRun whose
 * started, terminated, exitCode and output fields are checked directly. Several tests have the
 * child write its own pid, or a helper's pid, into a file in a TempDir. The test can then use kill
 * or /proc afterwards to check that the process is gone.
 */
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
#include <thread>
#include <vector>

#include "platform/Process.h"
#include "tests/support/TestEnvironment.h"

namespace oru::platform {
namespace {

using std::chrono::milliseconds;

// Upper bound for runs that should end by themselves; it is long enough that a slow machine does
// not turn a passing run into a timeout.
constexpr auto kGenerous = milliseconds(10000);

TEST(ProcessTest, CapturesStandardOutputAndExitCode) {
    // The script writes "noise" to standard error, but only standard output is expected, so
    // standard error must stay out of the capture. printf adds no newline, which checks that
    // nothing is added or trimmed.
    const auto run =
        RunAndCapture({"/bin/sh", "-c", "printf 'one\\ntwo'; echo noise >&2; exit 3"}, kGenerous);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->output, "one\ntwo");
    EXPECT_EQ(run->exitCode, 3);
}

TEST(ProcessTest, ArgumentsReachTheProgramUnchanged) {
    // The "sh" after the script becomes $0, and printf brackets each later argument. Quotes,
    // $HOME, * and the empty string all arriving as-is shows that nothing reinterprets the argv.
    // The bare name "sh" must be found without a path.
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
    // Replaces descriptor 0 with the read end of a fresh pipe and keeps a close-on-exec duplicate
    // of the old descriptor 0 in saved_. dup2 does not carry close-on-exec onto descriptor 0, so a
    // child would inherit it. A reader would get "typed\n" and then block, because the write end
    // stays open. fcntl gives -1 when descriptor 0 was already closed.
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
    // Puts the saved descriptor back over descriptor 0, or closes descriptor 0 when there was
    // nothing to save, and then closes the write end.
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
    // Close-on-exec duplicate of the original descriptor 0, or -1 when it was closed at
    // construction.
    int saved_ = -1;
    // Write end of the pipe, held open so that a reader never sees end of file while the object
    // lives.
    int writer_ = -1;
};

TEST(ProcessTest, StandardInputIsEmpty) {
    OpenStandardInput input;
    // If cat inherited the pipe, it would print "typed" and then hang until kGenerous ran out.
    // Empty output with exit 0 therefore requires the child to get a standard input that ends at
    // once.
    const auto run = RunAndCapture({"cat"}, kGenerous);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->output, "");
    EXPECT_EQ(run->exitCode, 0);
}

TEST(ProcessTest, ChildKilledBySignalHasNoExitCode) {
    // kill -9 $$ makes the shell kill itself, so the child dies by SIGKILL. Output written before
    // the signal is still kept, and -1 stands for no exit code.
    const auto run = RunAndCapture({"/bin/sh", "-c", "printf x; kill -9 $$"}, kGenerous);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->output, "x");
    EXPECT_EQ(run->exitCode, -1);
}

TEST(ProcessTest, OutputIsCappedWhileTheChildRunsToItsEnd) {
    // The sizes sit one byte either side of kCaptureLimit and well past it. For 4 * kCaptureLimit
    // the excess must still be read and discarded. Otherwise the writer would block on a full pipe
    // and never reach exit 7.
    for (std::size_t size :
         {kCaptureLimit - 1, kCaptureLimit, kCaptureLimit + 1, 4 * kCaptureLimit}) {
        SCOPED_TRACE(size);
        const auto run =
            RunAndCapture({"/bin/sh", "-c",
                           "head -c " + std::to_string(size) + " /dev/zero | tr '\\0' x; exit 7"},
                          kGenerous);
        ASSERT_TRUE(run);
        // For example, a run of kCaptureLimit - 1 bytes is kept whole, while a run of
        // kCaptureLimit + 1 bytes keeps only kCaptureLimit of them.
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
        // Parses the pid the script wrote into the file, giving 0 when the file is missing or
        // empty.
        const auto childPid = [&] {
            const auto text = test::ReadFileText(pidFile);
            return static_cast<pid_t>(text && !text->empty() ? std::stol(*text) : 0);
        };

        // Runs on another thread with a 200 ms timeout. If the run hangs, the test thread can stop
        // waiting after kGenerous and kill the child itself, rather than block forever in get.
        auto result = std::async(std::launch::async, [&] {
            return RunAndCapture({"/bin/sh", "-c", script, pidFile.string()}, milliseconds(200));
        });
        if (result.wait_for(kGenerous) != std::future_status::ready) {
            ADD_FAILURE() << "the child outlived its timeout";
            if (childPid() > 0) {
                ::kill(childPid(), SIGKILL);
            }
        }
        // A run that reaches its timeout is expected to give an empty result.
        EXPECT_FALSE(result.get());

        ASSERT_GT(childPid(), 0);
        // errno is cleared so that ESRCH is known to come from this kill. Signal 0 only probes,
        // and a zombie still answers it, so ESRCH shows that the child was killed and also reaped.
        errno = 0;
        EXPECT_EQ(::kill(childPid(), 0), -1);
        EXPECT_EQ(errno, ESRCH);
    }
}

TEST(ProcessTest, ProgramThatCannotStartGivesNothing) {
    // An empty argv, a name that cannot be found, and an absolute path that does not exist must
    // all give an empty result.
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

// A readSize of 3 against an outputLimit of 10 puts the limit inside a read: three reads bring 9
// bytes, and a fourth could bring the total to 12.
constexpr RunLimits kBounded{.timeout = milliseconds(200),
                             .outputLimit = 10,
                             .readSize = 3,
                             .pollInterval = milliseconds(5)};
// The same limits with time enough for any child that ends by itself.
constexpr RunLimits kUnhurried{.timeout = kGenerous,
                               .outputLimit = kBounded.outputLimit,
                               .readSize = kBounded.readSize,
                               .pollInterval = kBounded.pollInterval};

// Runs the script through /bin/sh -c with argument as $0, which the scripts use as the pid file
// path. kBounded is the default, so a hanging child is stopped after 200 ms.
BoundedRun RunScript(const std::string& script, const std::string& argument = {},
                     const RunLimits& limits = kBounded) {
    return RunWithLimits("/bin/sh", {"-c", script, argument}, limits);
}

// Whether a process has ended: gone, or a zombie nobody has collected yet.
bool HasEnded(pid_t pid) {
    // In /proc/<pid>/stat the state letter follows the parenthesised command name, so ") Z" marks
    // a zombie. When the file cannot be read, the pid is gone.
    const auto stat = test::ReadFileText("/proc/" + std::to_string(pid) + "/stat");
    return !stat || stat->find(") Z") != std::string::npos;
}

// Polls every 10 ms for up to kGenerous, because a process whose group was signalled may take a
// moment to end.
bool EndsSoon(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + kGenerous;
    while (!HasEnded(pid) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    return HasEnded(pid);
}

// Same parse as childPid above: 0 when the file is absent or empty, and otherwise the number in
// it.
pid_t PidFrom(const std::filesystem::path& file) {
    const auto text = test::ReadFileText(file);
    return static_cast<pid_t>(text && !text->empty() ? std::stol(*text) : 0);
}

TEST(ProcessTest, BoundedRunKeepsOutputUpToTheLimit) {
    struct Case {
        const char* script;
        bool terminated;
        int exitCode;
        const char* output;
    };
    // Ten bytes fill the limit exactly and the run ends normally. One more byte ("A") marks the
    // run terminated with no exit code, even though the script would exit 4. The third case shows
    // the same for a child that would sleep, and the last shows that death by signal does not
    // count as terminated.
    const Case cases[] = {
        {"printf 0123456789; exit 4", false, 4, "0123456789"},
        {"printf 0123456789A; exit 4", true, -1, "0123456789"},
        {"printf 0123456789A; exec sleep 30", true, -1, "0123456789"},
        {"printf x; kill -9 $$", false, -1, "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        // kUnhurried keeps the timeout out of the way, so any termination seen here comes from the
        // output limit.
        const BoundedRun run = RunScript(c.script, {}, kUnhurried);
        EXPECT_TRUE(run.started);
        EXPECT_EQ(run.terminated, c.terminated);
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_EQ(run.output, c.output);
    }
}

TEST(ProcessTest, BoundedRunPastTheTimeoutEndsTheWholeGroup) {
    // A helper started by the child goes with it, whether or not the child's output is open.
    const char* scripts[] = {
        "sleep 30 & echo $! > \"$0\"; printf started; exec sleep 30",
        "sleep 30 & echo $! > \"$0\"; printf started; exec >&-; exec sleep 30",
    };
    // $! is the pid of the background sleep, written to $0 so the test can check on the helper
    // after the run.
    for (const char* script : scripts) {
        SCOPED_TRACE(script);
        test::TempDir dir;
        const auto pidFile = dir.path() / "pid";
        // Uses the default kBounded, so the 200 ms timeout ends the run while exec sleep 30 is
        // still waiting.
        const BoundedRun run = RunScript(script, pidFile.string());
        EXPECT_TRUE(run.terminated);
        EXPECT_EQ(run.exitCode, -1);
        EXPECT_EQ(run.output, "started");
        ASSERT_GT(PidFrom(pidFile), 0);
        // The background sleep stays in the shell's process group, so ending the group is expected
        // to end it too. HasEnded also accepts a zombie not yet collected by its parent.
        EXPECT_TRUE(EndsSoon(PidFrom(pidFile)));
    }
}

TEST(ProcessTest, BoundedRunEndsWithTheChildEvenWhenItsHelperHoldsTheOutput) {
    test::TempDir dir;
    const auto pidFile = dir.path() / "pid";
    // The background sleep inherits standard output and keeps the pipe open after the shell exits.
    // The run must therefore end on the child's exit, not on end of file, and report exit code 2
    // without being terminated.
    const BoundedRun run =
        RunScript("sleep 30 & echo $! > \"$0\"; printf done; exit 2", pidFile.string(), kUnhurried);
    EXPECT_FALSE(run.terminated);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.output, "done");
    ASSERT_GT(PidFrom(pidFile), 0);
    ::kill(PidFrom(pidFile), SIGKILL);
}

TEST(ProcessTest, BoundedRunOfAProgramThatCannotStart) {
    test::TempDir dir;
    // Neither a missing file nor a directory can be executed, so started stays false and nothing
    // is captured.
    for (const auto& program : {dir.path() / "missing", dir.path()}) {
        SCOPED_TRACE(program);
        const BoundedRun run = RunWithLimits(program, {}, kBounded);
        EXPECT_FALSE(run.started);
        EXPECT_EQ(run.output, "");
    }
}

}  // namespace
}  // namespace oru::platform

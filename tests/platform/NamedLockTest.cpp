/*
 * Checks NamedLock, a lock known by name across the processes of one user. The tests treat it as
 * an exclusive flock on the file named after the lock plus ".lock" in RuntimeFolder(). So a plain
 * flock taken elsewhere and Acquire exclude each other, and the kernel frees the lock when its
 * holder dies. Acquire returns an empty result once its wait runs out, and IsHeld answers without
 * keeping the lock. A Local prefix with a backslash names the same lock as the bare name. A holder
 * lets go on destruction or when it is assigned over.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "platform/Folders.h"
#include "platform/NamedLock.h"
#include "platform/posix/UniqueFd.h"
#include "tests/support/TestEnvironment.h"

namespace oru::platform {
namespace {

using std::chrono::milliseconds;

constexpr std::string_view kName = "ORU.Stream.TLS.Identity";
// Long waits are for acquisitions expected to succeed and short ones for those expected to fail,
// so a failing run does not stall for seconds.
constexpr auto kWaitLong = milliseconds(5000);
constexpr auto kWaitShort = milliseconds(50);

class NamedLockTest : public ::testing::Test {
  protected:
    test::UserFolders folders_;
};

TEST_F(NamedLockTest, HeldUntilReleased) {
    EXPECT_FALSE(NamedLock::IsHeld(kName));
    {
        auto lock = NamedLock::Acquire(kName, kWaitLong);
        ASSERT_TRUE(lock);
        EXPECT_TRUE(NamedLock::IsHeld(kName));
        // A second holder in the same process is kept out too.
        EXPECT_FALSE(NamedLock::Acquire(kName, kWaitShort));
        // A zero wait must fail at once as well.
        EXPECT_FALSE(NamedLock::Acquire(kName, milliseconds(0)));
        // A different name is a different lock.
        EXPECT_FALSE(NamedLock::IsHeld("ORU.Stream.Other"));
    }
    EXPECT_FALSE(NamedLock::IsHeld(kName));
    EXPECT_TRUE(NamedLock::Acquire(kName, milliseconds(0)));
}

TEST_F(NamedLockTest, AcquireWaitsForTheHolderToLetGo) {
    auto held = NamedLock::Acquire(kName, kWaitLong);
    ASSERT_TRUE(held);
    // Lets go after 100 ms, well inside the 5 s wait, so Acquire must keep trying instead of
    // giving up at the first refusal.
    std::thread releaser([&] {
        std::this_thread::sleep_for(milliseconds(100));
        held.reset();
    });
    auto next = NamedLock::Acquire(kName, kWaitLong);
    // Joined before the check, so the releaser has finished by then.
    releaser.join();
    EXPECT_TRUE(next);
}

TEST_F(NamedLockTest, SessionPrefixNamesTheSameLock) {
    // The Local prefix followed by the name reaches the same lock as the name alone.
    auto lock = NamedLock::Acquire("Local\\ORU.Stream.TLS.Identity", kWaitLong);
    ASSERT_TRUE(lock);
    EXPECT_TRUE(NamedLock::IsHeld(kName));
    EXPECT_FALSE(NamedLock::Acquire(kName, kWaitShort));
}

TEST_F(NamedLockTest, LockFileInTheRuntimeFolderIsTheLock) {
    // Other programs of the user take the same lock through the file itself.
    const auto file = RuntimeFolder() / "ORU.Stream.TLS.Identity.lock";
    // O_CREAT with 0600 lets this work whether or not the lock file exists yet.
    UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    // LOCK_NB makes this fail rather than wait if the file were already locked.
    ASSERT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);

    EXPECT_TRUE(NamedLock::IsHeld("Local\\ORU.Stream.TLS.Identity"));
    EXPECT_FALSE(NamedLock::Acquire(kName, kWaitShort));

    // Closing the descriptor drops its flock.
    fd.reset();
    EXPECT_TRUE(NamedLock::Acquire(kName, milliseconds(0)));
}

TEST_F(NamedLockTest, MovingHandsTheLockOver) {
    auto first = NamedLock::Acquire("First", kWaitLong);
    auto second = NamedLock::Acquire("Second", kWaitLong);
    ASSERT_TRUE(first && second);

    // Assigning over a holder releases what it held.
    *first = std::move(*second);
    EXPECT_FALSE(NamedLock::IsHeld("First"));
    // Destroying the moved-from holder must not free Second.
    second.reset();
    EXPECT_TRUE(NamedLock::IsHeld("Second"));

    {
        // Move-construction hands Second over, and the end of the scope releases it.
        NamedLock moved(std::move(*first));
        first.reset();
        EXPECT_TRUE(NamedLock::IsHeld("Second"));
    }
    EXPECT_FALSE(NamedLock::IsHeld("Second"));
}

TEST_F(NamedLockTest, LockOfADeadProcessIsFreeAgain) {
    enum class Death { Exit, Kill };
    for (Death death : {Death::Exit, Death::Kill}) {
        SCOPED_TRACE(death == Death::Exit ? "exit" : "kill");
        // ready carries the child's one-byte report. finish keeps the child waiting until the
        // parent closes its end.
        int ready[2] = {-1, -1};
        int finish[2] = {-1, -1};
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(finish), 0);
        UniqueFd readyRead(ready[0]), readyWrite(ready[1]);
        UniqueFd finishRead(finish[0]), finishWrite(finish[1]);

        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Takes the lock and ends without releasing it once told to.
            finishWrite.reset();
            readyRead.reset();
            char state = '0';
            // Any exception in the child is swallowed, so the child reports '0' and exits instead
            // of unwinding through the forked copy of the test runner.
            try {
                if (auto lock = NamedLock::Acquire(kName, kWaitLong)) {
                    state = '1';
                    (void)::write(readyWrite.get(), &state, 1);
                    // The read blocks until finish is closed or the process is killed. _exit then
                    // skips the lock's destructor, so only the end of the process can free the
                    // lock.
                    char go = 0;
                    (void)::read(finishRead.get(), &go, 1);
                    ::_exit(0);
                }
            } catch (...) {
            }
            (void)::write(readyWrite.get(), &state, 1);
            ::_exit(1);
        }
        // The parent keeps only ready's read end and finish's write end. With the others closed, a
        // child that dies early gives end of file instead of a hang.
        readyWrite.reset();
        finishRead.reset();

        char state = 0;
        // Exactly one byte, and that byte '1', means the child holds the lock.
        ASSERT_EQ(::read(readyRead.get(), &state, 1), 1);
        ASSERT_EQ(state, '1');
        EXPECT_TRUE(NamedLock::IsHeld(kName));
        EXPECT_FALSE(NamedLock::Acquire(kName, kWaitShort));

        // Closing finish wakes the child, which then exits normally. The other pass kills it while
        // it is still blocked.
        if (death == Death::Exit) {
            finishWrite.reset();
        } else {
            ::kill(child, SIGKILL);
        }
        int status = 0;
        // Reaping the child makes sure it is gone before the lock is probed.
        ASSERT_EQ(::waitpid(child, &status, 0), child);

        EXPECT_FALSE(NamedLock::IsHeld(kName));
        EXPECT_TRUE(NamedLock::Acquire(kName, milliseconds(0)));
    }
}

TEST_F(NamedLockTest, NameMustBeAPlainFileName) {
    // Empty and dot names, either separator, an absolute path, a bare or dotted Local prefix, a
    // nested prefix and an embedded NUL (kept by the explicit length 3) must all be refused.
    const std::string_view names[] = {
        "",   ".",       "..",        "a/b",         "a\\b",
        "/x", "Local\\", "Local\\..", "Local\\a\\b", std::string_view("a\0b", 3),
    };
    for (std::string_view name : names) {
        SCOPED_TRACE(name);
        EXPECT_THROW(NamedLock::Acquire(name, milliseconds(0)), std::invalid_argument);
        EXPECT_THROW(NamedLock::IsHeld(name), std::invalid_argument);
    }
}

TEST_F(NamedLockTest, UnsafeRuntimeFolderIsRefused) {
    const auto folder = folders_.runtime() / "oru-stream-host";
    std::filesystem::create_directory(folder);
    // A 0777 runtime folder must make both calls throw.
    std::filesystem::permissions(folder, std::filesystem::perms::all);

    EXPECT_THROW(NamedLock::Acquire(kName, milliseconds(0)), std::runtime_error);
    EXPECT_THROW(NamedLock::IsHeld(kName), std::runtime_error);
}

}  // namespace
}  // namespace oru::platform

/*
 * Tests NamedLock on Windows. The lock is exclusive even to the thread that holds it, and other
 * threads wait on it with timeouts. Names that are not a single plain segment are refused with
 * std::invalid_argument. The lock frees itself when a holder process dies without releasing it.
 * The last test starts named_lock_holder.exe and coordinates with it through two manual-reset
 * named events: the child sets one once it holds the lock, and the test sets the other to make the
 * child die.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/Folders.h"
#include "platform/NamedLock.h"
#include "platform/win32/Wide.h"

namespace oru::platform {
namespace {

using std::chrono::milliseconds;
using win32::UniqueHandle;

// kWaitLong is for acquisitions expected to succeed; kWaitShort keeps the expected timeouts brief.
constexpr auto kWaitLong = milliseconds(10000);
constexpr auto kWaitShort = milliseconds(50);

TEST(NamedLockWindows, OneHolderAtATimeEvenOnOneThread) {
    // A Windows mutex admits its owner again; the lock must not.
    constexpr std::string_view kName = "Local\\ORU.Test.SameThread";
    EXPECT_FALSE(NamedLock::IsHeld(kName));
    {
        auto first = NamedLock::Acquire(kName, kWaitLong);
        ASSERT_TRUE(first);
        EXPECT_TRUE(NamedLock::IsHeld(kName));
        // With or without the "Local\\" prefix the name means the same lock.
        EXPECT_TRUE(NamedLock::IsHeld("ORU.Test.SameThread")) << "the prefix names one lock";
        EXPECT_FALSE(NamedLock::Acquire(kName, kWaitShort));
        // A zero timeout makes a single attempt with no waiting.
        EXPECT_FALSE(NamedLock::Acquire("ORU.Test.SameThread", milliseconds(0)));
        EXPECT_FALSE(NamedLock::IsHeld("Local\\ORU.Test.Other"));

        // Moving leaves the optional's lock moved-from, and resetting it destroys that empty
        // object. The real hold stays with `moved` until the block ends.
        auto moved = std::move(*first);
        first.reset();
        EXPECT_TRUE(NamedLock::IsHeld(kName)) << "a moved-from lock releases nothing";
    }
    EXPECT_FALSE(NamedLock::IsHeld(kName));
    EXPECT_TRUE(NamedLock::Acquire(kName, milliseconds(0)));
}

TEST(NamedLockWindows, AnotherThreadWaitsForTheHolder) {
    constexpr std::string_view kName = "Local\\ORU.Test.Threads";
    auto held = NamedLock::Acquire(kName, kWaitLong);
    ASSERT_TRUE(held);
    std::optional<NamedLock> taken;
    bool timedOut = false;
    // The waiter first fails a 50 ms try while this thread holds the lock, then blocks in the 10 s
    // wait until the release below.
    std::thread waiter([&] {
        timedOut = !NamedLock::Acquire(kName, kWaitShort);
        taken = NamedLock::Acquire(kName, kWaitLong);
        // Released on the thread that took it, as a Windows mutex requires.
        taken.reset();
    });
    // The 200 ms pause gives the waiter's short try time to fail before the lock is released;
    // without it timedOut could come out false.
    std::this_thread::sleep_for(milliseconds(200));
    held.reset();
    waiter.join();
    EXPECT_TRUE(timedOut);
    EXPECT_FALSE(NamedLock::IsHeld(kName));
}

TEST(NamedLockWindows, NamesThatAreNotPlainAreRefused) {
    // Refused: empty, a bare prefix, dot names, a backslash after the prefix, a forward slash, and
    // a Global name with a further backslash. Both Acquire and IsHeld check names the same way.
    for (std::string_view name : {"", "Local\\", ".", "..", "Local\\a\\b", "a/b", "Global\\x\\y"}) {
        EXPECT_THROW(NamedLock::Acquire(name, kWaitShort), std::invalid_argument) << name;
        EXPECT_THROW(NamedLock::IsHeld(name), std::invalid_argument) << name;
    }
}

TEST(NamedLockWindows, ReleasedWhenTheHolderDies) {
    const std::wstring lockName = L"Local\\ORU.Test.Abandoned";
    const std::wstring takenName = L"Local\\ORU.Test.Abandoned.Taken";
    const std::wstring dieName = L"Local\\ORU.Test.Abandoned.Die";
    // Manual-reset (TRUE) and initially unset (FALSE), so a signal stays visible to any later
    // wait.
    UniqueHandle taken(::CreateEventW(nullptr, TRUE, FALSE, takenName.c_str()));
    UniqueHandle die(::CreateEventW(nullptr, TRUE, FALSE, dieName.c_str()));
    ASSERT_TRUE(taken && die);

    const auto holder = ExecutableDirectory() / "named_lock_holder.exe";
    // Only the program path is quoted; the three names contain no spaces.
    std::wstring command =
        L"\"" + holder.wstring() + L"\" " + lockName + L" " + takenName + L" " + dieName;
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(::CreateProcessW(holder.c_str(), command.data(), nullptr, nullptr, FALSE, 0,
                                 nullptr, nullptr, &startup, &process))
        << "error " << ::GetLastError();
    UniqueHandle child(process.hProcess);
    UniqueHandle childThread(process.hThread);

    const HANDLE waits[] = {taken.get(), child.get()};
    // Waiting on the child as well keeps the test from hanging for 30 s if the holder exits early.
    // WAIT_OBJECT_0 means the event came first, that is, the lock was taken.
    ASSERT_EQ(::WaitForMultipleObjects(2, waits, FALSE, 30000), WAIT_OBJECT_0)
        << "the holder took the lock";
    EXPECT_TRUE(NamedLock::IsHeld("Local\\ORU.Test.Abandoned"));
    EXPECT_FALSE(NamedLock::Acquire("Local\\ORU.Test.Abandoned", kWaitShort));

    ::SetEvent(die.get());
    ASSERT_EQ(::WaitForSingleObject(child.get(), 30000), WAIT_OBJECT_0);
    DWORD exitCode = 0;
    ASSERT_TRUE(::GetExitCodeProcess(child.get(), &exitCode));
    // 7 is the code the holder passes to TerminateProcess after the die event, so the lock was
    // never released through its destructor.
    EXPECT_EQ(exitCode, 7U) << "the holder died holding the lock";

    // The first taker after the death finds the mutex abandoned and takes it all the same.
    auto next = NamedLock::Acquire("Local\\ORU.Test.Abandoned", kWaitShort);
    EXPECT_TRUE(next);
    next.reset();
    EXPECT_FALSE(NamedLock::IsHeld("Local\\ORU.Test.Abandoned"));
}

}  // namespace
}  // namespace oru::platform

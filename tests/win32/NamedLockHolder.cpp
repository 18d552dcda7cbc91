// Takes a named lock, tells the test so, and dies holding it when the test says.
//   named_lock_holder <lock name> <taken event> <die event>
#include <windows.h>

#include <string>

#include "platform/NamedLock.h"
#include "platform/win32/Wide.h"

int wmain(int argc, wchar_t** argv) {
    if (argc != 4) {
        return 2;
    }
    auto name = oru::platform::win32::Narrow(argv[1]);
    if (!name) {
        return 2;
    }
    auto lock = oru::platform::NamedLock::Acquire(*name, std::chrono::seconds(30));
    if (!lock) {
        return 3;
    }
    HANDLE taken = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[2]);
    HANDLE die = ::OpenEventW(SYNCHRONIZE, FALSE, argv[3]);
    if (taken == nullptr || die == nullptr) {
        return 4;
    }
    ::SetEvent(taken);
    ::WaitForSingleObject(die, 60000);
    // Ends the process at once: no destructor runs, so the lock is never released.
    ::TerminateProcess(::GetCurrentProcess(), 7);
    return 5;
}

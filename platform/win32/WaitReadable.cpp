#include "platform/WaitReadable.h"

#include <windows.h>

#include <algorithm>

// An anonymous pipe cannot be waited on: it is asked what it holds, with short naps between.
namespace oru::platform {

bool WaitUntilReadable(NativePipe pipe, std::chrono::milliseconds timeout) {
    constexpr std::chrono::milliseconds kNap{1};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        DWORD available = 0;
        if (!::PeekNamedPipe(reinterpret_cast<HANDLE>(pipe), nullptr, 0, nullptr, &available,
                             nullptr)) {
            return ::GetLastError() == ERROR_BROKEN_PIPE;
        }
        if (available > 0) {
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        ::Sleep(static_cast<DWORD>(std::min(left, kNap).count()));
    }
}

}  // namespace oru::platform

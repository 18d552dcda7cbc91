#include "platform/ThreadName.h"

#include <windows.h>

#include "platform/win32/Wide.h"

// Windows 10 1607 added these to kernel32; the mingw-w64 headers this build uses do not declare
// them yet, though its import library has them.
extern "C" {
WINBASEAPI HRESULT WINAPI SetThreadDescription(HANDLE thread, PCWSTR description);
WINBASEAPI HRESULT WINAPI GetThreadDescription(HANDLE thread, PWSTR* description);
}

namespace oru::platform {

void SetCurrentThreadName(std::string_view name) {
    const auto wide = win32::Widen(name);
    if (!wide) {
        return;
    }
    // A failure only loses a debugging aid.
    ::SetThreadDescription(::GetCurrentThread(), wide->c_str());
}

std::string CurrentThreadName() {
    PWSTR description = nullptr;
    if (FAILED(::GetThreadDescription(::GetCurrentThread(), &description))) {
        return {};
    }
    // The system allocates the text with LocalAlloc, even an empty one.
    auto name = win32::Narrow(description != nullptr ? description : L"");
    ::LocalFree(description);
    return name.value_or(std::string());
}

}  // namespace oru::platform

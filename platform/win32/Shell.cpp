/*
 * Looks up the scheme as a protocol in the shell's associations; it reports a handler only if the
 * lookup succeeds and names a non-empty executable for the open verb.
 */
#include "platform/Shell.h"

// clang-format off
#include <windows.h>
#include <shlwapi.h>
// clang-format on

#include "platform/win32/Wide.h"

namespace oru::platform {

bool HasUrlHandler(std::string_view scheme) {
    auto wide = win32::Widen(scheme);
    if (!wide || wide->empty()) {
        return false;
    }
    wchar_t executable[MAX_PATH] = {};
    DWORD length = MAX_PATH;
    const HRESULT result =
        ::AssocQueryStringW(ASSOCF_IS_PROTOCOL | ASSOCF_INIT_IGNOREUNKNOWN, ASSOCSTR_EXECUTABLE,
                            wide->c_str(), L"open", executable, &length);
    return SUCCEEDED(result) && executable[0] != L'\0';
}

}  // namespace oru::platform

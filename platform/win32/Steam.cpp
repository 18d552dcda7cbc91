#include "platform/Steam.h"

#include <windows.h>

#include <vector>

namespace oru::platform {
namespace {

// Steam writes its folder with forward slashes; the value is taken as it stands.
constexpr wchar_t kSteamKey[] = L"Software\\Valve\\Steam";
constexpr wchar_t kSteamPathValue[] = L"SteamPath";
constexpr DWORD kReadBufferBytes = 65536;

}  // namespace

std::filesystem::path SteamPath() {
    std::vector<wchar_t> buffer(kReadBufferBytes / sizeof(wchar_t));
    DWORD size = kReadBufferBytes;
    if (::RegGetValueW(HKEY_CURRENT_USER, kSteamKey, kSteamPathValue, RRF_RT_REG_SZ, nullptr,
                       buffer.data(), &size) != ERROR_SUCCESS) {
        return {};
    }
    // The size counts the terminating NUL that RegGetValueW guarantees.
    return std::filesystem::path(buffer.data());
}

}  // namespace oru::platform

#include "platform/Autostart.h"

#include <windows.h>

#include <string>

#include "platform/win32/Wide.h"

// Windows starts a program at sign-in from a value of the current user's Run key.
namespace oru::platform {
namespace {

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kEntryName[] = L"ORU Stream Host";
constexpr DWORD kShortestEntryBytes = 3;

}  // namespace

std::filesystem::path AutostartEntryPath() {
    // The entry is a registry value, not a file.
    return {};
}

bool IsAutostartEntryPresent() {
    // The stored size counts: RegGetValueW would add a missing terminator to it.
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
        return false;
    }
    DWORD type = 0;
    DWORD size = 0;
    const long result = ::RegQueryValueExW(key, kEntryName, nullptr, &type, nullptr, &size);
    ::RegCloseKey(key);
    return result == ERROR_SUCCESS && type == REG_SZ && size >= kShortestEntryBytes;
}

bool WriteAutostartEntry(const std::filesystem::path& executable) {
    const std::wstring command = L"\"" + executable.wstring() + L"\" --tray";
    HKEY key = nullptr;
    if (::RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                          KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
        return false;
    }
    const long result =
        ::RegSetValueExW(key, kEntryName, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                         static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(key);
    return result == ERROR_SUCCESS;
}

bool RemoveAutostartEntry() {
    HKEY key = nullptr;
    long result = ::RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, &key);
    if (result == ERROR_FILE_NOT_FOUND) {
        return true;
    }
    if (result != ERROR_SUCCESS) {
        return false;
    }
    result = ::RegDeleteValueW(key, kEntryName);
    ::RegCloseKey(key);
    return result == ERROR_SUCCESS || result == ERROR_FILE_NOT_FOUND;
}

}  // namespace oru::platform

/*
 * Each call opens or creates its key under HKEY_CURRENT_USER from a UTF-8 path turned into wide
 * text, acts on it, and lets Key close it when the call returns, so no key stays open between
 * calls. A path or value name that cannot be turned into wide text becomes kRegNotFound or
 * kRegInvalidData, depending on whether the call only reads or removes, or writes. Every other
 * result is the Windows status of the last call made.
 */
#include "platform/Registry.h"

#include <windows.h>

#include "platform/win32/Wide.h"

// The current user's own registry. Its result numbers are the ones the interface names, so
// they pass through unchanged. The hive file of the interface has no meaning here: Windows
// keeps HKEY_CURRENT_USER itself.
namespace oru::platform {
namespace {

// An open registry key, closed when it goes out of scope.
class Key {
  public:
    Key() = default;
    ~Key() {
        if (key_ != nullptr) {
            ::RegCloseKey(key_);
        }
    }
    // Copies are refused so that each handle is closed exactly once.
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    // The address the Win32 open and create calls fill in; it should be handed out only while the
    // Key is still empty, since a handle already held would not be closed first.
    HKEY* out() { return &key_; }
    HKEY get() const { return key_; }

  private:
    HKEY key_ = nullptr;
};

// Opens an existing key only; a path that cannot be turned into wide text is reported as
// kRegNotFound.
long Open(std::string_view path, REGSAM access, Key& key) {
    auto wide = win32::Widen(path);
    if (!wide) {
        return kRegNotFound;
    }
    return ::RegOpenKeyExW(HKEY_CURRENT_USER, wide->c_str(), 0, access, key.out());
}

// Opens the key or makes it, together with any missing keys above it, as a non-volatile key kept
// across restarts; a path that cannot be turned into wide text is kRegInvalidData.
long Create(std::string_view path, REGSAM access, Key& key) {
    auto wide = win32::Widen(path);
    if (!wide) {
        return kRegInvalidData;
    }
    return ::RegCreateKeyExW(HKEY_CURRENT_USER, wide->c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                             access, nullptr, key.out(), nullptr);
}

}  // namespace

// No state is needed: every call goes straight to the live registry.
struct Registry::Database {};

Registry::Registry(std::filesystem::path databaseFile, std::chrono::milliseconds busyTimeout)
    : file_(std::move(databaseFile)), busyTimeout_(busyTimeout) {}

Registry::~Registry() = default;

// The hive's name stands where a file path would be; it names nothing on disk.
std::filesystem::path Registry::DefaultDatabasePath() {
    return "HKEY_CURRENT_USER";
}

// Asks first for the value's type and size with no buffer, then reads into a buffer of that size.
long Registry::QueryValue(std::string_view key, std::string_view name, RegValue& out) {
    Key opened;
    if (long result = Open(key, KEY_QUERY_VALUE, opened); result != ERROR_SUCCESS) {
        return result;
    }
    auto wideName = win32::Widen(name);
    if (!wideName) {
        return kRegNotFound;
    }
    // Another writer may grow the value between the size and the read; ask again then.
    for (;;) {
        DWORD type = 0;
        DWORD size = 0;
        long result =
            ::RegQueryValueExW(opened.get(), wideName->c_str(), nullptr, &type, nullptr, &size);
        if (result != ERROR_SUCCESS) {
            return result;
        }
        // A value with no data gives a size of 0 and so an empty vector.
        std::vector<std::uint8_t> data(size);
        result =
            ::RegQueryValueExW(opened.get(), wideName->c_str(), nullptr, &type, data.data(), &size);
        if (result == ERROR_MORE_DATA) {
            continue;
        }
        if (result != ERROR_SUCCESS) {
            return result;
        }
        // Trimmed to the size the read reported, which may be less than the size asked for first.
        data.resize(size);
        out.type = type;
        out.data = std::move(data);
        return kRegSuccess;
    }
}

// The name is checked before the key is made, so a name that cannot be converted leaves no new key
// behind; Create makes a missing key, so setting a value never needs CreateKey first.
long Registry::SetValue(std::string_view key, std::string_view name, std::uint32_t type,
                        std::span<const std::uint8_t> data) {
    auto wideName = win32::Widen(name);
    if (!wideName) {
        return kRegInvalidData;
    }
    Key opened;
    if (long result = Create(key, KEY_SET_VALUE, opened); result != ERROR_SUCCESS) {
        return result;
    }
    return ::RegSetValueExW(opened.get(), wideName->c_str(), 0, type, data.data(),
                            static_cast<DWORD>(data.size()));
}

// KEY_READ is enough: the key is only made, or found, and then closed.
long Registry::CreateKey(std::string_view key) {
    Key opened;
    return Create(key, KEY_READ, opened);
}

long Registry::DeleteValue(std::string_view key, std::string_view name) {
    Key opened;
    if (long result = Open(key, KEY_SET_VALUE, opened); result != ERROR_SUCCESS) {
        return result;
    }
    auto wideName = win32::Widen(name);
    if (!wideName) {
        return kRegNotFound;
    }
    return ::RegDeleteValueW(opened.get(), wideName->c_str());
}

// Removes the key with all of its subkeys and values.
long Registry::DeleteKeyTree(std::string_view key) {
    auto wide = win32::Widen(key);
    if (!wide || wide->empty()) {
        // The root itself is never removed.
        return kRegAccessDenied;
    }
    return ::RegDeleteTreeW(HKEY_CURRENT_USER, wide->c_str());
}

// Any failure to open, access denied included, counts as the key not existing.
bool Registry::KeyExists(std::string_view key) {
    Key opened;
    return Open(key, KEY_READ, opened) == ERROR_SUCCESS;
}

// Any failure to open or inspect the key gives an empty list rather than an error.
std::vector<std::string> Registry::ValueNames(std::string_view key) {
    std::vector<std::string> names;
    Key opened;
    if (Open(key, KEY_QUERY_VALUE, opened) != ERROR_SUCCESS) {
        return names;
    }
    DWORD longest = 0;
    if (::RegQueryInfoKeyW(opened.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr, &longest, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
        return names;
    }
    // The longest name length does not count the terminating null, hence one more wide character.
    std::wstring buffer(longest + 1, L'\0');
    for (DWORD index = 0;; ++index) {
        // Reset on every pass, because RegEnumValueW overwrites it with the length of the name it
        // returned.
        DWORD length = static_cast<DWORD>(buffer.size());
        const long result = ::RegEnumValueW(opened.get(), index, buffer.data(), &length, nullptr,
                                            nullptr, nullptr, nullptr);
        // ERROR_NO_MORE_ITEMS ends the listing normally; any other error also stops it, keeping
        // the names gathered so far.
        if (result != ERROR_SUCCESS) {
            break;
        }
        // A name that cannot be turned back into UTF-8 is left out of the list.
        if (auto name = win32::Narrow(std::wstring_view(buffer.data(), length))) {
            names.push_back(std::move(*name));
        }
    }
    return names;
}

}  // namespace oru::platform

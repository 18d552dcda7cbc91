#include "platform/Folders.h"

#include <shlobj.h>
#include <windows.h>

#include <stdexcept>
#include <string>

namespace oru::platform {
namespace {

std::optional<std::filesystem::path> KnownFolder(REFKNOWNFOLDERID id) {
    PWSTR raw = nullptr;
    const HRESULT result = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &raw);
    std::optional<std::filesystem::path> folder;
    if (SUCCEEDED(result) && raw != nullptr && raw[0] != L'\0') {
        folder = std::filesystem::path(raw);
    }
    // The shell allocates the text even when the call fails.
    ::CoTaskMemFree(raw);
    return folder;
}

}  // namespace

std::optional<std::filesystem::path> HomeFolder() {
    return KnownFolder(FOLDERID_Profile);
}

std::optional<std::filesystem::path> LocalAppDataFolder() {
    return KnownFolder(FOLDERID_LocalAppData);
}

std::optional<std::filesystem::path> RoamingAppDataFolder() {
    return KnownFolder(FOLDERID_RoamingAppData);
}

std::optional<std::filesystem::path> ExecutablePath() {
    // Paths past MAX_PATH exist; grow until the name fits.
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            return std::nullopt;
        }
        if (length < buffer.size()) {
            buffer.resize(length);
            return std::filesystem::path(buffer);
        }
        if (buffer.size() >= 32768) {
            return std::nullopt;
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::filesystem::path ExecutableDirectory() {
    auto path = ExecutablePath();
    return path ? path->parent_path() : std::filesystem::path();
}

std::filesystem::path RuntimeFolder() {
    // Locks and events are kernel objects on Windows; this folder holds only what must be a
    // file. The per-user temporary folder is private to the user's profile.
    auto local = LocalAppDataFolder();
    if (!local) {
        throw std::runtime_error("No per-user folder for runtime files");
    }
    auto folder = *local / "ORU Stream Host" / "Runtime";
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        throw std::runtime_error("Cannot create " + folder.string());
    }
    return folder;
}

}  // namespace oru::platform

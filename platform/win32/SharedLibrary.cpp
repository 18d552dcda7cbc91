#include "platform/SharedLibrary.h"

#include <windows.h>

#include <string>
#include <utility>

#include "platform/Folders.h"
#include "platform/win32/Wide.h"

namespace oru::platform {
namespace {}  // namespace

std::optional<SharedLibrary> SharedLibrary::Open(const std::filesystem::path& path,
                                                 std::string* error) {
    // The library's own folder and the system's folders only: neither the current folder
    // nor PATH may supply the library or the DLLs it imports. No error box for a missing
    // import either; the caller reports the failure.
    DWORD previousMode = 0;
    const bool modeSet =
        ::SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previousMode);
    HMODULE module = ::LoadLibraryExW(
        path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    const DWORD code = ::GetLastError();
    if (modeSet) {
        ::SetThreadErrorMode(previousMode, nullptr);
    }
    if (module == nullptr) {
        if (error != nullptr) {
            // The path first, as the Linux loader words it.
            const std::u8string name = path.u8string();
            *error = std::string(name.begin(), name.end()) + ": " + win32::SystemErrorText(code);
        }
        return std::nullopt;
    }
    return SharedLibrary(module);
}

void* SharedLibrary::Symbol(const char* name) const {
    if (handle_ == nullptr) {
        return nullptr;
    }
    // Windows hands out every export as a FARPROC; callers cast it back to its real type.
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle_), name));
}

SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
    if (this != &other) {
        if (handle_ != nullptr) {
            ::FreeLibrary(static_cast<HMODULE>(handle_));
        }
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

SharedLibrary::~SharedLibrary() {
    if (handle_ != nullptr) {
        ::FreeLibrary(static_cast<HMODULE>(handle_));
    }
}

std::filesystem::path RunTimeLibraryPath(const std::filesystem::path& found) {
    // Windows has no system copy of such libraries: the Host ships them beside itself.
    return ExecutableDirectory() / found.filename();
}

}  // namespace oru::platform

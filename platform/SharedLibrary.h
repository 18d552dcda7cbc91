#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace oru::platform {

// A shared library loaded at run time. Its symbols stay private to this handle, so a
// library we load for one purpose never satisfies another library's undefined symbols.
class SharedLibrary {
  public:
    // Loads the library at `path` (which the caller has made absolute, so that no search
    // path is consulted). std::nullopt when it cannot be loaded; `error` then receives the
    // loader's reason when given.
    static std::optional<SharedLibrary> Open(const std::filesystem::path& path,
                                             std::string* error = nullptr);

    // The address of an exported symbol, or nullptr when the library has none of that name.
    void* Symbol(const char* name) const;

    SharedLibrary(SharedLibrary&& other) noexcept;
    SharedLibrary& operator=(SharedLibrary&& other) noexcept;
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;
    ~SharedLibrary();

  private:
    explicit SharedLibrary(void* handle) : handle_(handle) {}
    void* handle_ = nullptr;
};

// The absolute path the Host loads a third-party library from, given what the build found for
// it: here the system's copy, whose absolute path the build passes in and which is used as it
// is; on Windows the DLL of that file name which the Host ships beside its executable.
std::filesystem::path RunTimeLibraryPath(const std::filesystem::path& found);

}  // namespace oru::platform

/*
 * Owns one dlopen handle as a move-only object. Open loads a library or returns nothing, and on
 * failure can report dlerror's text. Symbol looks names up in the library. The destructor and move
 * assignment release the held handle with dlclose. A moved-from object holds null, so its Symbol
 * returns null and its destruction closes nothing.
 */
#include "platform/SharedLibrary.h"

#include <dlfcn.h>

#include <utility>

namespace oru::platform {

std::optional<SharedLibrary> SharedLibrary::Open(const std::filesystem::path& path,
                                                 std::string* error) {
    // RTLD_NOW: a library with unresolved dependencies fails here rather than at the first
    // call on some worker thread.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        if (error != nullptr) {
            const char* reason = ::dlerror();
            *error = reason != nullptr ? reason : "";
        }
        return std::nullopt;
    }
    return SharedLibrary(handle);
}

void* SharedLibrary::Symbol(const char* name) const {
    return handle_ != nullptr ? ::dlsym(handle_, name) : nullptr;
}

SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
    // The self-move guard keeps an object from closing the handle it is about to keep.
    if (this != &other) {
        if (handle_ != nullptr) {
            ::dlclose(handle_);
        }
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

SharedLibrary::~SharedLibrary() {
    if (handle_ != nullptr) {
        ::dlclose(handle_);
    }
}

// The path the library was found at is used unchanged.
std::filesystem::path RunTimeLibraryPath(const std::filesystem::path& found) {
    return found;
}

}  // namespace oru::platform

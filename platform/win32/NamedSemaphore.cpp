#include "platform/NamedSemaphore.h"

#include <windows.h>

#include <system_error>

#include "platform/win32/Wide.h"

// A named auto-reset event in the session's namespace: one process waits, another signals.
// Windows removes the name with the last handle, so nothing a dead process left needs removing.
namespace oru::platform {
namespace {

// "/ORU.Stream.Engine.Stop.1234" -> "Local\ORU.Stream.Engine.Stop.1234"
std::optional<std::wstring> EventName(std::string_view name) {
    if (name.starts_with('/')) {
        name.remove_prefix(1);
    }
    if (name.empty() || name.find('\\') != std::string_view::npos) {
        return std::nullopt;
    }
    auto wide = win32::Widen(name);
    if (!wide) {
        return std::nullopt;
    }
    return L"Local\\" + *wide;
}

}  // namespace

NamedSemaphore::NamedSemaphore(std::string name) : name_(std::move(name)) {
    auto wide = EventName(name_);
    if (!wide) {
        throw std::system_error(ERROR_INVALID_NAME, std::system_category(), name_);
    }
    semaphore_ = ::CreateEventW(nullptr, FALSE, FALSE, wide->c_str());
    if (semaphore_ == nullptr) {
        throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), name_);
    }
}

NamedSemaphore::~NamedSemaphore() {
    ::CloseHandle(semaphore_);
}

bool NamedSemaphore::WaitFor(std::chrono::milliseconds timeout) {
    const auto wait = static_cast<DWORD>(std::max<long long>(
        0, std::min<long long>(timeout.count(), static_cast<long long>(INFINITE) - 1)));
    return ::WaitForSingleObject(semaphore_, wait) == WAIT_OBJECT_0;
}

bool PostNamedSemaphore(std::string_view name) noexcept {
    try {
        auto wide = EventName(name);
        if (!wide) {
            return false;
        }
        win32::UniqueHandle event(::OpenEventW(EVENT_MODIFY_STATE, FALSE, wide->c_str()));
        return event && ::SetEvent(event.get());
    } catch (...) {
        return false;
    }
}

bool NamedSemaphoreExists(std::string_view name) noexcept {
    try {
        auto wide = EventName(name);
        if (!wide) {
            return false;
        }
        win32::UniqueHandle event(::OpenEventW(EVENT_MODIFY_STATE, FALSE, wide->c_str()));
        return static_cast<bool>(event);
    } catch (...) {
        return false;
    }
}

void RemoveNamedSemaphore(std::string_view /*name*/) noexcept {
    // The name goes with the last handle, also when its creator was killed.
}

}  // namespace oru::platform

#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace oru::platform {

// A lock shared by every process of the user, named like a session-local Windows mutex
// ("Local\ORU.Stream.TLS.Identity"). A lock left by a process that died is free again.
// Two holders in one process exclude each other as well.
class NamedLock {
  public:
    // Waits up to `timeout` for the lock. std::nullopt when it stays taken; throws
    // std::runtime_error when the runtime folder is unsafe and std::invalid_argument when
    // the name is not a plain name.
    static std::optional<NamedLock> Acquire(std::string_view name,
                                            std::chrono::milliseconds timeout);

    // Whether some process holds the lock right now (without taking it for long).
    static bool IsHeld(std::string_view name);

    NamedLock(NamedLock&& other) noexcept;
    NamedLock& operator=(NamedLock&& other) noexcept;
    NamedLock(const NamedLock&) = delete;
    NamedLock& operator=(const NamedLock&) = delete;
    ~NamedLock();

  private:
    // The lock file's descriptor on Linux, the mutex handle on Windows.
    explicit NamedLock(std::intptr_t fd) : fd_(fd) {}
    std::intptr_t fd_ = -1;
};

}  // namespace oru::platform

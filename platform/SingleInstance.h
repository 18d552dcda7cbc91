#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Socket.h"

namespace oru::platform {

// The requests a second start or the uninstaller sends to the running Host.
enum class InstanceRequest { Wake, Close };

inline constexpr std::string_view kInstanceLockName = "ORUStreamHostV02";

// The one real Host of the user holds this lock for its whole life and listens on a socket
// beside it for one-word requests ("wake", "close") from processes of the same user.
class InstanceLock {
  public:
    enum class Status { Acquired, AlreadyRunning, Failed };

    struct Claim {
        Status status = Status::Failed;
        std::unique_ptr<InstanceLock> lock;  // set when Acquired
        std::string failure;                 // set when Failed: the cause, in one line
    };

    static Claim TryClaim();

    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Waits up to `timeout` for the next valid request. Connections from other users and
    // unknown words are dropped.
    std::optional<InstanceRequest> WaitRequest(std::chrono::milliseconds timeout);
    // Waits for the next valid request for as long as it takes; std::nullopt once
    // Interrupt was called (before or during the wait).
    std::optional<InstanceRequest> WaitRequest();
    // Any thread: ends one wait, the current one or, when none runs, the next.
    void Interrupt();

  private:
    InstanceLock(int lockFd, int wakeFd, Socket listener);
    std::optional<InstanceRequest> Wait(std::optional<std::chrono::milliseconds> timeout);
    int lockFd_;
    int wakeFd_;
    Socket listener_;
};

// Sends a request to the running Host; false when none listens (not running, or running
// without its socket yet).
bool SendInstanceRequest(InstanceRequest request);

// Whether a Host of this user holds the instance lock.
bool IsInstanceRunning();

}  // namespace oru::platform

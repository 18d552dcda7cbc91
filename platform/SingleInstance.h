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

  private:
    InstanceLock(int lockFd, Socket listener);
    int lockFd_;
    Socket listener_;
};

// Sends a request to the running Host; false when none listens (not running, or running
// without its socket yet).
bool SendInstanceRequest(InstanceRequest request);

// Whether a Host of this user holds the instance lock.
bool IsInstanceRunning();

}  // namespace oru::platform

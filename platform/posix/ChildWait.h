#pragma once

// Waiting for a child of ours to end without polling in steps. Internal to platform/posix.

#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace oru::platform::posix {

// Returns once `child` has ended (it is not collected here) or `limit` has passed. A process
// descriptor becomes readable the moment the child ends; on a kernel without them the wait
// falls back to a short sleep.
inline void AwaitChildEnd(pid_t child, std::chrono::milliseconds limit) {
    const int ending = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    if (ending < 0) {
        std::this_thread::sleep_for(std::min(limit, std::chrono::milliseconds(2)));
        return;
    }
    pollfd waiting{ending, POLLIN, 0};
    ::poll(&waiting, 1, static_cast<int>(std::max<long long>(0, limit.count())));
    ::close(ending);
}

}  // namespace oru::platform::posix

/*
 * Waits with poll for a pipe to become readable; timeouts and failures give false.
 */
#include "platform/WaitReadable.h"

#include <poll.h>

namespace oru::platform {

bool WaitUntilReadable(NativePipe pipe, std::chrono::milliseconds timeout) {
    pollfd waiting{static_cast<int>(pipe), POLLIN, 0};
    return ::poll(&waiting, 1, static_cast<int>(timeout.count())) > 0;
}

}  // namespace oru::platform

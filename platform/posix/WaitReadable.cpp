#include "platform/WaitReadable.h"

#include <poll.h>

namespace oru::platform {

bool WaitUntilReadable(int descriptor, std::chrono::milliseconds timeout) {
    pollfd waiting{descriptor, POLLIN, 0};
    return ::poll(&waiting, 1, static_cast<int>(timeout.count())) > 0;
}

}  // namespace oru::platform

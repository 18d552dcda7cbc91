#include "platform/UinputAccess.h"

#include <fcntl.h>
#include <unistd.h>

namespace oru::platform {

namespace {
// Distributions place the device in either spot.
constexpr const char* kUinputPaths[] = {"/dev/uinput", "/dev/input/uinput"};
}  // namespace

bool UinputWritable() {
    for (const char* path : kUinputPaths) {
        const int fd = ::open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
    }
    return false;
}

}  // namespace oru::platform

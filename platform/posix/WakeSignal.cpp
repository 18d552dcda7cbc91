#include "platform/WakeSignal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace oru::platform {
namespace {

// Without an eventfd (the process is out of descriptors) waits fall back to looking at
// their flags this often.
constexpr int kFallbackPollMs = 100;

}  // namespace

WakeSignal::WakeSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WakeSignal::~WakeSignal() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void WakeSignal::Raise() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(fd_, &one, sizeof(one));
}

void WakeSignal::Clear() {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t taken = ::read(fd_, &count, sizeof(count));
}

int WakeSignal::PollTimeout() const {
    return fd_ >= 0 ? -1 : kFallbackPollMs;
}

}  // namespace oru::platform

#pragma once

#include <chrono>

#include "platform/ChildLauncher.h"

namespace oru::platform {

// Waits up to `timeout` until the read end of a pipe has something to read or has reached
// its end. False after the time-out or when the wait fails; a wait cut short by a signal ends
// early with false.
bool WaitUntilReadable(NativePipe pipe, std::chrono::milliseconds timeout);

}  // namespace oru::platform

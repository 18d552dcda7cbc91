#pragma once

#include <chrono>

namespace oru::platform {

// Waits up to `timeout` until the descriptor (a pipe end, for instance) has something to read
// or has reached its end. False after the time-out or when the wait fails; a wait cut short
// by a signal ends early with false.
bool WaitUntilReadable(int descriptor, std::chrono::milliseconds timeout);

}  // namespace oru::platform

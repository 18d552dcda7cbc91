#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "camera/Frame.h"

namespace oru::camera {

// A picture this old or older is no longer live: the outputs show black instead of freezing
// on the phone's last picture.
inline constexpr std::uint64_t kStaleFrameMilliseconds = 1500;

// Monotonic milliseconds, the clock of Frame::receivedTick.
std::uint64_t MonotonicMilliseconds();

// Where an output takes its pictures: the receiver's latest frame, read without waiting for
// the receiver, and the clock to judge its age by.
struct FrameSource {
    std::function<SharedFrame()> latestFrame;
    std::function<std::uint64_t()> now = MonotonicMilliseconds;
};

// The latest frame, or null when there is none or it is stale.
SharedFrame LiveFrame(const FrameSource& source);

}  // namespace oru::camera

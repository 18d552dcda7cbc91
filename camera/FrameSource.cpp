#include "camera/FrameSource.h"

namespace oru::camera {

std::uint64_t MonotonicMilliseconds() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

SharedFrame LiveFrame(const FrameSource& source) {
    SharedFrame frame = source.latestFrame();
    if (frame == nullptr) {
        return nullptr;
    }
    const std::uint64_t now = source.now();
    // A frame stamped after `now` (another clock's reading) is taken as fresh.
    if (now >= frame->receivedTick && now - frame->receivedTick >= kStaleFrameMilliseconds) {
        return nullptr;
    }
    return frame;
}

}  // namespace oru::camera

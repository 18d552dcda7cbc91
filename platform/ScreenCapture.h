#pragma once

#include <cstdint>
#include <memory>
#include <string>

// Reads what the screen or one window shows, frame after frame, through shared memory with
// the window system so that a full-screen frame costs no copy through a socket.
namespace oru::platform {

// One captured picture: BGRX pixels, valid until the next Grab.
struct CapturedFrame {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t stride = 0;  // bytes per row
    const std::uint8_t* pixels = nullptr;
};

enum class GrabResult {
    Frame,
    SourceGone,  // the captured window was closed; the screen is never gone
};

class ScreenCapture {
  public:
    virtual ~ScreenCapture() = default;

    // Reads the source's current pixels into `frame`, with the pointer drawn in when
    // `withCursor` is set. Throws std::runtime_error when the window system is lost.
    virtual GrabResult Grab(CapturedFrame& frame, bool withCursor) = 0;
};

// A rectangle of the screen, in screen coordinates. Throws std::runtime_error when there is
// no display, or it offers no shared memory, or its pixels are not 32 bits each.
std::unique_ptr<ScreenCapture> CaptureScreenRect(std::int32_t x, std::int32_t y, std::int32_t width,
                                                 std::int32_t height);

// One top-level window, also while other windows cover it: the window manager is asked to
// keep its contents off-screen. Throws as CaptureScreenRect, and when no such window exists.
std::unique_ptr<ScreenCapture> CaptureWindow(std::uint64_t window);

}  // namespace oru::platform

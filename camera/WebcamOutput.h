#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "camera/ColorConverter.h"
#include "camera/FrameSource.h"

namespace oru::camera {

// The card name of the loopback video device that applications list as the Host's webcam.
inline constexpr std::string_view kVirtualCameraCard = "ORU Virtual Camera";

// Takes one I420 picture for the webcam; throws std::runtime_error when it cannot.
using WebcamWriter = std::function<void(std::span<const std::uint8_t> i420)>;

// The webcam that applications see: a thread "ORU Camera webcam output" writes the latest
// frame, letterboxed and in limited range (ConvertToI420), at a steady rate, and black while there
// is none, while it is stale or while the output is inactive. Consumers (browsers in particular)
// list the device only while someone writes to it, so it keeps writing from the first start until
// destruction.
class WebcamOutput {
  public:
    WebcamOutput() = default;
    WebcamOutput(const WebcamOutput&) = delete;
    WebcamOutput& operator=(const WebcamOutput&) = delete;
    // Stops and joins the thread and closes the device.
    ~WebcamOutput();

    // Whether such a device exists in `deviceFolder` and may be written.
    static bool IsAvailable(const std::filesystem::path& deviceFolder = "/dev");

    // Starts writing `width` x `height` at `fps` to the device in `deviceFolder`, or, when
    // the output already runs, clears the last error and makes it active again. Throws
    // std::invalid_argument "Unsupported webcam output format", std::runtime_error "Close
    // webcam consumers and recreate the output session before changing format", "ORU
    // DirectShow camera component unavailable" (no device), "ORU camera unavailable: close
    // camera consumers and retry" (the device refuses to open or take the format) or the
    // failures of LoadColorConverter.
    void Start(FrameSource source, std::uint32_t width, std::uint32_t height, std::uint32_t fps,
               const std::filesystem::path& deviceFolder = "/dev");
    // The same with pictures going to `writer` instead of a device.
    void Start(FrameSource source, std::uint32_t width, std::uint32_t height, std::uint32_t fps,
               WebcamWriter writer);

    // Keeps writing, black from now on, and stays visible to applications. The source given
    // to Start is not used any more once this returns.
    void Deactivate();

    bool Active() const { return active_.load(); }
    // The text of the last failure since the last start, "" when none.
    std::string LastError() const;
    std::uint64_t FramesSent() const { return framesSent_.load(); }

  private:
    void Begin(FrameSource source, std::uint32_t width, std::uint32_t height, std::uint32_t fps,
               const std::function<WebcamWriter()>& makeWriter);
    void Run();
    void Fail(const std::string& error);

    std::mutex lifecycle_;  // serialises Start and destruction
    std::thread thread_;
    std::uint32_t width_ = 0;  // the format, fixed once the thread runs
    std::uint32_t height_ = 0;
    std::uint32_t fps_ = 0;
    WebcamWriter writer_;                      // used by the thread only once it runs
    std::optional<ColorConverter> converter_;  // the same
    std::atomic<bool> active_{false};
    std::atomic<std::uint64_t> framesSent_{0};

    mutable std::mutex mutex_;  // guards the source, the last error and the stop flag
    std::condition_variable wake_;
    FrameSource source_;
    std::string lastError_;
    bool stop_ = false;
};

}  // namespace oru::camera

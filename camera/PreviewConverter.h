#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "camera/Frame.h"

namespace oru::camera {

// A picture for the camera window: 4 bytes per pixel in the order blue, green, red, alpha
// (255), rows top to bottom; on a little-endian machine each pixel reads as 0xAARRGGBB.
struct PreviewPicture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> bgra;
};

// The preview size of a frame: the frame's own size shrunk, never enlarged, to fit into
// maxWidth x maxHeight, each side rounded up and at least 1. A frame (or a maximum) with a
// zero side throws std::invalid_argument "Invalid preview frame dimensions".
std::pair<std::uint32_t, std::uint32_t> PreviewSize(std::uint32_t width, std::uint32_t height,
                                                    std::uint32_t maxWidth,
                                                    std::uint32_t maxHeight);

// Widens width x height BGR pixels into `picture`, alpha 255, mirrored left to right on
// request (the camera window shows the user as in a mirror when asked to).
void WidenToBgra(std::span<const std::uint8_t> bgr, std::uint32_t width, std::uint32_t height,
                 bool mirror, PreviewPicture& picture);

// The camera window's preview: a thread of its own converts the latest frame whenever a new
// one arrives and hands the picture over. It never blocks whoever publishes frames.
class PreviewConverter {
  public:
    struct Options {
        std::filesystem::path swscalePath;
        std::function<SharedFrame()> latestFrame;
        // Optional: the receiver's frame-ready signal, waited on instead of FrameReady
        // calls (CameraReceiver::WaitForFrame: true when a frame after `seen` came).
        std::function<bool(std::uint64_t& seen, std::chrono::milliseconds timeout)> waitForFrame;
        // Called on the conversion thread.
        std::function<void(PreviewPicture)> onPicture;
        std::function<void(const std::string&)> onError;
        std::uint32_t maxWidth = 1280;
        std::uint32_t maxHeight = 720;
        bool mirror = false;
    };

    // Loads the colour converter (throwing its errors) and starts the thread
    // "ORU Camera preview conversion".
    explicit PreviewConverter(Options options);
    PreviewConverter(const PreviewConverter&) = delete;
    PreviewConverter& operator=(const PreviewConverter&) = delete;
    // Stops and joins the thread.
    ~PreviewConverter();

    // Tells the thread that a new frame may be there; cheap, for the frame-ready signal.
    void FrameReady();
    // Both take effect with the next picture, which is converted at once.
    void SetMirror(bool mirror);
    void SetMaximumSize(std::uint32_t maxWidth, std::uint32_t maxHeight);

  private:
    struct State;
    void Run(State& state);

    Options options_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool pending_ = false;  // a new frame may be there
    bool redraw_ = false;   // the mirror or the size changed
    bool stop_ = false;
    bool mirror_ = false;
    std::uint32_t maxWidth_ = 0;
    std::uint32_t maxHeight_ = 0;
    std::thread thread_;
};

}  // namespace oru::camera

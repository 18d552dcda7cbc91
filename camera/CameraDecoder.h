#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "camera/Frame.h"

namespace oru::camera {

inline constexpr std::string_view kHardwareDecoderName = "VAAPI";
inline constexpr std::string_view kSoftwareDecoderName = "CPU";

// Turns the phone's H.264 access units into upright, tightly packed NV12 pictures. One decoder
// serves one connection; it lives on the connection's thread and is never shared.
class CameraDecoder {
  public:
    // Receives each finished picture and the name of the decoder that made it
    // (kHardwareDecoderName or kSoftwareDecoderName). The picture's bytes go back to the
    // decoder for a later picture once the last holder lets go of it, from any thread.
    using Publisher = std::function<void(SharedFrame frame, std::string_view decoderName)>;

    // Prepares an H.264 decoder for pictures of `width` x `height` (the size the phone
    // announced). With `useHardwareDecoding`, the build's hardware decoding (VA-API on Linux)
    // is used when the machine has a device that works; otherwise, silently, the CPU. Throws
    // std::runtime_error "H.264 decoder unavailable" or "Cannot start camera decoder",
    // std::bad_alloc when memory runs out.
    CameraDecoder(std::uint32_t width, std::uint32_t height, bool useHardwareDecoding,
                  Publisher publish);
    ~CameraDecoder();
    CameraDecoder(const CameraDecoder&) = delete;
    CameraDecoder& operator=(const CameraDecoder&) = delete;

    // The parameter sets put in front of every key frame, replacing those stored before.
    void SetConfiguration(std::span<const std::uint8_t> parameterSets);
    bool HasConfiguration() const { return !configuration_.empty(); }

    // Clockwise degrees applied to every later picture: 0, 90, 180 or 270.
    void SetRotation(int degrees) { rotation_ = degrees; }

    // Decodes one access unit and publishes every picture it completes. Throws
    // std::runtime_error "Camera decoder rejected packet", "Camera decode failed",
    // "Camera GPU readback failed" or "Unexpected camera frame format".
    void DecodeVideoPacket(std::span<const std::uint8_t> payload, bool keyFrame,
                           std::int64_t timestamp);

    // Whether a hardware device was set up (pictures may still come from the CPU when the
    // driver declines a stream).
    bool HasHardwareDevice() const;

  private:
    struct Codec;
    class Buffers;

    void PublishPicture();

    std::unique_ptr<Codec> codec_;
    std::shared_ptr<Buffers> buffers_;
    std::uint32_t width_;
    std::uint32_t height_;
    Publisher publish_;
    std::vector<std::uint8_t> configuration_;
    int rotation_ = 0;
};

}  // namespace oru::camera

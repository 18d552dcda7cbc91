#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "camera/CameraLinkWire.h"
#include "camera/Frame.h"
#include "net/TlsIdentity.h"
#include "platform/Socket.h"

namespace oru::camera {

class CameraDecoder;

inline constexpr std::string_view kCameraReady = "Ready";
inline constexpr std::string_view kCameraStreaming = "Streaming";
inline constexpr std::string_view kCameraDisconnected = "Disconnected";

// A snapshot of the receiver for the camera window.
struct CameraStatus {
    std::string status{kCameraDisconnected};  // kCameraReady, kCameraStreaming or ...Disconnected
    std::string detail;                       // why the last connection ended, or ""
    std::uint64_t frames = 0;                 // pictures published on this connection
    std::uint32_t width = 0;                  // as the phone announced them
    std::uint32_t height = 0;
    std::uint32_t fps = 0;
    std::string decoder;  // "VAAPI" or "CPU"; "" before the first picture
    double decodeFps = 0;
    double bitrate = 0;  // bits per second of video payload
};

// The phone's end of the camera bridge: listens on TCP 48304, serves one phone at a time over
// TLS, decodes its video and keeps the newest picture for the outputs and the preview. Every
// public operation may be called from any thread.
class CameraReceiver {
  public:
    CameraReceiver() = default;
    ~CameraReceiver();
    CameraReceiver(const CameraReceiver&) = delete;
    CameraReceiver& operator=(const CameraReceiver&) = delete;

    // Stops a previous run, then listens with a new pairing code, which it returns for the
    // phone. Throws std::runtime_error "Cannot create camera pairing code", "Camera port 48304
    // is unavailable" or the TLS identity's failures.
    std::string Start(const std::filesystem::path& dataDirectory, bool useHardwareDecoding);

    // Ends the connection (even one blocked in a read), the listener and the worker, and
    // forgets everything the phone sent; the status becomes "Disconnected".
    void Stop();

    CameraStatus Status() const;
    CameraInfo Info() const;
    CameraEncodingRange EncodingRange() const;
    SharedFrame LatestFrame() const;

    // Waits up to `timeout` for a picture published after the one numbered `seen` (start
    // with 0). True, with `seen` moved on, when one came.
    bool WaitForFrame(std::uint64_t& seen, std::chrono::milliseconds timeout) const;

    // Queue a request for the phone, sent before the next packet is read. Throw
    // std::invalid_argument "Unsupported camera configuration" unless the phone advertised
    // the mode and the rotation is a quarter turn, "Unsupported camera encoding settings"
    // unless the phone's encoding range allows the request.
    void RequestConfiguration(std::uint32_t facing, std::uint32_t width, std::uint32_t height,
                              std::uint32_t fps, std::uint32_t rotation);
    void RequestEncoding(std::uint32_t bitrate, std::uint32_t profile);

  private:
    void StopLocked();
    void Run(platform::Socket listener, TlsServerContext tls, std::filesystem::path dataDirectory,
             bool useHardwareDecoding, std::string pairingCode);
    bool TakeConnection(platform::Socket& accepted);
    void Serve(TlsConnection& connection, bool useHardwareDecoding, std::string_view pairingCode);
    void HandlePacket(const PacketHeader& header, std::span<const std::uint8_t> payload,
                      int linkVersion, CameraDecoder& decoder);
    void SendControlWords(TlsConnection& connection, std::vector<std::uint32_t>& words,
                          std::vector<std::uint8_t>& wire);
    void EndConnection(const std::string& error);
    void PublishFrame(SharedFrame frame, std::string_view decoderName);
    void ResetStatistics(std::int64_t now);

    std::mutex lifecycle_;  // serialises Start and Stop
    std::thread worker_;
    std::atomic<bool> stopping_{false};

    mutable std::mutex mutex_;  // guards everything below
    std::condition_variable stopWake_;
    platform::Socket connected_;
    std::string pairingCode_;
    CameraStatus status_;
    CameraInfo info_;
    CameraEncodingRange range_;
    std::vector<std::uint32_t> controlQueue_;
    SharedFrame latest_;
    std::int64_t windowStart_ = 0;
    std::uint64_t windowFrames_ = 0;
    std::uint64_t windowBytes_ = 0;

    mutable std::mutex frameMutex_;  // the frame-ready signal's own lock
    mutable std::condition_variable frameReady_;
    std::uint64_t frameNumber_ = 0;
};

}  // namespace oru::camera

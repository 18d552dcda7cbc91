#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "camera/CameraReceiver.h"

// The camera window's run of the camera: start (check the phone, start the link and the
// outputs, ask the phone), wait for the phone user's consent, stop (asking the phone to
// cancel). It lives on the window's thread; network work runs on tasks it hands out, whose
// results come back to that thread.
namespace oru::camera {

inline constexpr std::string_view kCameraChecking = "Memeriksa koneksi";
inline constexpr std::string_view kChoosePhone = "Pilih perangkat Android terlebih dahulu.";
inline constexpr std::string_view kPhoneUnreachable =
    "ORU Stream belum dapat dihubungi. Periksa aplikasi dan jaringan Android.";
inline constexpr std::string_view kNoH264Decoder =
    "Runtime FFmpeg tidak memiliki decoder H.264. Perbarui instalasi ORU Stream Host.";
inline constexpr std::string_view kNoConsentSupport =
    "Android belum tersedia atau belum mendukung konfirmasi kamera.";
inline constexpr std::string_view kConsentExpired = "Permintaan kamera kedaluwarsa.";
inline constexpr std::string_view kCameraEnded = "Permintaan kamera berakhir. Silakan coba lagi.";

inline constexpr std::int64_t kConsentWindowMs = 60'000;
inline constexpr std::int64_t kConsentPollMs = 1'000;

struct CameraWorkerState {
    std::string device;       // the chosen phone's address
    std::string pairingCode;  // of this run; "" when stopped
    bool awaitingApproval = false;
    std::int64_t approvalDeadline = 0;  // monotonic ms
    std::int64_t nextStatusPoll = 0;    // monotonic ms
    std::string outputLabel;            // "DirectShow", "Media Foundation" or ""
    std::string error;                  // the last message shown
};

// What a run drives. The window passes its receiver and outputs; tests their own.
struct CameraRunParts {
    std::function<bool()> hasH264Decoder;
    // Starts the link; returns the pairing code.
    std::function<std::string(bool hardwareDecoding)> startLink;
    // Starts the preview and the webcam; returns the output label.
    std::function<std::string()> startOutput;
    std::function<CameraStatus()> linkStatus;
    // The preview, the webcam (left writing black) and the frame socket.
    std::function<void()> stopOutput;
    std::function<void()> stopLink;
};

// The phone side (CameraControl's operations bound to the Host's context).
struct CameraPhone {
    std::function<bool(const std::string& address)> supportsControl;
    std::function<std::string(std::string_view action, const std::string& device,
                              std::string_view token)>
        request;
};

// Runs `work` on a worker task and then the completion it returns on the window thread.
using CameraTaskRunner = std::function<void(std::function<std::function<void()>()> work)>;

class CameraSession {
  public:
    CameraSession(CameraRunParts parts, CameraPhone phone, CameraTaskRunner runTask,
                  std::function<std::int64_t()> nowMs);

    // Window thread. Starts a run with the phone at `address` unless one is on; false (with
    // the error set when the user must act) when nothing starts.
    bool Start(const std::string& address, bool hardwareDecoding);
    // Window thread, on every refresh: follows the consent and the link.
    void Refresh();
    // Window thread: ends the run; the phone is asked to cancel on a task, failures ignored.
    void Stop();

    const CameraWorkerState& state() const { return state_; }
    // "Memeriksa koneksi" while a start is checking, otherwise "".
    std::string_view progress() const { return starting_ ? kCameraChecking : std::string_view(); }
    bool starting() const { return starting_; }
    // Whether a run is on (starting, waiting for consent or streaming).
    bool running() const { return starting_ || !state_.pairingCode.empty(); }

  private:
    struct StartResult;
    void FinishStart(StartResult result);
    void FinishPoll(std::uint64_t run, std::string status, std::string failure);
    void StopWith(std::string error);

    CameraRunParts parts_;
    CameraPhone phone_;
    CameraTaskRunner runTask_;
    std::function<std::int64_t()> now_;
    CameraWorkerState state_;
    std::uint64_t run_ = 0;  // changes at every start and stop; late results of old runs drop
    bool starting_ = false;
    bool stopAfterStart_ = false;
    bool polling_ = false;
    bool streamed_ = false;
};

}  // namespace oru::camera

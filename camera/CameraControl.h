#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "android/AdbRunner.h"
#include "android/CompanionSetup.h"
#include "camera/CameraConsent.h"
#include "camera/CameraLinkWire.h"
#include "net/ControlClient.h"

// What the camera window asks of a phone: whether it can serve as a camera, the camera
// requests of its app, and preparing a phone attached by USB. Everything here blocks and runs
// on worker tasks; texts for the user are the phone app's Indonesian ones.
namespace oru::camera {

inline constexpr std::string_view kCameraUnavailable = "Kamera tidak tersedia";
inline constexpr std::string_view kCameraUpdateApp = "Perbarui ORU Stream untuk memeriksa kamera";
inline constexpr std::string_view kCameraUnreachable = "Tidak dapat dihubungi";

inline constexpr std::chrono::milliseconds kCameraInfoTimeout{1500};
inline constexpr std::chrono::milliseconds kCameraCommandTimeout{3000};
inline constexpr std::chrono::milliseconds kCameraAdbTimeout{3000};
inline constexpr std::chrono::milliseconds kCameraAppStartTimeout{10000};
inline constexpr int kCameraRequestAttempts = 60;
inline constexpr std::chrono::milliseconds kCameraApprovalWait{1000};
inline constexpr std::chrono::milliseconds kUsbPreparationPoll{100};
inline constexpr std::chrono::milliseconds kUsbPreparationLimit{180000};

// The probe token the support check sends to the status endpoint; an app that knows the
// camera endpoints answers "unknown" or "expired" to it.
inline constexpr std::string_view kCameraProbeBody = R"({"token":"cam-check-probe-placeholder"})";
inline constexpr std::string_view kCameraAppActivity =
    "com.oru.stream/id.orustream.tv.MainActivity";

// What the phone operations need of the Host. The real Host sends through SendControlRequest
// with its own client context and posts identity changes to the main window; tests pass their
// own.
struct CameraPhoneContext {
    std::filesystem::path dataDirectory;
    std::function<ControlResponse(const ControlRequest&)> send;
    // The adb client; the bundled one when empty.
    std::filesystem::path adbPath;
    // Hands a phone identity to review to the main window; called at most once per request.
    std::function<void(const ReceiverIdentityChange&)> postIdentityChange;
    // How waits between attempts are spent; empty: the thread sleeps.
    std::function<void(std::chrono::milliseconds)> sleep;
    // The computer name for the request body; read from the system when not set.
    std::optional<std::string> computerName;
};

// The camera request body: {"token":"T","name":"N","fingerprint":"F"}. The name is escaped
// for JSON; the token and the fingerprint are inserted as they are.
std::string CameraRequestBody(std::string_view token, std::string_view computerName,
                              std::string_view fingerprint);

// The Host's fingerprint as the phone pins it. std::runtime_error "Invalid camera host public
// key" or "Camera host fingerprint failed", or the identity's own failures.
std::string CameraHostFingerprint(const std::filesystem::path& dataDirectory);

// Empty when the phone at `address` can serve as a camera, otherwise kCameraUnavailable,
// kCameraUpdateApp or kCameraUnreachable.
std::string CheckCameraSupport(const CameraPhoneContext& context, const std::string& address);

// Whether the phone's app speaks this Host's camera control ("protocolVersion" "2").
bool SupportsCameraControl(const CameraPhoneContext& context, const std::string& address);

// Posts the camera request body to "/v1/camera/" + action and returns the answer's "status".
// std::runtime_error "Device access revoked", "Device approval cancelled", "Device approval
// timed out", or the control client's message.
std::string CameraRequest(const CameraPhoneContext& context, std::string_view action,
                          const std::string& device, std::string_view token);

// The setup service as the USB preparation uses it.
struct CameraSetupService {
    std::function<bool(const android::SetupRequest&)> submit;
    std::function<android::SetupStatus()> snapshot;
    // The monotonic clock the 180-second limit is measured on; steady_clock when empty.
    std::function<std::chrono::steady_clock::time_point()> now;
};

// Installs or updates the phone app through the setup service and opens it. Empty on
// success, otherwise the text to show.
std::string PrepareUsbDevice(const CameraPhoneContext& context, const CameraSetupService& setup,
                             const android::CameraUsbDevice& device);

// The mode for a switch to `facing`: the current size and rate with that facing, else width
// 1280 at 30 fps with that facing, else the first with that facing.
std::optional<CameraMode> ChooseFacingMode(const std::vector<CameraMode>& modes,
                                           std::uint32_t facing, const CameraMode& current);

// The mode for a chosen size and rate with the current facing, else that size at any rate.
std::optional<CameraMode> ChooseSizeMode(const std::vector<CameraMode>& modes, std::uint32_t facing,
                                         std::uint32_t width, std::uint32_t height,
                                         std::uint32_t fps);

// The encoding profiles in the order the window lists them; "Seimbang" is preselected.
inline constexpr std::string_view kEncodingProfiles[] = {"Latensi rendah", "Seimbang", "Kualitas"};
inline constexpr std::uint32_t kDefaultEncodingProfile = 1;
inline constexpr std::string_view kEncodingRefusal =
    "Bitrate harus 0 (otomatis) atau 0.1–200 Mbps, sesuai encoder.";

// A typed bit rate in Mbps as bits per second: 0 (the phone chooses) or 0.1 to 200. Leading
// and trailing blanks are allowed, nothing else.
std::optional<std::uint32_t> ParseEncodingBitrate(std::string_view mbps);

}  // namespace oru::camera

#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "android/AdbRunner.h"

// Deploying the companion archive to a device, and the setup service that checks a device,
// installs or updates the phone app, starts the companion and follows its reports.
namespace oru::android {

inline constexpr std::string_view kCompanionArchiveName = "oru-padlink.jar";
inline constexpr std::string_view kPhoneAppPackageName = "ORU-Stream-Android.apk";
inline constexpr std::string_view kPhoneAppChecksumName = "ORU-Stream-Android.apk.sha256";
inline constexpr std::string_view kPhoneAppPackage = "com.oru.stream";
inline constexpr std::string_view kRemoteCompanionRoot = "/data/local/tmp/oru-padlink/";

// SHA-256 of a local file as 64 lower-case hexadecimal digits, read in 65,536-byte blocks.
// std::runtime_error "Missing companion payload" when it cannot be opened, "SHA256
// unavailable" when no hash can be created, "Payload checksum failed" on a read or hash error.
std::string ComputeFileSha256(const std::filesystem::path& path);

// Puts the companion archive found in `appDirectory` on the device (content-addressed, so an
// archive already in place is only checked) and returns its remote path. std::runtime_error
// "Selected device disconnected", "Helper path unavailable", "Helper deployment failed",
// "Helper checksum mismatch" or a ComputeFileSha256 error. Used by the helper sessions too.
std::string DeployCompanion(const std::filesystem::path& adbPath, const AdbDeviceEntry& device,
                            const CancelFlagPtr& cancel, const std::filesystem::path& appDirectory);
// The same with the companion archive beside the executable.
std::string DeployCompanion(const std::filesystem::path& adbPath, const AdbDeviceEntry& device,
                            const CancelFlagPtr& cancel);

enum class SetupKind : std::uint32_t {
    CompanionCheck = 6,
    CameraPreparation = 7,  // also installs or updates the phone app
    Disconnect = 8,
    NotificationSettings = 9,
    DeviceCommand = 10,
};

struct SetupRequest {
    std::uint32_t kind = 0;  // 6 to 10
    std::uint32_t requestId = 0;
    std::string serial;
    std::string transportId;
    std::string command;  // kind 10: "volume <2..5> <0..10000>" or "rotation <0|1>"
};

// The service's state as callers see it.
struct SetupStatus {
    std::uint32_t requestId = 0;
    std::string serial;
    std::string transportId;
    std::string message;
    std::string report;  // "REQUEST|<id>\n" followed by the companion's last report
    bool running = false;
    bool succeeded = false;
};

// Whether `command` is a device command that kind 10 may carry.
bool IsValidDeviceCommand(std::string_view command);

// Reads the companion's standard output: its hello line, its state reports and refusals.
// Pure bookkeeping, so it can be fed any bytes; the service adds the process checks.
class CompanionOutputReader {
  public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::size_t kMaxUnread = 32768;
    static constexpr std::size_t kMaxReport = 12000;

    // What a completed report means for the setup.
    struct Verdict {
        std::string message;  // "Ready", "Enable ORU Padlink to continue", or the APK text
        std::string report;
        bool ready = false;
        bool disabled = false;
    };

    // Takes bytes as read; complete lines are handled at once. Throws std::runtime_error
    // "Invalid companion output" (too much unread text) or "Invalid companion report".
    void Feed(std::string_view bytes, Clock::time_point now);

    // The verdict of the latest completed report since the last call, if any.
    std::optional<Verdict> TakeVerdict();
    // Whether the companion refused a command ("ERROR|" outside a report) since the last call.
    bool TakeRejection();

    bool helloSeen() const { return helloSeen_; }
    // When the companion last said "HELLO" or closed a report; std::nullopt before that.
    std::optional<Clock::time_point> lastSign() const { return lastSign_; }
    bool ready() const { return ready_; }

  private:
    void HandleLine(std::string_view line, Clock::time_point now);
    void CloseReport(Clock::time_point now);

    std::string pending_;
    std::optional<std::string> report_;
    bool helloSeen_ = false;
    bool ready_ = false;
    bool rejected_ = false;
    std::optional<Clock::time_point> lastSign_;
    std::optional<Verdict> verdict_;
};

struct SetupServiceOptions {
    // Where the companion archive and the phone app package are; the executable's directory
    // when empty.
    std::filesystem::path appDirectory;
    // The adb client; LocateAdb(appDirectory) when empty.
    std::filesystem::path adbPath;
    // How long the companion may stay silent (no hello, no report) before the setup fails.
    std::chrono::milliseconds livenessTimeout{15000};
};

// One worker thread serves the setup requests in order; at most 16 wait.
class CompanionSetupService {
  public:
    static constexpr std::size_t kQueueLimit = 16;

    explicit CompanionSetupService(SetupServiceOptions options = {});
    ~CompanionSetupService();
    CompanionSetupService(const CompanionSetupService&) = delete;
    CompanionSetupService& operator=(const CompanionSetupService&) = delete;

    // Queues a request; false when it is refused (kind out of range, missing serial or
    // transport id except for kind 8, an invalid kind-10 command, a full queue, or any kind
    // while another request waits or is being served).
    bool SubmitSetup(const SetupRequest& request);

    // A copy of the state. A request still queued reports running and not succeeded.
    SetupStatus SetupSnapshot() const;

    // Stops the worker and ends the companion; called by the destructor.
    void Stop();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace oru::android

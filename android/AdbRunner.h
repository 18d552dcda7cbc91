#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Running the bundled adb client: finding it, building its command lines, running one
// command with a time limit, an output cap and cooperative cancellation, and reading its
// device listings.
namespace oru::android {

// A request to stop, shared by an operation's owner and every worker it may ask to stop.
// The object carries its own atomic reference count; it is freed by whoever drops the count
// to zero (CancelFlagPtr does the counting). Bit 0 of the flag word means "cancel".
class CancelFlag {
  public:
    static constexpr std::uint32_t kCancelBit = 1;

    CancelFlag(const CancelFlag&) = delete;
    CancelFlag& operator=(const CancelFlag&) = delete;

    void Cancel() noexcept { flags_.fetch_or(kCancelBit, std::memory_order_acq_rel); }
    bool IsCancelled() const noexcept {
        return (flags_.load(std::memory_order_acquire) & kCancelBit) != 0;
    }
    std::uint32_t references() const noexcept { return refs_.load(std::memory_order_acquire); }

  private:
    friend class CancelFlagPtr;
    CancelFlag() = default;
    void AddRef() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
    void Drop() noexcept {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete this;
        }
    }

    std::atomic<std::uint32_t> refs_{1};
    std::atomic<std::uint32_t> flags_{0};
};

// One counted reference to a CancelFlag; an empty pointer means "cannot be cancelled".
class CancelFlagPtr {
  public:
    CancelFlagPtr() = default;
    CancelFlagPtr(const CancelFlagPtr& other) noexcept : flag_(other.flag_) {
        if (flag_ != nullptr) {
            flag_->AddRef();
        }
    }
    CancelFlagPtr(CancelFlagPtr&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
    CancelFlagPtr& operator=(CancelFlagPtr other) noexcept {
        std::swap(flag_, other.flag_);
        return *this;
    }
    ~CancelFlagPtr() {
        if (flag_ != nullptr) {
            flag_->Drop();
        }
    }

    // A new flag, not set, with this pointer as its only reference.
    static CancelFlagPtr Create() { return CancelFlagPtr(new CancelFlag()); }

    CancelFlag* get() const noexcept { return flag_; }
    CancelFlag* operator->() const noexcept { return flag_; }
    explicit operator bool() const noexcept { return flag_ != nullptr; }
    // Whether cancellation was requested; false for an empty pointer.
    bool IsCancelled() const noexcept { return flag_ != nullptr && flag_->IsCancelled(); }

  private:
    explicit CancelFlagPtr(CancelFlag* adopted) noexcept : flag_(adopted) {}
    CancelFlag* flag_ = nullptr;
};

enum class AdbRunStatus : std::uint32_t {
    Succeeded = 0,    // exit code 0
    NonZeroExit = 1,  // ended with another exit code
    NotStarted = 2,   // could not be launched; also the value before anything is known
    Cancelled = 3,
    TimedOut = 4,
    Faulted = 5,  // ran, but gave no usable exit code or output
};

// Error and exit codes that callers compare against.
inline constexpr std::uint32_t kTerminatedByRunner = 1460;     // timeout or cancellation kill
inline constexpr std::uint32_t kBrokenPipe = 109;              // the ordinary end of output
inline constexpr std::uint32_t kInvalidOutputEncoding = 1113;  // output that is not UTF-8

// The output cap of one run, and the most taken from the pipe at a time.
inline constexpr std::size_t kAdbOutputCap = 1024 * 1024;
inline constexpr std::size_t kAdbReadSize = 4096;
inline constexpr std::chrono::milliseconds kAdbPollInterval{15};

struct AdbRunResult {
    AdbRunStatus status = AdbRunStatus::NotStarted;
    // Standard output and standard error together (UTF-8), then the run's notes.
    std::string output;
    std::uint32_t exitCode = 0;  // valid when hasExitCode
    bool hasExitCode = false;
    std::uint32_t systemError = 0;  // the first failure met (errno, or a code above), 0 if none
    // Output beyond kAdbOutputCap was dropped, and with it a character the cap split, so
    // that the kept part still decodes.
    bool truncated = false;
};

enum class AdbDeviceState : std::uint32_t {
    Ready = 0,           // "device"
    Offline = 1,         // "offline"
    Unauthorized = 2,    // "unauthorized"
    WifiDiscovered = 3,  // mDNS "_adb-tls-connect._tcp" or "_adb._tcp"
    PairingReady = 4,    // mDNS "_adb-tls-pairing._tcp"
};

struct AdbDeviceEntry {
    std::string label;     // display text
    std::string serial;    // adb serial; host:port of a Wi-Fi service; empty for pairing
    std::string endpoint;  // host:port of an mDNS service row; empty for device rows
    AdbDeviceState state = AdbDeviceState::Ready;
    std::string transportId;  // decimal, from "transport_id:"; empty if none

    bool operator==(const AdbDeviceEntry&) const = default;
};

// A phone attached by USB that can serve as a camera.
struct CameraUsbDevice {
    std::string label;
    std::string serial;
    std::string transportId;

    bool operator==(const CameraUsbDevice&) const = default;
};

// The directory of the running executable (the app directory).
std::filesystem::path AppDirectory();

// "scrcpy/adb" ("scrcpy/adb.exe" on Windows) in `appDirectory` (default: AppDirectory()). It must
// be a regular file: otherwise std::runtime_error "Bundled ADB missing"; a failure to query it
// other than "not found" is a std::filesystem::filesystem_error for the operation "status".
std::filesystem::path LocateAdb();
std::filesystem::path LocateAdb(const std::filesystem::path& appDirectory);

// The quoted adb path followed by " -t " and the quoted transport id, or, without a
// transport id, " -s " and the quoted serial. Callers append a blank-led command.
// std::invalid_argument "Explicit ADB target required" when the path or the serial is empty
// or holds a NUL (even with a transport id); "Invalid captured ADB transport" when a
// transport id is not 1 to 20 decimal digits without a leading "0".
std::string AdbTargetArguments(const std::filesystem::path& adbPath, std::string_view serial,
                               std::string_view transportId);

// Runs one complete command line (its first token the quoted adb path), split by the
// Windows rules and run without a shell. Never throws for process failures. Holds one
// reference to `cancel` for the run.
AdbRunResult RunAdb(std::string_view commandLine, std::chrono::milliseconds timeout,
                    CancelFlagPtr cancel);

// The text of "devices -l", optionally followed by "\n#MDNS#\n" and adb's mDNS service
// listing.
std::vector<AdbDeviceEntry> ParseAdbDevices(std::string_view text);

// `entry` with a transport id verified to still belong to its serial, or std::nullopt.
// Invalid targets throw as AdbTargetArguments does.
std::optional<AdbDeviceEntry> ResolveCapturedTransport(const std::filesystem::path& adbPath,
                                                       const AdbDeviceEntry& entry,
                                                       const CancelFlagPtr& cancel);

// The USB-attached devices that are ready, in listing order. std::runtime_error "USB
// discovery failed" when the listing cannot be obtained. The overload names the adb client
// to run (tests); the plain form uses the bundled one.
std::vector<CameraUsbDevice> ListUsbCameraDevices();
std::vector<CameraUsbDevice> ListUsbCameraDevices(const std::filesystem::path& adbPath);

}  // namespace oru::android

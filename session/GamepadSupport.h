#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/SettingsStore.h"
#include "platform/GamepadDriver.h"

// Virtual gamepads: which backend is configured, whether its driver is present and usable,
// and installing or removing the support with administrator approval. What the driver is, how
// an installer is trusted and how it runs elevated is the system's (platform/GamepadDriver.h);
// the engine's probe says whether the configured backend works.
namespace oru {

inline constexpr std::string_view kVirtualHidName = "Virtual HID Broker";
inline constexpr std::string_view kStateUnknown = platform::kGamepadStateUnknown;
inline constexpr std::string_view kStateNotInstalled = platform::kGamepadStateNotInstalled;
inline constexpr std::string_view kStateReady = platform::kGamepadStateReady;
inline constexpr std::string_view kStateRestartRequired = platform::kGamepadStateRestartRequired;
inline constexpr std::string_view kStateUnavailable = "unavailable";

using platform::kGamepadRuleFile;
using platform::kRestartExitCode;
inline constexpr std::string_view kGamepadFolder = "gamepad";
inline constexpr std::string_view kDriverFolder = "driver";
inline constexpr std::string_view kGamepadBackendVariable = "ORU_GAMEPAD_BACKEND";

struct DriverStatus {
    std::string name;
    bool installed = false;
    std::string version;
    std::string state{kStateUnknown};

    bool operator==(const DriverStatus&) const = default;
};

// One background status refresh.
struct GamepadPresentation {
    DriverStatus status;
    bool installerAvailable = false;
    std::string installerError;
};

// An install or uninstall run.
struct InstallResult {
    bool succeeded = false;
    bool restartRequired = false;
    std::string message;
};

// What the gamepad support reaches outside itself: the system's places (tests point them at
// stand-ins) and the engine.
struct GamepadSystem : platform::GamepadPlaces {
    // The engine the probe runs; empty: none, the device's status stands.
    std::filesystem::path engine;
    // SHA-256 digests (lower-case hex) of the files this build trusts to run elevated, where
    // the system leaves the judgement to us (GamepadFileTrust::IfContentsKnown).
    std::vector<std::string> trustedDigests;
    // Stand-ins for tests; empty: the process environment, the steady clock, a real pause
    // between two looks at the driver after an install, the text table.
    std::function<std::optional<std::string>(const char* name)> environment;
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<std::string(std::string_view key)> text;
};

// The real system: its places, the engine beside the Host, the digests the build compiled in.
GamepadSystem SystemGamepad();

// The driver status the engine's probe output makes of the device status (how the probe's
// "backend" and "available" decide it); `output` std::nullopt when the probe printed nothing.
DriverStatus ApplyGamepadProbe(DriverStatus device, const std::optional<std::string>& output);

class GamepadSupport {
  public:
    GamepadSupport(SettingsStore& settings, GamepadSystem system);
    GamepadSupport(const GamepadSupport&) = delete;
    GamepadSupport& operator=(const GamepadSupport&) = delete;

    // The bus driver now. Linux: the uinput device; installed when the node exists, its
    // version the kernel release, "ready" when this process may open it for writing,
    // "restart_required" when our rule is in place but has not given access yet, else
    // "not_installed"; our rule without the node is installed with "unknown"; a node that
    // cannot be looked at gives "unknown". Windows: the ViGEmBus device and service.
    DriverStatus QueryViGEmBus() const;
    // QueryViGEmBus at most once per 5 s unless forced.
    DriverStatus CachedViGEmBus(bool force);
    // The configured backend's status, from the engine's probe; cached 10 s per
    // ("GamepadBackend", "GamepadProfile").
    DriverStatus ProbeGamepad();

    // Whether an installer is present and trusted; the outputs may be nullptr. Throws
    // std::filesystem::filesystem_error for errors other than "not found".
    bool FindGamepadInstaller(std::filesystem::path* installer, std::vector<std::string>* arguments,
                              std::string* error);
    // Linux: a regular file, closed to other users, whose SHA-256 is one this build trusts.
    // Windows: a regular file with a valid Authenticode signature.
    bool IsSignatureTrusted(const std::filesystem::path& file) const;
    // Runs the installer with administrator approval and waits for it.
    InstallResult RunGamepadInstaller(const std::filesystem::path& installer,
                                      const std::vector<std::string>& arguments);
    // What stands for the installed product (Linux our rule file, Windows the product code),
    // or "" when there is none.
    std::string FindViGEmBusProduct() const;
    // Removes the support with administrator approval.
    InstallResult UninstallViGEmBus(const std::string& product);

    const GamepadSystem& system() const { return system_; }

  private:
    std::string Text(std::string_view key) const;
    std::optional<std::string> Environment(const char* name) const;
    std::chrono::steady_clock::time_point Now() const;
    // Whether `package`'s files are present ("missing" the text otherwise) and trusted
    // ("untrusted" otherwise).
    bool UsablePackage(const platform::GamepadPackage& package, std::string_view missing,
                       std::string_view untrusted, std::filesystem::path* installer,
                       std::vector<std::string>* arguments, std::string* error) const;

    SettingsStore& settings_;
    GamepadSystem system_;

    std::mutex deviceMutex_;
    std::optional<std::chrono::steady_clock::time_point> deviceTime_;
    DriverStatus device_;

    std::mutex probeMutex_;
    std::optional<std::chrono::steady_clock::time_point> probeTime_;
    std::string probeKey_;
    DriverStatus probe_;
};

// The state every presentation shows, after what this run recorded: an uninstall that needs a
// restart while the driver still shows as installed, or an install that needs one while the
// driver is not ready, reads "restart_required".
std::string StateAfterRestarts(const DriverStatus& status, bool installNeedsRestart,
                               bool uninstallNeedsRestart);

// The readiness section's gamepad line: "DRIVER GAMEPAD", CR LF, and the text of `state`.
std::string GamepadLine(const GamepadPresentation& presentation, std::string_view state,
                        const std::function<std::string(std::string_view key)>& text);

// Whether "ORU_GAMEPAD_BACKEND" asks for our own package: 1 to 31 characters, "oru" in any
// case.
bool WantsOwnGamepadPackage(const std::optional<std::string>& value);

}  // namespace oru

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

// Virtual gamepads: which backend is configured, whether its driver is present and usable,
// and installing or removing the support with administrator approval. Controllers are made
// through the kernel's uinput device; the support this Host installs is a udev rule that lets
// the logged-in user open that device, put in place by our own setup program run through the
// system's elevation program. The engine's probe says whether the configured backend works.
namespace oru {

inline constexpr std::string_view kUinputName = "uinput";
inline constexpr std::string_view kVirtualHidName = "Virtual HID Broker";
inline constexpr std::string_view kStateUnknown = "unknown";
inline constexpr std::string_view kStateNotInstalled = "not_installed";
inline constexpr std::string_view kStateReady = "ready";
inline constexpr std::string_view kStateRestartRequired = "restart_required";
inline constexpr std::string_view kStateUnavailable = "unavailable";

// Where the setup program puts its rule; it exists exactly while the support is installed.
inline constexpr std::string_view kGamepadRuleFile = "/etc/udev/rules.d/70-oru-gamepad.rules";
inline constexpr std::string_view kUinputNode = "/dev/uinput";
inline constexpr std::string_view kElevationProgram = "/usr/bin/pkexec";
// The setup program and the rule our own package carries (beside the executable).
inline constexpr std::string_view kGamepadSetupProgram = "oru-gamepad-setup";
inline constexpr std::string_view kGamepadPackageRule = "70-oru-gamepad.rules";
inline constexpr std::string_view kGamepadFolder = "gamepad";
inline constexpr std::string_view kDriverFolder = "driver";
inline constexpr std::string_view kGamepadBackendVariable = "ORU_GAMEPAD_BACKEND";

// The restart code of an installer (3010) as an exit status carries it: its low 8 bits.
inline constexpr int kRestartExitCode = 3010 & 0xFF;
// The elevation program's answers when it did not run the program: the user dismissed the
// authentication, or was not authorized (or no authentication agent runs).
inline constexpr int kElevationDismissed = 126;
inline constexpr int kElevationRefused = 127;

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

// What the gamepad support reaches outside itself. The Host uses the system's paths; tests
// point them at stand-ins.
struct GamepadSystem {
    std::filesystem::path deviceNode{kUinputNode};
    std::filesystem::path ruleFile{kGamepadRuleFile};
    std::filesystem::path elevationProgram{kElevationProgram};
    // The app directory, where the setup program and our own package lie.
    std::filesystem::path appDirectory;
    // The engine the probe runs; empty: none, the device's status stands.
    std::filesystem::path engine;
    // SHA-256 digests (lower-case hex) of the files this build trusts to run elevated.
    std::vector<std::string> trustedDigests;
    // Stand-ins for tests; empty: the process environment, the steady clock, a real pause
    // between two looks at the driver after an install, the text table.
    std::function<std::optional<std::string>(const char* name)> environment;
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<std::string(std::string_view key)> text;
};

// The real system: the device node, rule file and elevation program above, the app
// directory of the running executable, the digests the build compiled in.
GamepadSystem SystemGamepad();

// The driver status the engine's probe output makes of the device status (how the probe's
// "backend" and "available" decide it); `output` std::nullopt when the probe printed nothing.
DriverStatus ApplyGamepadProbe(DriverStatus device, const std::optional<std::string>& output);

class GamepadSupport {
  public:
    GamepadSupport(SettingsStore& settings, GamepadSystem system);
    GamepadSupport(const GamepadSupport&) = delete;
    GamepadSupport& operator=(const GamepadSupport&) = delete;

    // The uinput device now: installed when the node exists, its version the kernel release,
    // "ready" when this process may open it for writing, "restart_required" when our rule is
    // in place but has not given access yet, else "not_installed". Our rule without the node
    // is installed with "unknown"; a node that cannot be looked at gives "unknown".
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
    // A regular file, closed to other users, whose SHA-256 is one this build trusts.
    bool IsSignatureTrusted(const std::filesystem::path& file) const;
    // Runs the installer through the elevation program and waits for it.
    InstallResult RunGamepadInstaller(const std::filesystem::path& installer,
                                      const std::vector<std::string>& arguments);
    // What stands for the installed product: our rule file, or "" when it is absent.
    std::string FindViGEmBusProduct() const;
    // Removes the support through the setup program, elevated.
    InstallResult UninstallViGEmBus(const std::string& product);

    const GamepadSystem& system() const { return system_; }

  private:
    std::string Text(std::string_view key) const;
    std::optional<std::string> Environment(const char* name) const;
    std::chrono::steady_clock::time_point Now() const;
    // The installer our own package carries, when the environment asks for it.
    bool FindOwnPackage(std::filesystem::path* installer, std::vector<std::string>* arguments,
                        std::string* error);
    // The setup program beside the executable, when it is present and trusted.
    std::optional<std::filesystem::path> TrustedSetupProgram(std::string* error);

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

#include "session/GamepadSupport.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "app/Text.h"
#include "base/Hex.h"
#include "base/JsonFields.h"
#include "base/ReadFileLimited.h"
#include "base/Sha256.h"
#include "platform/DeviceAccess.h"
#include "platform/Folders.h"
#include "platform/Process.h"
#include "session/EngineProbe.h"

namespace oru {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kDeviceCacheLife = 5s;
constexpr auto kProbeCacheLife = 10s;
constexpr int kInstallPolls = 20;
constexpr auto kInstallPollInterval = 100ms;
constexpr std::size_t kLongestBackendVariable = 31;
// Anything we would trust to run elevated is a few kilobytes.
constexpr std::uintmax_t kLongestTrustedFile = 1024 * 1024;
constexpr std::string_view kInstallVerb = "install";
constexpr std::string_view kUninstallVerb = "uninstall";

bool IsRegularFile(const fs::path& path) {
    std::error_code error;
    const bool regular = fs::is_regular_file(path, error);
    if (error && error != std::errc::no_such_file_or_directory &&
        error != std::errc::not_a_directory) {
        throw fs::filesystem_error("status", path, error);
    }
    return regular;
}

bool IsDirectory(const fs::path& path) {
    std::error_code error;
    const bool directory = fs::is_directory(path, error);
    if (error && error != std::errc::no_such_file_or_directory &&
        error != std::errc::not_a_directory) {
        throw fs::filesystem_error("status", path, error);
    }
    return directory;
}

std::string SystemErrorText(int error) {
    return std::system_category().message(error);
}

}  // namespace

bool WantsOwnGamepadPackage(const std::optional<std::string>& value) {
    if (!value || value->empty() || value->size() > kLongestBackendVariable) {
        return false;
    }
    std::string folded = *value;
    std::ranges::transform(folded, folded.begin(), [](char c) {
        return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    });
    return folded == "oru";
}

std::string StateAfterRestarts(const DriverStatus& status, bool installNeedsRestart,
                               bool uninstallNeedsRestart) {
    if (uninstallNeedsRestart && status.installed) {
        return std::string(kStateRestartRequired);
    }
    if (installNeedsRestart && status.state != kStateReady) {
        return std::string(kStateRestartRequired);
    }
    return status.state;
}

std::string GamepadLine(const GamepadPresentation& presentation, std::string_view state,
                        const std::function<std::string(std::string_view key)>& text) {
    std::string line = "DRIVER GAMEPAD\r\n";
    if (state == kStateReady) {
        line += presentation.status.name + text("host_message_57");
    } else if (state.starts_with("restart_")) {
        line += text("restart_driver");
    } else if (state == kStateUnavailable) {
        line += text("unavailable");
    } else if (!presentation.installerError.empty()) {
        line += presentation.installerError;
    } else {
        line += text("gamepad_not_installed");
    }
    return line;
}

GamepadSystem SystemGamepad() {
    GamepadSystem system;
    system.appDirectory = platform::ExecutableDirectory();
    system.engine = ProbeEngine();
    system.trustedDigests = {ORU_GAMEPAD_SETUP_SHA256, ORU_GAMEPAD_RULE_SHA256};
    return system;
}

DriverStatus ApplyGamepadProbe(DriverStatus device, const std::optional<std::string>& output) {
    const std::string_view probe = output ? std::string_view(*output) : std::string_view();
    const bool available = JsonFieldText(probe, "available") == "true";
    if (output && JsonFieldText(probe, "backend") == "virtualhid") {
        return DriverStatus{.name = std::string(kVirtualHidName),
                            .installed = available,
                            .version = {},
                            .state = std::string(available ? kStateReady : kStateUnavailable)};
    }
    if (output && !available && device.state != kStateRestartRequired) {
        device.state = kStateUnavailable;
    }
    return device;
}

GamepadSupport::GamepadSupport(SettingsStore& settings, GamepadSystem system)
    : settings_(settings), system_(std::move(system)) {}

std::string GamepadSupport::Text(std::string_view key) const {
    return system_.text ? system_.text(key) : std::string(oru::Text(key));
}

std::optional<std::string> GamepadSupport::Environment(const char* name) const {
    if (system_.environment) {
        return system_.environment(name);
    }
    const char* value = std::getenv(name);
    return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

std::chrono::steady_clock::time_point GamepadSupport::Now() const {
    return system_.now ? system_.now() : std::chrono::steady_clock::now();
}

DriverStatus GamepadSupport::QueryViGEmBus() const {
    DriverStatus status{.name = std::string(kUinputName)};
    const platform::PathPresence node = platform::PresenceOf(system_.deviceNode);
    if (node == platform::PathPresence::Unknown) {
        return status;
    }
    const bool ruleInstalled = !FindViGEmBusProduct().empty();
    if (node == platform::PathPresence::Missing) {
        // The module is not loaded: our rule says the support was installed all the same.
        status.installed = ruleInstalled;
        status.state = ruleInstalled ? kStateUnknown : kStateNotInstalled;
        return status;
    }
    status.installed = true;
    status.version = platform::KernelRelease();
    if (platform::MayOpenForWriting(system_.deviceNode)) {
        status.state = kStateReady;
    } else {
        // The rule grants access to the session's user; until it applies, a new session is
        // what it takes.
        status.state = ruleInstalled ? kStateRestartRequired : kStateNotInstalled;
    }
    return status;
}

DriverStatus GamepadSupport::CachedViGEmBus(bool force) {
    std::lock_guard lock(deviceMutex_);
    const auto now = Now();
    if (force || !deviceTime_ || now - *deviceTime_ > kDeviceCacheLife) {
        device_ = QueryViGEmBus();
        deviceTime_ = now;
    }
    return device_;
}

DriverStatus GamepadSupport::ProbeGamepad() {
    const std::string backend = settings_.ReadString("GamepadBackend", "all");
    const std::string profile = settings_.ReadString("GamepadProfile", "auto");
    const std::string key = backend + profile;
    std::lock_guard lock(probeMutex_);
    const auto now = Now();
    if (probeTime_ && key == probeKey_ && now - *probeTime_ <= kProbeCacheLife) {
        return probe_;
    }
    std::optional<std::string> output;
    // Without an engine there is nobody to ask; the device's status stands.
    if (!system_.engine.empty()) {
        EngineProbeResult run = RunEngineProbe(
            system_.engine,
            {"--probe-gamepad", "--gamepad-backend", backend, "--gamepad-profile", profile});
        if (run.started && !run.output.empty()) {
            output = std::move(run.output);
        }
    }
    probe_ = ApplyGamepadProbe(CachedViGEmBus(false), output);
    probeKey_ = key;
    probeTime_ = Now();
    return probe_;
}

bool GamepadSupport::IsSignatureTrusted(const fs::path& file) const {
    if (!platform::IsRegularFileClosedToOthers(file)) {
        return false;
    }
    const std::string bytes = ReadFileLimited(file, kLongestTrustedFile);
    if (bytes.empty()) {
        return false;
    }
    const auto digest = Sha256(bytes);
    const std::string hex = LowerHex(digest);
    return std::ranges::find(system_.trustedDigests, hex) != system_.trustedDigests.end();
}

bool GamepadSupport::FindOwnPackage(fs::path* installer, std::vector<std::string>* arguments,
                                    std::string* error) {
    const fs::path gamepad = system_.appDirectory / kGamepadFolder;
    const fs::path folder = IsDirectory(gamepad) ? gamepad : system_.appDirectory / kDriverFolder;
    const fs::path setup = folder / kGamepadSetupProgram;
    const fs::path rule = folder / kGamepadPackageRule;
    if (!IsRegularFile(setup) || !IsRegularFile(rule)) {
        if (error != nullptr) {
            *error = Text("host_message_55");
        }
        return false;
    }
    if (!IsSignatureTrusted(setup) || !IsSignatureTrusted(rule)) {
        if (error != nullptr) {
            *error = Text("host_message_56");
        }
        return false;
    }
    if (installer != nullptr) {
        *installer = setup;
    }
    if (arguments != nullptr) {
        *arguments = {std::string(kInstallVerb), rule.string()};
    }
    return true;
}

bool GamepadSupport::FindGamepadInstaller(fs::path* installer, std::vector<std::string>* arguments,
                                          std::string* error) {
    if (WantsOwnGamepadPackage(Environment(kGamepadBackendVariable.data()))) {
        return FindOwnPackage(installer, arguments, error);
    }
    const fs::path setup = system_.appDirectory / kGamepadFolder / kGamepadSetupProgram;
    if (!IsRegularFile(setup)) {
        if (error != nullptr) {
            *error = Text("host_message_53");
        }
        return false;
    }
    if (!IsSignatureTrusted(setup)) {
        if (error != nullptr) {
            *error = Text("host_message_54");
        }
        return false;
    }
    if (installer != nullptr) {
        *installer = setup;
    }
    if (arguments != nullptr) {
        *arguments = {std::string(kInstallVerb)};
    }
    return true;
}

InstallResult GamepadSupport::RunGamepadInstaller(const fs::path& installer,
                                                  const std::vector<std::string>& arguments) {
    InstallResult result;
    std::vector<std::string> elevated{installer.string()};
    elevated.insert(elevated.end(), arguments.begin(), arguments.end());
    int exitCode = 0;
    try {
        exitCode = platform::RunToEnd(system_.elevationProgram, elevated, installer.parent_path());
    } catch (const std::system_error& error) {
        result.message = Text("host_message_71") + SystemErrorText(error.code().value());
        return result;
    }
    if (exitCode == kElevationDismissed) {
        result.message = Text("host_message_70");
        return result;
    }
    if (exitCode == kElevationRefused) {
        result.message = Text("host_message_71") + SystemErrorText(EACCES);
        return result;
    }
    result.succeeded = exitCode == 0 || exitCode == kRestartExitCode;
    result.restartRequired = exitCode == kRestartExitCode;
    if (result.succeeded) {
        // What was seen before the install says nothing about the driver now.
        {
            std::lock_guard lock(probeMutex_);
            probeTime_.reset();
        }
        CachedViGEmBus(true);
        for (int poll = 0; poll < kInstallPolls; ++poll) {
            if (ProbeGamepad().state == kStateReady) {
                break;
            }
            if (system_.sleep) {
                system_.sleep(kInstallPollInterval);
            } else {
                std::this_thread::sleep_for(kInstallPollInterval);
            }
        }
        result.message = Text("host_message_72");
    } else {
        result.message = Text("host_message_73") + std::to_string(exitCode) + ").";
    }
    return result;
}

std::string GamepadSupport::FindViGEmBusProduct() const {
    return platform::PresenceOf(system_.ruleFile) == platform::PathPresence::Present
               ? system_.ruleFile.string()
               : std::string();
}

// The product is our rule, which the setup program knows by itself.
InstallResult GamepadSupport::UninstallViGEmBus(const std::string& /*product*/) {
    InstallResult result;
    const fs::path setup = system_.appDirectory / kGamepadFolder / kGamepadSetupProgram;
    // Only the setup program this build trusts is run elevated; without it there is nothing
    // that knows how to take the support away.
    std::error_code ignored;
    if (!fs::is_regular_file(setup, ignored) || !IsSignatureTrusted(setup)) {
        result.message = Text("host_message_61");
        return result;
    }
    int exitCode = 0;
    try {
        exitCode =
            platform::RunToEnd(system_.elevationProgram,
                               {setup.string(), std::string(kUninstallVerb)}, setup.parent_path());
    } catch (const std::system_error& error) {
        result.message = Text("host_message_63") + SystemErrorText(error.code().value());
        return result;
    }
    if (exitCode == kElevationDismissed) {
        result.message = Text("host_message_62");
        return result;
    }
    if (exitCode == kElevationRefused) {
        result.message = Text("host_message_63") + SystemErrorText(EACCES);
        return result;
    }
    result.succeeded = exitCode == 0 || exitCode == kRestartExitCode;
    result.restartRequired = exitCode == kRestartExitCode;
    CachedViGEmBus(true);
    if (exitCode == kRestartExitCode) {
        result.message = Text("host_message_64");
    } else if (exitCode == 0) {
        result.message = Text("host_message_65");
    } else {
        result.message = Text("host_message_66") + std::to_string(exitCode) + ").";
    }
    return result;
}

}  // namespace oru

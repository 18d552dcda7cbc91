/*
 * Reports virtual gamepad support and installs or removes it with administrator approval. The
 * driver status is queried through the platform layer and cached for 5 s. The engine's probe
 * output is then applied on top of that status, and the result is cached for 10 s per backend and
 * profile. Installer and uninstaller programs must pass the trust check before they are run
 * elevated. A successful install drops both caches and polls until the probe reports ready. Tests
 * can replace the environment, clock, sleep and text lookups through GamepadSystem.
 */
#include "session/GamepadSupport.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "app/Text.h"
#include "base/Hex.h"
#include "base/JsonFields.h"
#include "base/Sha256.h"
#include "platform/ReadFileLimited.h"
#include "session/EngineProbe.h"

namespace oru {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A driver status younger than this is returned from the cache without querying the system again.
constexpr auto kDeviceCacheLife = 5s;
constexpr auto kProbeCacheLife = 10s;
// After a successful install, the probe runs up to 20 times, 100 ms apart, so the wait for
// readiness sleeps for about 2 s at most.
constexpr int kInstallPolls = 20;
constexpr auto kInstallPollInterval = 100ms;
constexpr std::size_t kLongestBackendVariable = 31;
// Anything we would trust to run elevated is a few kilobytes.
constexpr std::uintmax_t kLongestTrustedFile = 1024 * 1024;

// A missing path, or a parent that is not a directory, counts as "not a regular file". Any other
// status error is thrown as filesystem_error and escapes FindGamepadInstaller.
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

}  // namespace

// The length is checked before case-folding, so overlong values are rejected without copying them.
// For example, "ORU" folds to "oru" and is accepted, while " oru" is refused because nothing is
// trimmed.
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

// The uninstall rule is checked first: a driver still shown as installed after an uninstall that
// needs a restart reads as restart-required even when its own state is ready.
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

// Any state beginning with "restart_" gets the restart text. The installer's error is shown only
// when the state is none of ready, restart or unavailable; otherwise the "not installed" text is
// used.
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
    // Only the GamepadPlaces base part of `system` is assigned here, and the remaining fields are
    // set one by one.
    static_cast<platform::GamepadPlaces&>(system) = platform::SystemGamepadPlaces();
    system.engine = ProbeEngine();
    system.trustedDigests = {ORU_GAMEPAD_SETUP_SHA256, ORU_GAMEPAD_RULE_SHA256};
    return system;
}

// A missing output is read as an empty text, so "available" is false. For example, output
// {"backend":"virtualhid","available":true} replaces the device status completely with an
// installed, ready Virtual HID Broker. Output saying "available" is not "true" turns a ready
// device into unavailable, but a restart-required state is kept. With no output, the device status
// is returned unchanged.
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

// std::getenv gives nullptr for an unset variable, which becomes std::nullopt. A variable that is
// set but empty gives "".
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
    platform::GamepadDriverState state = platform::QueryGamepadDriver(system_);
    return DriverStatus{.name = std::move(state.name),
                        .installed = state.installed,
                        .version = std::move(state.version),
                        .state = std::move(state.state)};
}

DriverStatus GamepadSupport::CachedViGEmBus(bool force) {
    std::lock_guard lock(deviceMutex_);
    const auto now = Now();
    // The time is taken before the query, so a slow query shortens how long its result is kept.
    if (force || !deviceTime_ || now - *deviceTime_ > kDeviceCacheLife) {
        device_ = QueryViGEmBus();
        deviceTime_ = now;
    }
    return device_;
}

DriverStatus GamepadSupport::ProbeGamepad() {
    // The settings are read before probeMutex_ is taken. The cache key is the backend and the
    // profile joined with no separator.
    const std::string backend = settings_.ReadString("GamepadBackend", "all");
    const std::string profile = settings_.ReadString("GamepadProfile", "auto");
    const std::string key = backend + profile;
    std::lock_guard lock(probeMutex_);
    const auto now = Now();
    // Lock order: probeMutex_ is held while CachedViGEmBus takes deviceMutex_. No code here takes
    // them in the reverse order.
    if (probeTime_ && key == probeKey_ && now - *probeTime_ <= kProbeCacheLife) {
        return probe_;
    }
    std::optional<std::string> output;
    // Without an engine there is nobody to ask; the device's status stands.
    if (!system_.engine.empty()) {
        EngineProbeResult run = RunEngineProbe(
            system_.engine,
            {"--probe-gamepad", "--gamepad-backend", backend, "--gamepad-profile", profile});
        // A probe that could not start, or that printed nothing, leaves `output` empty, so the
        // device status stands.
        if (run.started && !run.output.empty()) {
            output = std::move(run.output);
        }
    }
    probe_ = ApplyGamepadProbe(CachedViGEmBus(false), output);
    probeKey_ = key;
    // The time is taken after the probe has run, so the 10 s cache life counts from its end.
    probeTime_ = Now();
    return probe_;
}

// The platform's verdict is final unless it defers to the contents. In that case the file is read
// up to 1 MiB, and an empty read counts as untrusted. Otherwise the lower-case hex SHA-256 must
// match one of the compiled-in digests.
bool GamepadSupport::IsSignatureTrusted(const fs::path& file) const {
    switch (platform::GamepadFileTrustOf(file)) {
        case platform::GamepadFileTrust::Trusted:
            return true;
        case platform::GamepadFileTrust::Refused:
            return false;
        case platform::GamepadFileTrust::IfContentsKnown:
            break;
    }
    const std::string bytes = platform::ReadFileLimited(file, kLongestTrustedFile);
    if (bytes.empty()) {
        return false;
    }
    return std::ranges::find(system_.trustedDigests, LowerHex(Sha256(bytes))) !=
           system_.trustedDigests.end();
}

// Presence is checked before trust, and each failure sets `error` to the text for its key. The
// installer and argument outputs are written only on success.
bool GamepadSupport::UsablePackage(const platform::GamepadPackage& package,
                                   std::string_view missing, std::string_view untrusted,
                                   fs::path* installer, std::vector<std::string>* arguments,
                                   std::string* error) const {
    if (!std::ranges::all_of(package.files, IsRegularFile)) {
        if (error != nullptr) {
            *error = Text(missing);
        }
        return false;
    }
    if (!std::ranges::all_of(package.signedFiles,
                             [this](const fs::path& file) { return IsSignatureTrusted(file); })) {
        if (error != nullptr) {
            *error = Text(untrusted);
        }
        return false;
    }
    if (installer != nullptr) {
        *installer = package.installer;
    }
    if (arguments != nullptr) {
        *arguments = package.arguments;
    }
    return true;
}

bool GamepadSupport::FindGamepadInstaller(fs::path* installer, std::vector<std::string>* arguments,
                                          std::string* error) {
    // With ORU_GAMEPAD_BACKEND set to "oru", the package comes from the app's "gamepad" folder, or
    // from "driver" when that folder does not exist. Each source has its own pair of missing and
    // untrusted text keys.
    if (WantsOwnGamepadPackage(Environment(kGamepadBackendVariable.data()))) {
        const fs::path gamepad = system_.appDirectory / kGamepadFolder;
        const fs::path folder =
            IsDirectory(gamepad) ? gamepad : system_.appDirectory / kDriverFolder;
        return UsablePackage(platform::OwnGamepadPackage(folder), "host_message_55",
                             "host_message_56", installer, arguments, error);
    }
    return UsablePackage(platform::DriverInstaller(system_.appDirectory), "host_message_53",
                         "host_message_54", installer, arguments, error);
}

InstallResult GamepadSupport::RunGamepadInstaller(const fs::path& installer,
                                                  const std::vector<std::string>& arguments) {
    InstallResult result;
    const platform::ElevatedRun run =
        platform::RunElevated(system_, installer, arguments, installer.parent_path());
    if (run.outcome == platform::ElevatedRun::Outcome::Declined) {
        result.message = Text("host_message_70");
        return result;
    }
    if (run.outcome == platform::ElevatedRun::Outcome::NotStarted) {
        result.message = Text("host_message_71") + run.errorText;
        return result;
    }
    const int exitCode = run.exitCode;
    const int restartCode = platform::InstallerRestartExitCode();
    // An exit code equal to the platform's restart code sets both succeeded and restartRequired.
    // Any other nonzero code is a failure, and its message ends with the code followed by ").".
    result.succeeded = exitCode == 0 || exitCode == restartCode;
    result.restartRequired = exitCode == restartCode;
    if (result.succeeded) {
        // What was seen before the install says nothing about the driver now.
        {
            std::lock_guard lock(probeMutex_);
            probeTime_.reset();
        }
        CachedViGEmBus(true);
        // The loop stops at the first ready state. If the driver never becomes ready, it still
        // reports success after the last poll.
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
    return platform::FindGamepadProduct(system_);
}

InstallResult GamepadSupport::UninstallViGEmBus(const std::string& product) {
    InstallResult result;
    const std::optional<platform::ElevatedCommand> command =
        platform::GamepadUninstaller(system_, product);
    // Only a command whose programs this build trusts is run elevated.
    if (!command || !std::ranges::all_of(command->signedFiles, [this](const fs::path& file) {
            return IsSignatureTrusted(file);
        })) {
        result.message = Text("host_message_61");
        return result;
    }
    const platform::ElevatedRun run =
        platform::RunElevated(system_, command->program, command->arguments, command->folder);
    if (run.outcome == platform::ElevatedRun::Outcome::Declined) {
        result.message = Text("host_message_62");
        return result;
    }
    if (run.outcome == platform::ElevatedRun::Outcome::NotStarted) {
        result.message = Text("host_message_63") + run.errorText;
        return result;
    }
    const int exitCode = run.exitCode;
    const int restartCode = platform::InstallerRestartExitCode();
    result.succeeded = exitCode == 0 || exitCode == restartCode;
    result.restartRequired = exitCode == restartCode;
    // The device status is refreshed whatever exit code the uninstaller returned.
    CachedViGEmBus(true);
    if (exitCode == restartCode) {
        result.message = Text("host_message_64");
    } else if (exitCode == 0) {
        result.message = Text("host_message_65");
    } else {
        result.message = Text("host_message_66") + std::to_string(exitCode) + ").";
    }
    return result;
}

}  // namespace oru

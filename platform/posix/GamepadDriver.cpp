#include "platform/GamepadDriver.h"

#include <cerrno>
#include <system_error>

#include "platform/DeviceAccess.h"
#include "platform/Folders.h"
#include "platform/Process.h"

namespace oru::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUinputName = "uinput";
constexpr std::string_view kGamepadFolder = "gamepad";
// The setup program and the rule our own package carries.
constexpr std::string_view kGamepadSetupProgram = "oru-gamepad-setup";
constexpr std::string_view kGamepadPackageRule = "70-oru-gamepad.rules";
constexpr std::string_view kInstallVerb = "install";
constexpr std::string_view kUninstallVerb = "uninstall";
// The elevation program's answers when it did not run the program: the user dismissed the
// authentication, or was not authorized (or no authentication agent runs).
constexpr int kElevationDismissed = 126;
constexpr int kElevationRefused = 127;

}  // namespace

GamepadPlaces SystemGamepadPlaces() {
    return GamepadPlaces{.deviceNode = fs::path(kUinputNode),
                         .ruleFile = fs::path(kGamepadRuleFile),
                         .elevationProgram = fs::path(kElevationProgram),
                         .appDirectory = ExecutableDirectory()};
}

GamepadDriverState QueryGamepadDriver(const GamepadPlaces& places) {
    GamepadDriverState status{.name = std::string(kUinputName)};
    const PathPresence node = PresenceOf(places.deviceNode);
    if (node == PathPresence::Unknown) {
        return status;
    }
    const bool ruleInstalled = !FindGamepadProduct(places).empty();
    if (node == PathPresence::Missing) {
        // The module is not loaded: our rule says the support was installed all the same.
        status.installed = ruleInstalled;
        status.state = ruleInstalled ? kGamepadStateUnknown : kGamepadStateNotInstalled;
        return status;
    }
    status.installed = true;
    status.version = KernelRelease();
    if (MayOpenForWriting(places.deviceNode)) {
        status.state = kGamepadStateReady;
    } else {
        // The rule grants access to the session's user; until it applies, a new session is
        // what it takes.
        status.state = ruleInstalled ? kGamepadStateRestartRequired : kGamepadStateNotInstalled;
    }
    return status;
}

std::string FindGamepadProduct(const GamepadPlaces& places) {
    return PresenceOf(places.ruleFile) == PathPresence::Present ? places.ruleFile.string()
                                                                : std::string();
}

GamepadFileTrust GamepadFileTrustOf(const fs::path& file) {
    return IsRegularFileClosedToOthers(file) ? GamepadFileTrust::IfContentsKnown
                                             : GamepadFileTrust::Refused;
}

GamepadPackage DriverInstaller(const fs::path& appDirectory) {
    const fs::path setup = appDirectory / kGamepadFolder / kGamepadSetupProgram;
    return GamepadPackage{.installer = setup,
                          .files = {setup},
                          .signedFiles = {setup},
                          .arguments = {std::string(kInstallVerb)}};
}

GamepadPackage OwnGamepadPackage(const fs::path& folder) {
    const fs::path setup = folder / kGamepadSetupProgram;
    const fs::path rule = folder / kGamepadPackageRule;
    return GamepadPackage{.installer = setup,
                          .files = {setup, rule},
                          .signedFiles = {setup, rule},
                          .arguments = {std::string(kInstallVerb), rule.string()}};
}

ElevatedRun RunElevated(const GamepadPlaces& places, const fs::path& program,
                        const std::vector<std::string>& arguments, const fs::path& folder) {
    ElevatedRun run;
    std::vector<std::string> elevated{program.string()};
    elevated.insert(elevated.end(), arguments.begin(), arguments.end());
    try {
        run.exitCode = RunToEnd(places.elevationProgram, elevated, folder);
    } catch (const std::system_error& error) {
        run.errorText = std::system_category().message(error.code().value());
        return run;
    }
    if (run.exitCode == kElevationDismissed) {
        run.outcome = ElevatedRun::Outcome::Declined;
    } else if (run.exitCode == kElevationRefused) {
        run.errorText = std::system_category().message(EACCES);
    } else {
        run.outcome = ElevatedRun::Outcome::Exited;
    }
    return run;
}

// The product is our rule, which the setup program knows by itself; without the program there
// is nothing that knows how to take the support away.
std::optional<ElevatedCommand> GamepadUninstaller(const GamepadPlaces& places,
                                                  const std::string& /*product*/) {
    const fs::path setup = places.appDirectory / kGamepadFolder / kGamepadSetupProgram;
    std::error_code ignored;
    if (!fs::is_regular_file(setup, ignored)) {
        return std::nullopt;
    }
    return ElevatedCommand{.program = setup,
                           .arguments = {std::string(kUninstallVerb)},
                           .folder = setup.parent_path(),
                           .signedFiles = {setup}};
}

int InstallerRestartExitCode() {
    return kRestartExitCode;
}

}  // namespace oru::platform

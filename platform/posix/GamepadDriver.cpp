#include "platform/GamepadDriver.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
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
// Anything we would trust to run elevated is a few kilobytes.
constexpr std::uintmax_t kLongestTrustedFile = 1024 * 1024;

// The file's SHA-256 in lower-case hex; "" when it is empty, too long or unreadable.
std::string DigestOf(const fs::path& file) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(file, error);
    if (error || size == 0 || size > kLongestTrustedFile) {
        return {};
    }
    std::ifstream in(file, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.good() && !in.eof()) {
        return {};
    }
    if (bytes.size() != size) {
        return {};
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) !=
        1) {
        return {};
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += kDigits[digest[i] >> 4];
        hex += kDigits[digest[i] & 0xF];
    }
    return hex;
}

}  // namespace

GamepadPlaces SystemGamepadPlaces() {
    return GamepadPlaces{.deviceNode = fs::path(kUinputNode),
                         .ruleFile = fs::path(kGamepadRuleFile),
                         .elevationProgram = fs::path(kElevationProgram),
                         .appDirectory = ExecutableDirectory(),
                         .trustedDigests = {}};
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

// A regular file, closed to other users, whose SHA-256 is one this build trusts.
bool IsGamepadFileTrusted(const GamepadPlaces& places, const fs::path& file) {
    if (!IsRegularFileClosedToOthers(file)) {
        return false;
    }
    const std::string hex = DigestOf(file);
    return !hex.empty() &&
           std::ranges::find(places.trustedDigests, hex) != places.trustedDigests.end();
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

// The product is our rule, which the setup program knows by itself. Only the setup program
// this build trusts is run elevated; without it there is nothing that knows how to take the
// support away.
std::optional<ElevatedCommand> GamepadUninstaller(const GamepadPlaces& places,
                                                  const std::string& /*product*/) {
    const fs::path setup = places.appDirectory / kGamepadFolder / kGamepadSetupProgram;
    std::error_code ignored;
    if (!fs::is_regular_file(setup, ignored) || !IsGamepadFileTrusted(places, setup)) {
        return std::nullopt;
    }
    return ElevatedCommand{.program = setup,
                           .arguments = {std::string(kUninstallVerb)},
                           .folder = setup.parent_path()};
}

int InstallerRestartExitCode() {
    return kRestartExitCode;
}

}  // namespace oru::platform

#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the virtual gamepad support asks of the system: whether the bus driver the engine's
// controllers need is present and usable, which installer files stand beside the Host and
// whether the system trusts them, and running an installer or uninstaller with administrator
// approval.
//
// Linux: the kernel's uinput device; the support is a udev rule put in place by our own setup
// program, run through the system's elevation program; trusted files are the ones whose SHA-256
// this build compiled in. Windows: the ViGEmBus bus driver (its device, service and Windows
// Installer product), Authenticode signatures, and the "runas" verb.
namespace oru::platform {

inline constexpr std::string_view kGamepadStateUnknown = "unknown";
inline constexpr std::string_view kGamepadStateNotInstalled = "not_installed";
inline constexpr std::string_view kGamepadStateReady = "ready";
inline constexpr std::string_view kGamepadStateRestartRequired = "restart_required";

// The Linux form's places: where the setup program puts its rule (it exists exactly while the
// support is installed), the device node, and the elevation program.
inline constexpr std::string_view kGamepadRuleFile = "/etc/udev/rules.d/70-oru-gamepad.rules";
inline constexpr std::string_view kUinputNode = "/dev/uinput";
inline constexpr std::string_view kElevationProgram = "/usr/bin/pkexec";
// The restart code of an installer (3010) as a Linux exit status carries it: its low 8 bits.
inline constexpr int kRestartExitCode = 3010 & 0xFF;

// Where the gamepad support looks. The Host uses the system's own places; tests point them at
// stand-ins. Only Linux reads the device node, the rule file and the elevation program; Windows
// asks the system itself.
struct GamepadPlaces {
    std::filesystem::path deviceNode;
    std::filesystem::path ruleFile;
    std::filesystem::path elevationProgram;
    // The app directory, where the installers lie.
    std::filesystem::path appDirectory;
};

// The system's places; the app directory is the running executable's folder.
GamepadPlaces SystemGamepadPlaces();

struct GamepadDriverState {
    std::string name;
    bool installed = false;
    std::string version;
    std::string state{kGamepadStateUnknown};
};

// The bus driver's state now (no cache).
GamepadDriverState QueryGamepadDriver(const GamepadPlaces& places);

// What stands for the installed product, "" when there is none: Linux our rule file, Windows
// the Windows Installer product code of "ViGEm Bus Driver".
std::string FindGamepadProduct(const GamepadPlaces& places);

// What the system says of running `file` elevated. Windows judges a file by its Authenticode
// signature alone. Linux vouches for no file: it only refuses one that is not a regular file
// or that other users may change, and leaves the rest to the build's own list of the contents
// it trusts.
enum class GamepadFileTrust {
    Refused,
    Trusted,
    IfContentsKnown,
};
GamepadFileTrust GamepadFileTrustOf(const std::filesystem::path& file);

// An installer and what must hold before it is run: every file of `files` is a regular file,
// every file of `signedFiles` trusted.
struct GamepadPackage {
    std::filesystem::path installer;
    std::vector<std::filesystem::path> files;
    std::vector<std::filesystem::path> signedFiles;
    // Linux: one argument an element; Windows: the whole command line's rest in one element.
    std::vector<std::string> arguments;
};

// The default installer in the app directory's "gamepad" folder.
GamepadPackage DriverInstaller(const std::filesystem::path& appDirectory);
// Our own package in `folder`.
GamepadPackage OwnGamepadPackage(const std::filesystem::path& folder);

// A program run with administrator approval, to its end.
struct ElevatedRun {
    enum class Outcome {
        Exited,    // `exitCode` is the program's
        Declined,  // the user declined the approval
        NotStarted,
    };
    Outcome outcome = Outcome::NotStarted;
    int exitCode = 0;
    // Why it did not start, in the system's words.
    std::string errorText;
};

// Runs `program` with `arguments` in `folder` (none: the system's choice) with administrator
// approval and waits for its end however long it takes.
ElevatedRun RunElevated(const GamepadPlaces& places, const std::filesystem::path& program,
                        const std::vector<std::string>& arguments,
                        const std::filesystem::path& folder);

struct ElevatedCommand {
    std::filesystem::path program;
    std::vector<std::string> arguments;
    std::filesystem::path folder;
    // Files that must be trusted before the command is run (GamepadFileTrustOf).
    std::vector<std::filesystem::path> signedFiles;
};

// The command that removes `product`; std::nullopt when the program that does it is not found.
std::optional<ElevatedCommand> GamepadUninstaller(const GamepadPlaces& places,
                                                  const std::string& product);

// The exit code with which an installer or uninstaller says that it succeeded and a restart
// will complete its work.
int InstallerRestartExitCode();

}  // namespace oru::platform

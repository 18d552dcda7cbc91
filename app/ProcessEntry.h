#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace oru {

namespace platform {
class InstanceLock;
}

class SettingsStore;

// Show commands for the main window's first appearance.
inline constexpr int kShowHide = 0;
inline constexpr int kShowNormal = 1;

inline constexpr std::string_view kInstallSteamAudioSwitch = "--install-steam-audio";
inline constexpr std::string_view kShutdownForUpdateSwitch = "--shutdown-for-update";
inline constexpr std::string_view kUninstallCleanupSwitch = "--uninstall-cleanup";
inline constexpr std::string_view kTraySwitch = "--tray";

// Starts the one line on standard error that names why the Host exits 1 at start-up.
inline constexpr std::string_view kCannotStart = "ORU Stream Host cannot start: ";

// The work the entry hands on, so the start-up order can be driven in tests.
struct EntryActions {
    // The whole "--install-steam-audio" run; returns the process exit code.
    std::function<int()> installSteamAudio;
    // Puts back audio outputs that an earlier run left routed elsewhere; may be empty.
    std::function<void()> restoreAudioRoute;
    // Builds the application object, runs it with the show command and destroys it.
    std::function<int(int showCommand, platform::InstanceLock& instance)> runHost;
    // The uninstall cleanup; RunUninstallCleanup when empty.
    std::function<int(SettingsStore&)> uninstallCleanup;
};

// The command-line tail as the program received it: the arguments after the program
// name joined by blanks, each quoted by the Windows rules when it is empty or holds a
// blank, a tab or a double quote.
std::string CommandLineTail(int argc, const char* const* argv);

// Decides from the tail what this run is (a maintenance run, a second start that only
// wakes the running Host, or the real Host) and returns the process exit code. Switches
// match case-sensitively: "--install-steam-audio" only as the whole tail, the others
// anywhere in it.
int HostMain(std::string_view tail, int showCommand, SettingsStore& settings,
             const EntryActions& actions);

}  // namespace oru

/*
 * Sorts a start of the program into its kind and joins argv back into one tail. HostMain checks
 * the switches in a fixed order: the Steam audio install runs before the UI language is set, the
 * update and uninstall runs end before the single-instance lock is claimed, and only the run
 * holding the lock restores audio and runs the Host.
 */
#include "app/ProcessEntry.h"

#include "app/SettingsStore.h"
#include "app/UiLanguage.h"
#include "app/UninstallCleanup.h"
#include "base/CommandLine.h"
#include "platform/SingleInstance.h"
#include "platform/System.h"

namespace oru {

std::string CommandLineTail(int argc, const char* const* argv) {
    std::string tail;
    for (int index = 1; index < argc; ++index) {
        const std::string_view argument = argv[index];
        if (index > 1) {
            tail += ' ';
        }
        // A bare argument such as --tray is passed as it is, while an empty one or "a b" goes
        // through QuoteArgument.
        const bool needsQuotes =
            argument.empty() || argument.find_first_of(" \t\"") != std::string_view::npos;
        tail += needsQuotes ? QuoteArgument(argument) : std::string(argument);
    }
    return tail;
}

int HostMain(std::string_view tail, int showCommand, SettingsStore& settings,
             const EntryActions& actions) {
    if (tail == kInstallSteamAudioSwitch) {
        return actions.installSteamAudio();
    }
    ExchangeUiLanguage(UiLanguageFromSetting(settings.ReadString("Language", "auto")));
    // Matched anywhere in the tail, so "--tray --shutdown-for-update" still exits 0 here without
    // starting a Host.
    if (tail.find(kShutdownForUpdateSwitch) != std::string_view::npos) {
        return 0;
    }
    if (tail.find(kUninstallCleanupSwitch) != std::string_view::npos) {
        return actions.uninstallCleanup ? actions.uninstallCleanup(settings)
                                        : RunUninstallCleanup(settings);
    }
    auto claim = platform::InstanceLock::TryClaim();
    if (claim.status == platform::InstanceLock::Status::Failed) {
        platform::DebugOutput(std::string(kCannotStart) + claim.failure);
        return 1;
    }
    if (claim.status == platform::InstanceLock::Status::AlreadyRunning) {
        // A Host that has no window yet does not answer; this start ends all the same.
        platform::SendInstanceRequest(platform::InstanceRequest::Wake);
        return 0;
    }
    if (actions.restoreAudioRoute) {
        actions.restoreAudioRoute();
    }
    // The tray switch overrides the caller's show command, so the first window starts hidden.
    const int firstShow =
        tail.find(kTraySwitch) != std::string_view::npos ? kShowHide : showCommand;
    return actions.runHost(firstShow, *claim.lock);
}

}  // namespace oru

// Gamepad support on the main thread: the readiness section's gamepad line, refreshed in the
// background every 10 s; the setup button (main window and diagnostics), which explains the
// separately installed backend, offers the removal of installed support, or installs it
// with administrator approval; and the results of installs and uninstalls.
#include "app/HostGamepad.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "app/HostApplication.h"
#include "app/SettingsStore.h"
#include "app/Text.h"
#include "net/ControlServerContext.h"
#include "screens/DiagnosticsUi.h"
#include "screens/HostUi.h"

namespace oru {
namespace {

using namespace std::chrono_literals;

constexpr auto kRefreshInterval = 10000ms;
// OnGamepadResult sets graceUntil to now plus this after every install result. Until then,
// PresentGamepad leaves an "unavailable" state unshown.
constexpr auto kInstallGrace = 8s;
// ShowGamepadLine puts this in front of a message on the main window's line. The diagnostics
// window gets the text without it.
constexpr std::string_view kLinePrefix = "DRIVER GAMEPAD\r\n";

// Adapter handed to GamepadLine for its texts; it returns Text's result as an owned std::string.
std::string UserText(std::string_view key) {
    return Text(key);
}

}  // namespace

// Minimum gap between the starts of two background probes, measured from lastRefreshStart. For
// example, a probe started at t=0 that takes 3 s is followed by the first tick at or after t=10 s,
// not t=13 s.
void HostApplication::CreateGamepadSupport() {
    // Every other gamepad method dereferences gamepad_ unchecked, so this must run before any of
    // them.
    gamepad_ = std::make_unique<HostGamepad>(settings_, environment_.gamepad);
}

GamepadDriverReport HostApplication::GamepadReport() const {
    // The control server reads this from its own thread, so the status is copied under
    // reportMutex. The two main-thread writers of reported take the same mutex, and the restart
    // flags are read atomically.
    std::lock_guard lock(gamepad_->reportMutex);
    return GamepadDriverReport{.name = gamepad_->reported.name,
                               .installed = gamepad_->reported.installed,
                               .version = gamepad_->reported.version,
                               .status = gamepad_->reported.state,
                               .installNeedsRestart = gamepad_->installNeedsRestart.load(),
                               .uninstallNeedsRestart = gamepad_->uninstallNeedsRestart.load()};
}

bool HostApplication::GamepadAvailable() const {
    // shownState starts as kStateUnknown, so gamepads stay unavailable until a ready state has
    // actually been presented.
    return gamepad_->shownState == kStateReady;
}

void HostApplication::RefreshGamepadStatus() {
    HostGamepad& gamepad = *gamepad_;
    // Collects a finished probe without blocking, since wait_for(0) only polls. get() leaves the
    // future invalid, which is what allows a new probe to start below.
    if (gamepad.refresh.valid() &&
        gamepad.refresh.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        try {
            // If the probe threw, presentation keeps its previous value, but reported and the line
            // are still refreshed from it.
            gamepad.presentation = gamepad.refresh.get();
        } catch (const std::exception&) {
            // A look that failed leaves the last one standing; the next one comes in 10 s.
        }
        {
            std::lock_guard lock(gamepad.reportMutex);
            gamepad.reported = gamepad.presentation.status;
        }
        PresentGamepad();
    }
    const auto now = std::chrono::steady_clock::now();
    // A new probe starts only when none runs, the application is not closing, and 10 s have passed
    // since the last start (or none has started yet). Example: last start at t=0, so a tick at
    // t=9.5 s returns and a tick at t=10 s starts one.
    if (gamepad.refresh.valid() || closing_ ||
        (gamepad.lastRefreshStart && now - *gamepad.lastRefreshStart < kRefreshInterval)) {
        return;
    }
    gamepad.lastRefreshStart = now;
    // The task holds a raw pointer to support. HostGamepad declares refresh last so that
    // destroying it waits for this task before support is destroyed.
    GamepadSupport* support = &gamepad.support;
    try {
        gamepad.refresh = std::async(std::launch::async, [support] {
            GamepadPresentation presentation;
            presentation.status = support->ProbeGamepad();
            // The installer is searched for only when the driver is not ready. On a ready system,
            // installerAvailable and installerError keep their defaults.
            if (presentation.status.state != kStateReady) {
                try {
                    presentation.installerAvailable = support->FindGamepadInstaller(
                        nullptr, nullptr, &presentation.installerError);
                } catch (const std::exception& error) {
                    // A search that throws becomes the installer error, the text under
                    // host_message_74 followed by the exception's message.
                    presentation.installerError =
                        std::string(Text("host_message_74")) + error.what();
                }
            }
            return presentation;
        });
    } catch (const std::system_error&) {
        // No thread to be had now: the next tick tries again.
        gamepad.lastRefreshStart.reset();
    }
}

void HostApplication::PresentGamepad() {
    HostGamepad& gamepad = *gamepad_;
    // The line tells what the running install or uninstall waits for until its result.
    if (gamepad.busy) {
        // While an install or uninstall runs, shownState and the line are left untouched.
        // OnGamepadResult clears busy before it presents again.
        return;
    }
    const std::string state =
        StateAfterRestarts(gamepad.presentation.status, gamepad.installNeedsRestart.load(),
                           gamepad.uninstallNeedsRestart.load());
    // A probe taken before the install finished must not call the new driver unavailable.
    if (state == kStateUnavailable && gamepad.graceUntil &&
        std::chrono::steady_clock::now() < *gamepad.graceUntil) {
        return;
    }
    // Updated before the line comparison, so GamepadAvailable follows the state even when the
    // drawn text does not change.
    gamepad.shownState = state;
    // A refresh that found nothing new leaves the window undrawn.
    std::string line = GamepadLine(gamepad.presentation, state, UserText);
    // Set even when the line is unchanged, so a later RelabelGamepad redraws it in the new
    // language.
    gamepad.linePresented = true;
    if (hostUi_ && line != gamepad.shownLine) {
        gamepad.shownLine = line;
        hostUi_->SetGamepadState(std::move(line));
    }
}

void HostApplication::RelabelGamepad() {
    // A message put there by ShowGamepadLine has linePresented false and is left as it stands.
    if (gamepad_->linePresented) {
        PresentGamepad();
    }
}

void HostApplication::ShowGamepadLine(const std::string& text) {
    // Stored as shownLine so the next PresentGamepad compares against the message actually on
    // screen.
    gamepad_->shownLine = std::string(kLinePrefix) + text;
    gamepad_->linePresented = false;
    if (hostUi_) {
        hostUi_->SetGamepadState(gamepad_->shownLine);
    }
    if (diagnosticsUi_) {
        diagnosticsUi_->SetStatus(text);
    }
}

screens::Dialogs& HostApplication::GamepadDialogs(int command) {
    // Only the diagnostics window's gamepad test uses that window's dialogs, and only while it
    // exists. Every other case falls back to the main window.
    if (command == screens::command::kGamepadTest && diagnosticsUi_) {
        return diagnosticsUi_->dialogs();
    }
    return hostUi_->dialogs();
}

void HostApplication::GamepadSetup(int command) {
    HostGamepad& gamepad = *gamepad_;
    // The checks below run in order and the first match ends the call. They lead to VirtualHID
    // help, a restart notice, an offer to remove installed support, or an install.
    if (gamepad.busy || !hostUi_) {
        return;
    }
    screens::Dialogs& dialogs = GamepadDialogs(command);
    const screens::ShownText caption = screens::ShownText::Key("host_detail_14");
    // The last background probe: asking the engine again here would hold up the window.
    const DriverStatus& probe = gamepad.presentation.status;
    // Either the last probe found the VirtualHID driver or the GamepadBackend setting (default
    // "all") selects it.
    if (probe.name == kVirtualHidName ||
        settings_.ReadString("GamepadBackend", "all") == "virtualhid") {
        dialogs.ShowMessage(
            caption, std::string(Text("virtualhid_help")) + "\n\n" + Text("virtualhid_setup"));
        return;
    }
    const DriverStatus device = gamepad.support.CachedViGEmBus(true);
    // What this run recorded counts here as in every presentation.
    if (StateAfterRestarts(device, gamepad.installNeedsRestart.load(),
                           gamepad.uninstallNeedsRestart.load())
            .starts_with("restart_")) {
        dialogs.ShowMessage(caption, screens::ShownText::Key("restart_driver"));
        return;
    }
    // A device node that this user may not use is not support that could be removed.
    if (probe.state == kStateReady || (device.installed && device.state != kStateNotInstalled)) {
        // The probe's name and version are shown when it is ready; otherwise the bus device's are.
        const DriverStatus& shown = probe.state == kStateReady ? probe : device;
        std::string text = std::string(Text("host_message_67")) + shown.name;
        if (!shown.version.empty()) {
            text += " " + shown.version;
        }
        text += Text("host_message_68");
        dialogs.AskQuestion(
            caption, text,
            [this, command](bool uninstall) {
                if (uninstall) {
                    GamepadUninstall(command);
                }
            },
            screens::ShownText::Key("host_message_69"), screens::ShownText::Key("close"));
        return;
    }
    std::filesystem::path installer;
    std::vector<std::string> arguments;
    std::string error;
    bool found = false;
    try {
        // A false return and a thrown search both end with the error on the gamepad line, and no
        // installer starts.
        found = gamepad.support.FindGamepadInstaller(&installer, &arguments, &error);
    } catch (const std::exception& failure) {
        error = std::string(Text("host_message_74")) + failure.what();
    }
    if (!found) {
        ShowGamepadLine(error);
        return;
    }
    GamepadSupport* support = &gamepad.support;
    const bool started =
        StartWorker(kTaskGamepadInstall, [support, installer, arguments](HostTaskResult& result) {
            result.gamepadInstall = support->RunGamepadInstaller(installer, arguments);
            result.succeeded = result.gamepadInstall.succeeded;
            result.message = result.gamepadInstall.message;
            result.gamepadStatus = support->ProbeGamepad();
        });
    // busy and the waiting line are set only when the worker really started; otherwise nothing
    // changes.
    if (started) {
        gamepad.busy = true;
        ShowGamepadLine(Text("waiting_admin"));
    }
}

void HostApplication::GamepadUninstall(int command) {
    HostGamepad& gamepad = *gamepad_;
    if (gamepad.busy || !hostUi_) {
        return;
    }
    screens::Dialogs& dialogs = GamepadDialogs(command);
    const screens::ShownText caption = screens::ShownText::Key("host_message_58");
    // Uninstall is refused while streaming, and when no product to uninstall is found.
    if (EngineState() == "streaming") {
        dialogs.ShowMessage(caption, screens::ShownText::Key("stop_before_uninstall"));
        return;
    }
    const std::string product = gamepad.support.FindViGEmBusProduct();
    if (product.empty()) {
        dialogs.ShowMessage(caption, screens::ShownText::Key("missing_uninstaller"));
        return;
    }
    dialogs.AskQuestion(
        caption, screens::ShownText::Key("host_message_59"),
        [this, product, command](bool yes) {
            HostGamepad& state = *gamepad_;
            // busy is checked again because the question can be answered after another install or
            // uninstall began.
            if (!yes || state.busy) {
                return;
            }
            GamepadSupport* support = &state.support;
            const bool started =
                StartWorker(kTaskGamepadUninstall, [support, product](HostTaskResult& result) {
                    result.gamepadInstall = support->UninstallViGEmBus(product);
                    result.succeeded = result.gamepadInstall.succeeded;
                    result.message = result.gamepadInstall.message;
                });
            if (started) {
                state.busy = true;
                // Remembers which window's command began it, so OnGamepadResult shows the result
                // in that window's dialogs.
                state.uninstallOrigin = command;
                ShowGamepadLine(Text("host_message_60"));
            }
        },
        screens::ShownText::Key("msi_53"), screens::ShownText::Key("msi_54"),
        /*rejectByDefault=*/true);
}

bool HostApplication::OnGamepadResult(const HostTaskResult& result) {
    // Returns false for every other task kind so the caller can route it elsewhere. busy is
    // cleared for both gamepad kinds.
    if (result.kind != kTaskGamepadInstall && result.kind != kTaskGamepadUninstall) {
        return false;
    }
    HostGamepad& gamepad = *gamepad_;
    gamepad.busy = false;
    const InstallResult& run = result.gamepadInstall;
    // A worker that failed before its run leaves only its message.
    const std::string& message = result.message;
    if (result.kind == kTaskGamepadUninstall) {
        gamepad.installNeedsRestart = false;
        // An uninstall clears any pending install restart. An uninstall restart is recorded only
        // when it succeeded and asked for one.
        gamepad.uninstallNeedsRestart = result.succeeded && run.restartRequired;
        gamepad.support.CachedViGEmBus(true);
        // The next tick starts a new refresh.
        gamepad.lastRefreshStart.reset();
        PresentGamepad();
        GamepadDialogs(gamepad.uninstallOrigin)
            .ShowMessage(screens::ShownText::Key("host_message_58"), message);
        return true;
    }
    if (result.succeeded) {
        gamepad.uninstallNeedsRestart = false;
    }
    gamepad.support.CachedViGEmBus(true);
    // Set for every install result, failures included.
    gamepad.graceUntil = std::chrono::steady_clock::now() + kInstallGrace;
    // Success with a ready driver: the worker's probe is adopted at once, without waiting for the
    // next refresh, and the setup button gets its default text back and is enabled.
    if (result.succeeded && result.gamepadStatus.state == kStateReady) {
        gamepad.installNeedsRestart = false;
        gamepad.presentation.status = result.gamepadStatus;
        gamepad.presentation.installerError.clear();
        {
            std::lock_guard lock(gamepad.reportMutex);
            gamepad.reported = result.gamepadStatus;
        }
        PresentGamepad();
        hostUi_->SetCommandText(screens::command::kGamepadSetup, std::nullopt);
        hostUi_->SetCommandEnabled(screens::command::kGamepadSetup, true);
    } else if (result.succeeded && run.restartRequired) {
        gamepad.installNeedsRestart = true;
        PresentGamepad();
        hostUi_->SetCommandText(screens::command::kGamepadSetup, Text("restart_required"));
        hostUi_->SetCommandEnabled(screens::command::kGamepadSetup, false);
    } else if (result.succeeded) {
        ShowGamepadLine(message);
    } else {
        ShowGamepadLine(message);
        hostUi_->SetCommandText(screens::command::kGamepadSetup, Text("host_detail_47"));
        hostUi_->SetCommandEnabled(screens::command::kGamepadSetup, true);
    }
    // Every install result also reaches the status line. An uninstall's result goes only to its
    // dialog.
    SetStatus(message);
    return true;
}

}  // namespace oru

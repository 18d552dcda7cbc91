#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>

#include "session/GamepadSupport.h"

namespace oru {

// The application's side of the gamepad support: the support with its caches, the install or
// uninstall that runs, the restarts this run recorded, the last presentation, and the
// background refresh.
struct HostGamepad {
    HostGamepad(SettingsStore& settings, GamepadSystem system)
        : support(settings, std::move(system)) {}

    GamepadSupport support;
    // An install or uninstall runs: the setup and uninstall actions do nothing meanwhile.
    bool busy = false;
    // For as long as the process lives; the control server's thread reads them too.
    std::atomic<bool> installNeedsRestart{false};
    std::atomic<bool> uninstallNeedsRestart{false};
    std::optional<std::chrono::steady_clock::time_point> lastRefreshStart;
    // Until then, after an install, a probe that has not caught up does not read "unavailable".
    std::optional<std::chrono::steady_clock::time_point> graceUntil;
    GamepadPresentation presentation;
    // The state shown, after the restarts; "ready" makes gamepads available to a cast.
    std::string shownState{kStateUnknown};
    std::string shownLine;
    // The line shows the presentation (not an install's or a check's message).
    bool linePresented = false;
    // The window whose setup button began the uninstall: its result is shown there.
    int uninstallOrigin = 0;

    // What the control server reports; it reads it from its own thread.
    mutable std::mutex reportMutex;
    DriverStatus reported;

    // Declared last: destroying it waits for a refresh that still runs, before the support
    // it uses goes.
    std::future<GamepadPresentation> refresh;
};

}  // namespace oru

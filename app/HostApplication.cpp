#include "app/HostApplication.h"

#include <chrono>

#include "app/ProcessEntry.h"
#include "app/SettingsStore.h"
#include "app/UiLanguage.h"
#include "platform/Signals.h"
#include "platform/SingleInstance.h"
#include "platform/System.h"

namespace oru {
namespace {

constexpr auto kTimerInterval = std::chrono::seconds(1);
constexpr auto kLoopSlice = std::chrono::milliseconds(200);

}  // namespace

HostApplication::HostApplication(SettingsStore& settings, platform::InstanceLock& instance)
    : settings_(settings), instance_(instance), effectiveIndonesian_(IsIndonesianUi()) {}

HostApplication::~HostApplication() {
    closing_.store(true);
}

int HostApplication::Run(int showCommand) {
    platform::WatchSessionEndSignals();
    visible_ = showCommand != kShowHide;
    platform::DebugOutput(visible_ ? "ORU Stream Host is running"
                                   : "ORU Stream Host is running in the background");
    auto nextTick = std::chrono::steady_clock::now() + kTimerInterval;
    while (!quit_) {
        if (platform::SessionEndRequested()) {
            // The end of the session exits without hiding to the notification area.
            break;
        }
        if (auto request = instance_.WaitRequest(kLoopSlice)) {
            if (*request == platform::InstanceRequest::Wake) {
                Restore();
            } else {
                Close();
            }
        }
        if (std::chrono::steady_clock::now() >= nextTick) {
            OnSecondTimer();
            nextTick += kTimerInterval;
        }
    }
    closing_.store(true);
    return 0;
}

void HostApplication::OnSecondTimer() {
    const bool indonesian = IsIndonesianUi();
    if (indonesian != effectiveIndonesian_) {
        effectiveIndonesian_ = indonesian;
        platform::DebugOutput(indonesian ? "Bahasa antarmuka: Indonesia"
                                         : "Interface language: English");
    }
}

void HostApplication::Restore() {
    visible_ = true;
    platform::DebugOutput("ORU Stream Host was asked to come to the front");
}

void HostApplication::Close() {
    if (settings_.IsMinimizeToTray()) {
        visible_ = false;
        return;
    }
    quit_ = true;
}

}  // namespace oru

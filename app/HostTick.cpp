/*
 * Turns the file watch's changes into answers for each tick. Look replaces the status and
 * autostart flags every tick, while a probe request stays pending across ticks until a tick
 * outside a stream claims it.
 */
#include "app/HostTick.h"

#include <utility>
#include <vector>

namespace oru {

HostTick::HostTick(std::filesystem::path statusFile, std::filesystem::path encoderSettingsFile,
                   std::filesystem::path autostartEntry)
    : watch_({std::move(statusFile), std::move(encoderSettingsFile), std::move(autostartEntry)}) {}

void HostTick::Look() {
    const std::vector<bool> changed = watch_.TakeChanges();
    statusChanged_ = changed[kStatus];
    autostartChanged_ = changed[kAutostart];
    probePending_ = probePending_ || changed[kEncoderSettings];
}

bool HostTick::EncoderProbeDue(std::string_view captureDisplay, bool streaming) {
    // The first call always differs, since captureDisplay_ starts empty, so the first tick asks
    // for a probe.
    if (captureDisplay_ != captureDisplay) {
        captureDisplay_ = std::string(captureDisplay);
        probePending_ = true;
    }
    if (!probePending_ || streaming) {
        return false;
    }
    probePending_ = false;
    return true;
}

}  // namespace oru

#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/FileWatch.h"

namespace oru {

// What the one-second timer has to do again. The timer keeps its pace, but a tick in which
// nothing changed reads no file and touches no screen: the files it used to read every
// second (the engine's status, the encoder settings, the autostart entry) are watched.
class HostTick {
  public:
    HostTick(std::filesystem::path statusFile, std::filesystem::path encoderSettingsFile,
             std::filesystem::path autostartEntry);

    // Takes what changed since the last tick; once per tick, before the questions below.
    void Look();

    // The engine's status is read while an engine runs or is being started, and otherwise
    // only when its file changed: the view of an unchanged file was applied already.
    bool EngineStatusDue(bool engineActive) const { return engineActive || statusChanged_; }

    // A new encoder probe may be due when the settings or the capture display changed; a
    // change during a stream waits until the stream is over, as the probe does.
    bool EncoderProbeDue(std::string_view captureDisplay, bool streaming);

    // The start entry of the tray menu may read otherwise (the desktop's autostart settings).
    bool TrayMenuDue() const { return autostartChanged_; }

  private:
    enum File { kStatus, kEncoderSettings, kAutostart };
    platform::FileWatch watch_;
    bool statusChanged_ = false;
    bool autostartChanged_ = false;
    bool probePending_ = false;
    std::optional<std::string> captureDisplay_;
};

}  // namespace oru

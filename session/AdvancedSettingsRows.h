#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/AdvancedSettingsModel.h"
#include "session/AudioDevices.h"
#include "session/EncoderSettings.h"

// Every row of the advanced settings window, page by page, built from what the application
// knows when the window opens. The window itself only draws them; the rules that enable,
// show and check them live in AdvancedSettingsModel.
namespace oru {

class SettingsStore;

// Shown for the PC's address when no local address toward the receiver can be found.
inline constexpr const char* kLoopbackHostAddress = "127.0.0.1";

// What the rows are made of. The application fills it each time the window opens.
struct AdvancedFieldSources {
    // The text of a text-table key in the current language.
    std::function<std::string(std::string_view key)> text;
    // The stored preferences: switches, audio device, gamepad choice, application profiles.
    SettingsStore& settings;
    // The process-wide language preference: 0 automatic, 1 Indonesian, 2 English.
    std::uint32_t language = 0;
    // The outputs the engine can capture, as it lists them, and the id of the one it would
    // capture now ("default" for the Windows default output).
    std::vector<AudioDevice> audioDevices;
    std::string capturedAudioDevice = "default";
    // The engine's "status.json" text; "" when there is none.
    std::string engineStatus;
    // The probed gamepad driver status, as the user reads it.
    std::string gamepadStatus;
    // The PC's IPv4 address toward the selected receiver; std::nullopt when it cannot be found.
    std::optional<std::string> hostAddress;
    // The encoder capability summary.
    std::string encoderStatus;
    // The current content of "encoder-settings.ini".
    EncoderOptions encoderOptions = DefaultEncoderOptions();
};

// The window's rows in the order it shows them: General, Audio, Video, Input, Network,
// Applications (the profile choice, then the seven fields of each profile), the encoder
// status, then one row per encoder option (BuildEncoderFields).
std::vector<AdvancedSettingsField> BuildAdvancedFields(const AdvancedFieldSources& sources);

}  // namespace oru

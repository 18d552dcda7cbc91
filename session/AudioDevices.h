#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// The audio outputs the streaming engine can capture, as it lists them itself; the Host offers
// them as choices for the PC audio device whose sound is streamed.
namespace oru {

inline constexpr const char* kListAudioDevicesSwitch = "--list-audio-devices";

struct AudioDevice {
    std::string id;    // what the engine is given back to capture this output; never empty
    std::string name;  // the output's name for people

    bool operator==(const AudioDevice&) const = default;
};

// The devices of the engine's "--list-audio-devices" output, in the order listed. Each
// object is read from its "id" member onward up to the next one, so its "name" follows its
// "id"; an object with an empty id is left out, one without a name gets an empty name.
std::vector<AudioDevice> ParseAudioDevices(std::string_view output);

// Asks `engine` for its audio outputs through an engine probe. Throws std::runtime_error
// "Streaming engine unavailable" when the engine cannot be started.
std::vector<AudioDevice> ListAudioDevices(const std::filesystem::path& engine);

}  // namespace oru

#include "session/AudioDevices.h"

#include <stdexcept>

#include "base/JsonFields.h"
#include "session/EngineProbe.h"

// What the engine prints for "--list-audio-devices", one object per output:
//
//   [{"id":"alsa_output.pci-0000_00_1f.3.analog-stereo","name":"Built-in Audio Analog Stereo"},
//    {"id":"bluez_output.00_1B_66_A1_B2_C3.1","name":"WH-1000XM4"}]
namespace oru {
namespace {

constexpr std::string_view kIdMember = "\"id\"";
constexpr std::string_view kBlanks = " \t\r\n";

// Where the next "id" member starts at or after `from`: the quoted name followed by its ':'.
// An "id" that is followed by anything else is a value ("name":"id"), not a member.
std::size_t FindIdMember(std::string_view text, std::size_t from) {
    for (std::size_t at = text.find(kIdMember, from); at != std::string_view::npos;
         at = text.find(kIdMember, at + 1)) {
        const std::size_t next = text.find_first_not_of(kBlanks, at + kIdMember.size());
        if (next != std::string_view::npos && text[next] == ':') {
            return at;
        }
    }
    return std::string_view::npos;
}

}  // namespace

std::vector<AudioDevice> ParseAudioDevices(std::string_view output) {
    std::vector<AudioDevice> devices;
    for (std::size_t at = FindIdMember(output, 0); at != std::string_view::npos;) {
        const std::size_t next = FindIdMember(output, at + kIdMember.size());
        // Bounded by the next device, so a device without a name never takes the next one's.
        const std::string_view object = output.substr(at, next - at);
        std::string id = JsonFieldText(object, "id");
        if (!id.empty()) {
            devices.push_back({std::move(id), JsonFieldText(object, "name")});
        }
        at = next;
    }
    return devices;
}

std::vector<AudioDevice> ListAudioDevices(const std::filesystem::path& engine) {
    const EngineProbeResult probe = RunEngineProbe(engine, {kListAudioDevicesSwitch});
    if (!probe.started) {
        throw std::runtime_error(kEngineUnavailable);
    }
    return ParseAudioDevices(probe.output);
}

}  // namespace oru

// Input: the output of the engine's audio device list, e.g.
//
//   [{"id":"alsa_output.pci-0000_00_1f.3.analog-stereo","name":"Built-in Audio Analog Stereo"}]
//
// The engine is a separate program; whatever it prints must not crash the Host, and every
// device it lists with the scanner's escapes must come back exactly, in order.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "session/AudioDevices.h"

namespace {

using oru::fuzz::Check;

std::size_t Occurrences(std::string_view text, std::string_view part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string_view::npos;
         at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

std::string Quoted(std::string_view text) {
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '\\' || c == '"') {
            quoted += '\\';
            quoted += c;
        } else if (c == '\n') {
            quoted += "\\n";
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

// Devices made of the input's pieces between NUL bytes, taken in pairs as id and name.
std::vector<oru::AudioDevice> DevicesFrom(std::string_view input) {
    std::vector<std::string> pieces;
    for (std::size_t start = 0; start <= input.size();) {
        const std::size_t end = std::min(input.find('\0', start), input.size());
        pieces.emplace_back(input.substr(start, end - start));
        start = end + 1;
    }
    std::vector<oru::AudioDevice> devices;
    for (std::size_t i = 0; i + 1 < pieces.size(); i += 2) {
        if (!pieces[i].empty()) {
            devices.push_back({pieces[i], pieces[i + 1]});
        }
    }
    return devices;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const std::vector<oru::AudioDevice> parsed = oru::ParseAudioDevices(input);
    Check(parsed.size() <= Occurrences(input, "\"id\""), "a device per \"id\" at most");
    Check(std::ranges::none_of(parsed, [](const auto& device) { return device.id.empty(); }),
          "every device has an id");

    const std::vector<oru::AudioDevice> devices = DevicesFrom(input);
    std::string listed = "[";
    for (const oru::AudioDevice& device : devices) {
        listed += (listed.size() > 1 ? ",{\"id\":" : "{\"id\":") + Quoted(device.id) +
                  ",\"name\":" + Quoted(device.name) + "}";
    }
    listed += "]";
    Check(oru::ParseAudioDevices(listed) == devices, "listed devices read back unchanged");
    return 0;
}

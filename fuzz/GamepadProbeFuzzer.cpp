// Input: what the engine printed for "--probe-gamepad", e.g.
//
//   {"backend":"virtualhid","profile":"ds5","available":true}
//
// The engine is a separate program; whatever it prints, the driver status made of it is one of
// the known states, names a driver, and changes the device's status only as the probe may.

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/FuzzCheck.h"
#include "session/GamepadSupport.h"

namespace {

using oru::DriverStatus;
using oru::fuzz::Check;

constexpr std::array<std::string_view, 5> kStates = {oru::kStateUnknown, oru::kStateNotInstalled,
                                                     oru::kStateReady, oru::kStateRestartRequired,
                                                     oru::kStateUnavailable};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    for (const std::string_view deviceState : kStates) {
        const DriverStatus device{.name = "uinput",
                                  .installed = true,
                                  .version = "6.1.0",
                                  .state = std::string(deviceState)};
        const DriverStatus status = oru::ApplyGamepadProbe(device, input);
        Check(std::ranges::find(kStates, status.state) != kStates.end(), "a known state");
        if (status.name == oru::kVirtualHidName) {
            Check(status.version.empty(), "the broker has no version");
            Check((status.state == oru::kStateReady) == status.installed,
                  "the broker is ready exactly when it is there");
            Check(status.state == oru::kStateReady || status.state == oru::kStateUnavailable,
                  "the broker is ready or unavailable");
        } else {
            Check(status.name == device.name && status.installed == device.installed &&
                      status.version == device.version,
                  "the probe changes only the device's state");
            Check(status.state == device.state || status.state == oru::kStateUnavailable,
                  "the device's state stays or becomes unavailable");
            Check(deviceState != oru::kStateRestartRequired || status.state == device.state,
                  "a pending restart outweighs the probe");
        }
        Check(oru::ApplyGamepadProbe(device, std::nullopt) == device,
              "no output leaves the device as it is");
        // The first "backend" and "available" count, whatever follows.
        const DriverStatus broker =
            oru::ApplyGamepadProbe(device, R"({"backend":"virtualhid","available":true,)" + input);
        Check(broker.name == oru::kVirtualHidName && broker.state == oru::kStateReady,
              "a leading answer decides");
    }
    return 0;
}

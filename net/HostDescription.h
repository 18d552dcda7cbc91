#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "net/ControlServerContext.h"

// The Host as receivers see it when they look for it: the answer to a discover datagram.
namespace oru {

inline constexpr std::string_view kHostProduct = "ORU Stream Host";
inline constexpr std::string_view kHostAppVersion = "0.3.62";

struct HostDescription {
    std::string name;    // the computer name
    std::string hostId;  // "HostClientId"
    std::string state;   // "available", "starting" or "streaming"
    bool steamInstalled = false;
    GamepadDriverReport gamepadDriver;
};

// One JSON object, members in a fixed order, no blanks, no line feed at its end:
//
//   {"product":"ORU Stream Host","name":"DESKTOP-7QK2","hostId":"{9F1C...}","os":"windows",
//    "appVersion":"0.3.62","protocolVersion":3,"enginePort":48300,"controlPort":48301,
//    "state":"available","launchModes":["desktop"],"gamepadDriver":{"name":"ViGEmBus",
//    "installed":true,"version":"1.22.0","status":"ready"}}
std::string ComposeHostDescription(const HostDescription& description);

// The "state" member: the engine's own state while it runs ("streaming" stays, "ready" is
// "available", anything else or an unreadable status file is "starting"), else "available".
std::string EngineStateName(bool engineRunning, std::optional<std::string_view> statusText);

// The description of this Host now: computer name, client id, engine state (from
// "status.json" in the data directory), Steam, gamepad driver.
HostDescription DescribeHost(const ControlServerContext& context);

}  // namespace oru

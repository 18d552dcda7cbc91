#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "net/ControlClient.h"
#include "net/DeviceAuthorization.h"

// Connecting to a receiver before a cast: its protocol is checked and its device identifier
// learned, it is asked for an access code without anyone typing one, and the code (that one
// or the one the user typed) is proven by reading the receiver's capabilities with it.
namespace oru {

// How a worker asks a receiver something; the Host sends through SendControlRequest, tests
// through whatever receiver they stand up.
using ControlSender = std::function<ControlResponse(const ControlRequest&)>;

// A sender through the control client; `context` must outlive it.
ControlSender SenderFor(const ControlClientContext& context);

inline constexpr std::chrono::milliseconds kConnectCallTimeout{5000};
inline constexpr std::chrono::milliseconds kCompatibilityCheckTimeout{1500};
// The only receiver protocol the Host speaks, as "/v1/info" reports it.
inline constexpr std::string_view kReceiverProtocol = "2";

// The selected receiver and what the window asks of it, copied into the worker.
struct ConnectRequest {
    std::string name;
    std::string address;
    std::string deviceId;
    std::string code;  // the access-code field's text
    std::uint64_t generation = 0;
    // Passed through for the cast that follows a successful connect.
    bool cast = false;
    std::string launchMode;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

struct ConnectResult {
    bool success = false;
    std::string message;
    std::string address;
    std::string name;   // the request's, or the one the receiver reported when it had none
    std::string token;  // the access code that worked
    bool requiresCode = false;
    std::uint64_t generation = 0;
    bool cast = false;
    std::string launchMode;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::optional<ReceiverIdentityChange> identityChange;
};

struct ConnectServices {
    ControlSender send;  // required
    // Remembers the device identifier a receiver reported for its address. Empty: the
    // control client's own memory of "/v1/info" answers is enough.
    std::function<void(std::string_view address, std::string_view deviceId)> rememberDeviceId;
};

// The worker body of a connect: blocking, never throws.
ConnectResult ConnectReceiver(const ConnectRequest& request, const ConnectServices& services);

// Whether the receiver at `address` answers "/v1/info" with the Host's protocol, within
// kCompatibilityCheckTimeout.
bool IsCompatibleReceiver(std::string_view address, const ControlSender& send);

}  // namespace oru

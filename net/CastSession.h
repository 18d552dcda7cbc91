#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "net/CastSettings.h"
#include "net/DeviceAuthorization.h"
#include "net/ReceiverConnect.h"

// The cast worker: reads the receiver's settings, asks before taking over a receiver another
// host uses, starts the engine and tells the receiver where to connect. Everything outside
// the network (the user's answer, the engine, the application launched for the stream) comes
// in as callables, so the sequence runs the same in the Host and against a test receiver.
namespace oru {

inline constexpr std::chrono::milliseconds kCastCallTimeout{25'000};
inline constexpr int kCastAttempts = 3;
// The pause after a failed attempt grows with the attempt's number: 250, then 500 ms.
inline constexpr std::chrono::milliseconds kCastRetryStep{250};
// The sentence after a stop, the same in every language.
inline constexpr std::string_view kStreamingStopped = "Streaming dihentikan.";
inline constexpr std::string_view kHelperWindowClosed = "ORU Padlink closed.";

struct CastResult {
    bool success = false;
    std::string message;
    std::string name;  // the receiver's "device"
    std::optional<ReceiverIdentityChange> identityChange;
};

struct CastServices {
    ControlSender send;                      // required
    std::function<std::string()> readEpoch;  // required: the device authorization epoch now
    std::string clientId;                    // the Host client identifier
    std::string hostName;                    // the computer name; "" when it cannot be read
    // The local address the routing table uses towards the receiver; "" when unknown.
    std::function<std::string(std::string_view receiverAddress)> localAddress;
    // Asks the user, on the UI thread, whether to ask the receiver for a takeover: a Yes/No
    // warning with No as default. True for Yes. Required.
    std::function<bool(const std::string& title, const std::string& text)> askTakeover;
    // The engine supervisor's LaunchEngine, its lastEngineError, its session token of the
    // launch and StopEngine. Required.
    std::function<bool(const StreamSettings& settings, bool replaceStreaming,
                       std::string_view launchMode)>
        launchEngine;
    std::function<std::string()> lastEngineError;
    std::function<std::uint64_t()> sessionToken;
    std::function<void()> stopEngine;
    // True when the stream captures the companion helper's window and that window is gone.
    // Empty: never.
    std::function<bool()> captureSourceGone;
    // Launches the application of the stream once the receiver has accepted; throws with
    // the text to show. Empty: nothing to launch.
    std::function<void(std::string_view launchMode)> launchApplication;
    // The bitrate the engine streams at, for the quality-change message. Empty: the
    // settings' own.
    std::function<std::int32_t(const StreamSettings& settings)> effectiveBitrate;
    // How the worker waits between cast attempts. Empty: it sleeps.
    std::function<void(std::chrono::milliseconds)> sleep;
};

// The worker body of a cast: blocking, never throws. Once the engine was launched, any
// failure stops it again.
CastResult CastToReceiver(const CastRequest& request, const CastServices& services);

// The body of "/v1/stop": {"clientId":"…"}.
std::string StopCastBody(std::string_view clientId);

struct StopResult {
    bool success = false;
    std::string message;  // "Streaming dihentikan." or the call's message
};

// The worker body of the stop command: tells the receiver, then stops the engine whatever
// the receiver answered.
StopResult StopCast(std::string_view address, std::string_view token, std::string_view clientId,
                    const ControlSender& send, const std::function<void()>& stopEngine);

}  // namespace oru

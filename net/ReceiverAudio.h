#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/ReceiverConnect.h"

// What the receiver's audio path can play, and a test tone through each of its speakers in
// the channel layout its stream settings ask for.
namespace oru {

inline constexpr std::chrono::milliseconds kAudioCallTimeout{5000};
inline constexpr std::string_view kAudioTestPath = "/v1/audio-test";
// When the capabilities carry no "audio" object there is nothing to report.
inline constexpr std::string_view kNoAudioPath = "Receiver did not report its audio path";

struct ReceiverAudioResult {
    bool success = false;
    std::string message;  // the report, or what ended the check
    // The receiver's key is unknown or changed: for the user's review.
    std::optional<ReceiverIdentityChange> identityChange;
};

// The report of a capabilities answer's "audio" object: route, PCM channels and the
// pass-through formats it marks true; "" when there is no such object.
std::string AudioPathReport(std::string_view capabilities);

// "Stereo 2.0 (2 kanal)" and the surround layouts; "" for a count without a layout.
std::string_view ChannelLayoutText(std::int32_t channels);

// The body of "/v1/audio-test": {"channels":6}.
std::string AudioTestBody(std::int32_t channels);

// The worker bodies: blocking, never throw.
ReceiverAudioResult CheckReceiverAudio(std::string_view address, std::string_view token,
                                       const ControlSender& send);
ReceiverAudioResult TestReceiverSpeakers(std::string_view address, std::string_view token,
                                         const ControlSender& send);

}  // namespace oru

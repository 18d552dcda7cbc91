#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// What a cast to a receiver is made of, worked out from the receiver's own answers: the
// receiver keeps the stream settings ("streamSettings" in its capabilities), the Host checks
// them against what the receiver says it can show and tells it where to connect. A
// capabilities answer reads, shortened:
//
//   {"streamSettings":{"width":1920,"height":1080,"fps":60,"bitrate":20,"codec":"auto",...},
//    "display":{"maxRefreshRate":60.0,"hdr10Display":false},"sessionRefreshRate":60.0,
//    "h264":{"p1080_60":true},"hevcHdr":{"p4k_60":true},"audio":{...},"network":{...}}
namespace oru {

// Where the engine listens for the receiver's media connection.
inline constexpr std::int32_t kEngineStreamPort = 48300;
// The name the Host gives itself when the computer's name cannot be read or sent.
inline constexpr std::string_view kDefaultHostName = "Windows PC";

// A cast as the Host window (or a receiver's accepted request) hands it to the worker.
struct CastRequest {
    std::string address;  // the receiver's IPv4 text
    std::string token;    // the four-character access code, sent as bearer token
    std::string epoch;    // the device authorization epoch when the cast was asked for
    std::string launchMode;
    std::int32_t width = 0;  // a session size the receiver asked for; 0 and 0 for none
    std::int32_t height = 0;
    bool replaceStreaming = false;  // a quality change of the running stream
    bool gamepadAvailable = false;
};

struct StreamSettings {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t fps = 0;
    std::int32_t bitrate = 0;  // Mbps
    bool automaticBitrate = false;
    std::string codec;
    std::string framePacing;
    bool hdr = false;
    bool touchscreenTrackpad = false;
    std::int32_t audioChannels = 0;
    bool unlockFps = false;
    bool fullRange = false;
    bool stretch = false;
    bool playAudioOnPc = false;
    bool desktopMouse = false;

    bool operator==(const StreamSettings&) const = default;
};

// Reads the receiver's "streamSettings" object. A missing or non-numeric integer is 0; a
// flag is on only for a bare true. Every flag must be a bare true or false: one that is
// missing or holds anything else sets the bitrate to 0, so the settings fail the check.
StreamSettings ReadStreamSettings(std::string_view object);

// Resolution, frame pacing, audio channels, frame rate, bitrate 1 to 100 Mbps, codec, and
// no HDR with H.264.
bool AreStreamSettingsValid(const StreamSettings& settings);

// The member naming a picture mode in the receiver's codec objects: "p1080_60", "p4k_60".
std::string StreamModeKey(std::int32_t width, std::int32_t height, std::int32_t fps);

// Whether the receiver can show the settings: frame rate within its display's refresh rate
// (unless unlocked), an HDR display for HDR, and the mode marked true in the object of at
// least one candidate codec ("h264", "hevc", "av1" for "auto"; "hevcHdr" and so on with HDR).
bool IsSupportedByReceiver(const StreamSettings& settings, std::string_view capabilities);

// Takes a session size the receiver asked for: both sides at most the settings' own, and the
// object text rewritten so that every "width" and "height" member carries the new size.
// False, with nothing changed, when the size is larger than the settings allow.
bool ApplySessionSize(StreamSettings& settings, std::string& objectText, std::int32_t width,
                      std::int32_t height);

// With "limited" frame pacing the stream stays just under the receiver session's refresh
// rate: a 60 Hz session turns 60 fps into 59. Other pacings, and sessions reporting less
// than 2 Hz, keep the frame rate.
std::int32_t LimitedFrameRate(const StreamSettings& settings, double sessionRefreshRate);

// A number member of a receiver's answer (first occurrence, any nesting); `fallback` when it
// is missing or not a number.
double JsonFieldNumber(std::string_view text, std::string_view key, double fallback);

// The receiver's stream settings object of a capabilities answer; "" when there is none.
std::string StreamSettingsObject(std::string_view capabilities);

// Everything the body of the cast request is made of.
struct CastBodyInputs {
    std::string hostAddress;  // the local address towards the receiver
    std::string clientId;
    std::string hostName;
    StreamSettings settings;  // the final ones
    std::string pcSettings;   // the receiver's object text, as rewritten for a session size
    std::uint64_t transportToken = 0;
    bool gamepadAvailable = false;
    bool requestTakeover = false;
};

// The body of "/v1/oru-cast", members in the receiver's order. Texts are escaped, so a
// computer name with a quote or a backslash still gives valid JSON; a name that is not UTF-8
// is sent as kDefaultHostName. std::nullopt when "pcSettings" is not a valid JSON object
// (the receiver's own text is passed through and must not break the body).
std::optional<std::string> CastBody(const CastBodyInputs& inputs);

// The name the Host gives receivers: the computer name, or kDefaultHostName when it has
// none or it is not UTF-8.
std::string_view CastHostName(std::string_view computerName);

// Whether the text is one valid JSON value (RFC 8259) in UTF-8.
bool IsValidJson(std::string_view text);

// Who the receiver is streaming for, from its "/v1/status" answer.
struct ReceiverStatus {
    std::string state;
    std::string activeClientId;
    std::string activeHost;
};

ReceiverStatus ReadReceiverStatus(std::string_view body);

// Streaming or starting for anyone.
bool IsReceiverBusy(const ReceiverStatus& status);
// The stream is this Host's: its client id, or, when the receiver names no client, the name
// it sends (CastHostName of `hostName`).
bool IsOwnStream(const ReceiverStatus& status, std::string_view clientId,
                 std::string_view hostName);

// The takeover question after the localized "Receiver is being used by": the other host's
// name ("PC lain" when it has none), with the control characters a receiver could put in it
// to fake lines of the question left out, and the fixed request sentence.
std::string TakeoverQuestionText(std::string_view usedBy, std::string_view activeHost);

}  // namespace oru

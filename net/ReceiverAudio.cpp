/*
 * Reads a receiver's "/v1/capabilities" and then either reports its audio path or plays a speaker
 * test in the channel count its stream settings give. Both public checks run inside Guarded, so an
 * exception becomes a failed result. Both also keep a receiver identity change from a failed
 * response. AudioPathReport and ChannelLayoutText format the findings from the two fixed tables
 * below.
 */
#include "net/ReceiverAudio.h"

#include <exception>

#include "app/Text.h"
#include "base/JsonFields.h"
#include "net/CastSettings.h"

namespace oru {
namespace {

constexpr std::string_view kLineEnd = "\r\n";

struct PassThroughFormat {
    std::string_view key;
    std::string_view name;
};

// The report lists the formats in table order. Each key is looked up in the "audio" object and
// counts only when its raw text is exactly "true".
constexpr PassThroughFormat kPassThroughFormats[] = {
    {"ac3", "Dolby Digital"},
    {"eac3", "Dolby Digital Plus"},
    {"eac3Joc", "Dolby Atmos (E-AC-3 JOC)"},
    {"dts", "DTS"},
    {"dtsHd", "DTS-HD"},
    {"trueHd", "Dolby TrueHD"},
};

struct ChannelLayout {
    std::int32_t channels;
    std::string_view text;
};

// The same words in every language, as the receiver's own speaker test names them.
constexpr ChannelLayout kChannelLayouts[] = {
    {2, "Stereo 2.0 (2 kanal)"},
    {6, "Surround 5.1 (6 kanal)"},
    {8, "Surround 7.1 (8 kanal)"},
};

ReceiverAudioResult Failed(std::string message) {
    return ReceiverAudioResult{
        .success = false, .message = std::move(message), .identityChange = {}};
}

// The identity change is copied only when the response flags one.
ReceiverAudioResult Failed(const ControlResponse& response) {
    ReceiverAudioResult result = Failed(response.message);
    if (response.hasIdentityChange) {
        result.identityChange = response.identityChange;
    }
    return result;
}

// Runs the body and turns a thrown standard exception into a failure with its what() text appended
// to a fixed message; anything else thrown gets a second fixed message.
ReceiverAudioResult Guarded(const auto& body) {
    try {
        return body();
    } catch (const std::exception& error) {
        return Failed(std::string(Text("host_message_74")) + error.what());
    } catch (...) {
        return Failed(std::string(Text("host_message_75")));
    }
}

// Both checks start with this same call, sent with the token.
ControlResponse ReadCapabilities(std::string_view address, std::string_view token,
                                 const ControlSender& send) {
    return send(ControlRequest{.address = std::string(address),
                               .token = std::string(token),
                               .method = "GET",
                               .path = "/v1/capabilities",
                               .body = {},
                               .timeout = kAudioCallTimeout,
                               .deviceId = {}});
}

}  // namespace

std::string AudioPathReport(std::string_view capabilities) {
    const std::string audio = JsonFieldObject(capabilities, "audio");
    // With no "audio" object, the empty report makes CheckReceiverAudio fail with kNoAudioPath.
    if (audio.empty()) {
        return {};
    }
    const std::string route = JsonFieldText(audio, "route");
    const std::string label = JsonFieldText(audio, "routeLabel");
    std::string report(Text("host_message_109"));
    // Example: route "hdmi" with label "HDMI ARC" prints "HDMI ARC (hdmi)". A label equal to the
    // route, or no label, prints the route alone, which may itself be empty.
    if (label.empty() || label == route) {
        report.append(route);
    } else {
        report.append(label);
        if (!route.empty()) {
            report.append(" (").append(route).append(")");
        }
    }
    report.append(kLineEnd);
    // A missing "pcmMaxChannels" shows as 0.
    report.append(Text("host_message_110"))
        .append(std::to_string(JsonFieldInt(audio, "pcmMaxChannels", 0)))
        .append(kLineEnd);
    std::string formats;
    for (const PassThroughFormat& format : kPassThroughFormats) {
        if (JsonFieldText(audio, format.key) == "true") {
            // Formats are joined with ", ", as in "Dolby Digital, DTS"; when none is true, a
            // separate text replaces the list.
            formats.append(formats.empty() ? "" : ", ").append(format.name);
        }
    }
    if (formats.empty()) {
        report.append(Text("host_message_112"));
    } else {
        report.append(Text("host_message_111")).append(formats);
    }
    return report.append(kLineEnd);
}

std::string_view ChannelLayoutText(std::int32_t channels) {
    // Linear search over the three layouts: 2, 6 and 8 match, and any other count gives an empty
    // view.
    for (const ChannelLayout& layout : kChannelLayouts) {
        if (layout.channels == channels) {
            return layout.text;
        }
    }
    return {};
}

std::string AudioTestBody(std::int32_t channels) {
    return "{\"channels\":" + std::to_string(channels) + "}";
}

ReceiverAudioResult CheckReceiverAudio(std::string_view address, std::string_view token,
                                       const ControlSender& send) {
    return Guarded([&] {
        const ControlResponse capabilities = ReadCapabilities(address, token, send);
        if (!capabilities.success) {
            return Failed(capabilities);
        }
        std::string report = AudioPathReport(capabilities.body);
        if (report.empty()) {
            return Failed(std::string(kNoAudioPath));
        }
        return ReceiverAudioResult{
            .success = true, .message = std::move(report), .identityChange = {}};
    });
}

ReceiverAudioResult TestReceiverSpeakers(std::string_view address, std::string_view token,
                                         const ControlSender& send) {
    return Guarded([&] {
        const ControlResponse capabilities = ReadCapabilities(address, token, send);
        if (!capabilities.success) {
            return Failed(capabilities);
        }
        // The channel count comes from the stream settings in the same capabilities answer;
        // invalid settings stop the test before anything is played.
        const StreamSettings settings = ReadStreamSettings(StreamSettingsObject(capabilities.body));
        if (!AreStreamSettingsValid(settings)) {
            return Failed(std::string(Text("stream_invalid")));
        }
        const ControlResponse played =
            send(ControlRequest{.address = std::string(address),
                                .token = std::string(token),
                                .method = "POST",
                                .path = std::string(kAudioTestPath),
                                .body = AudioTestBody(settings.audioChannels),
                                .timeout = kAudioCallTimeout,
                                .deviceId = {}});
        if (!played.success) {
            return Failed(played);
        }
        // For a channel count with no layout, the line after the success text stays empty.
        return ReceiverAudioResult{
            .success = true,
            .message = std::string(Text("host_message_116"))
                           .append(kLineEnd)
                           .append(ChannelLayoutText(settings.audioChannels)),
            .identityChange = {}};
    });
}

}  // namespace oru

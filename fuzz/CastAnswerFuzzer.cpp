// Input: a receiver's answer to "/v1/capabilities" or "/v1/status" during a cast, e.g.
//
//   {"streamSettings":{"width":1920,"height":1080,"fps":60,"bitrate":20,"codec":"auto",...},
//    "display":{"maxRefreshRate":60.0,"hdr10Display":false},"sessionRefreshRate":60.0,
//    "h264":{"p1080_60":true}}
//   {"state":"streaming","activeClientId":"{...}","activeHost":"LAPTOP"}
//
// Whatever the receiver sends, reading it must not crash, the settings it passes on must be
// ones the engine accepts, the body of the cast must stay valid JSON, and the takeover
// question must not get lines of the receiver's making.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/JsonFields.h"
#include "fuzz/FuzzCheck.h"
#include "net/CastSettings.h"

namespace {

using oru::fuzz::Check;

// The fixed ending that TakeoverQuestionText must put after the host's name; stripping exactly
// this many characters isolates the part built from the receiver's text.
constexpr std::string_view kTakeoverSentence =
    ".\r\n\r\nKirim permintaan mengambil alih? Pengguna di receiver harus menyetujuinya.";

void CheckCapabilities(std::string_view capabilities) {
    // The settings object cut out of the capabilities may come back empty; otherwise it must run
    // from an opening brace to a closing one.
    std::string object = oru::StreamSettingsObject(capabilities);
    Check(object.empty() || (object.front() == '{' && object.back() == '}'),
          "the settings object is brace-delimited");
    oru::StreamSettings settings = oru::ReadStreamSettings(object);
    // Kept as read, so a refused ApplySessionSize can be shown to leave the settings untouched.
    const oru::StreamSettings asRead = settings;
    // A successful call must rewrite the object as well as the settings, since the object is
    // searched again afterwards.
    if (!oru::ApplySessionSize(settings, object, 1280, 720)) {
        Check(settings == asRead, "a refused session size changes nothing");
    } else {
        Check(settings.width == 1280 && settings.height == 720, "the session size is taken");
        // With the sample capabilities (width 1920), an applied 1280x720 must leave no
        // "width":1920 in the object; the asRead clause only excuses objects whose own width was
        // below 1280.
        Check(object.find("\"width\":1920") == std::string::npos || asRead.width < 1280,
              "no old width is left behind");
    }
    // Validity is judged after the session size, so the 1280x720 written above takes part in it.
    const bool valid = oru::AreStreamSettingsValid(settings);
    if (valid) {
        Check(settings.bitrate >= 1 && settings.bitrate <= 100, "a valid bitrate is 1 to 100");
        Check(!(settings.hdr && settings.codec == "h264"), "no HDR with h264");
    }
    (void)oru::IsSupportedByReceiver(settings, capabilities);
    // A missing sessionRefreshRate defaults to 0.0, which LimitedFrameRate must handle without
    // raising the frame rate.
    const double rate = oru::JsonFieldNumber(capabilities, "sessionRefreshRate", 0.0);
    const std::int32_t fps = oru::LimitedFrameRate(settings, rate);
    // With the sample's fps 60 and sessionRefreshRate 60.0, the result may stay at 60 or drop, but
    // never rise above settings.fps.
    Check(fps <= settings.fps, "the limit never raises the frame rate");
    if (valid) {
        Check(fps >= 1, "a valid frame rate stays positive");
    }

    // The client id and host name come from the receiver's own text, and the rewritten settings
    // object goes in as pcSettings, so hostile strings reach the string fields of the cast body.
    oru::CastBodyInputs inputs{.hostAddress = "127.0.0.1",
                               .clientId = oru::JsonFieldText(capabilities, "activeClientId"),
                               .hostName = oru::JsonFieldText(capabilities, "activeHost"),
                               .settings = settings,
                               .pcSettings = object,
                               .transportToken = 1,
                               .gamepadAvailable = false,
                               .requestTakeover = false};
    // CastBody may decline to build a body; only a body it does build must parse as JSON.
    if (const std::optional<std::string> body = oru::CastBody(inputs)) {
        Check(oru::IsValidJson(*body), "a cast body is valid JSON");
    }
}

void CheckStatus(std::string_view body) {
    const oru::ReceiverStatus status = oru::ReadReceiverStatus(body);
    // Busy must follow from the state alone, and only "streaming" or "starting" may cause it.
    if (oru::IsReceiverBusy(status)) {
        Check(status.state == "streaming" || status.state == "starting", "busy only by state");
    }
    const std::string question = oru::TakeoverQuestionText("Used by", status.activeHost);
    Check(question.ends_with(kTakeoverSentence), "the question ends with the fixed sentence");
    // Cutting off the fixed sentence leaves the prefix and the receiver's name; the sentence
    // itself holds CR and LF, so it stays out of the scan.
    const std::string_view named =
        std::string_view(question).substr(0, question.size() - kTakeoverSentence.size());
    for (const char c : named) {
        Check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F,
              "the receiver's name adds no control character");
    }
}

}  // namespace

// Every input is tried both as a capabilities answer and as a status answer.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    CheckCapabilities(input);
    CheckStatus(input);
    return 0;
}

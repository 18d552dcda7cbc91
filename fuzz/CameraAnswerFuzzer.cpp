// Input: a selector byte, then either the body of a phone's camera answer, e.g.
//
//   {"status":"error:Kamera sedang dipakai aplikasi lain"}
//
// (selector 0: read as the consent poll reads it), or a bit rate as the user types it in
// Mbps, e.g. " 12.5 " (selector 1). Nothing may crash; a status either keeps the request
// waiting or ends it with a text, and an accepted bit rate is 0 or within 0.1 to 200 Mbps.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/JsonFields.h"
#include "camera/CameraControl.h"
#include "fuzz/FuzzCheck.h"

namespace {

using oru::fuzz::Check;

void CheckStatus(std::string_view body) {
    const std::string status = oru::JsonFieldText(body, "status");
    const oru::camera::ConsentVerdict verdict = oru::camera::ClassifyConsentStatus(status);
    const bool waiting = verdict.state == oru::camera::ConsentState::Waiting;
    Check(waiting == (status == "pending" || status == "accepted"), "only two words wait");
    Check(!waiting || verdict.message.empty(), "a waiting request shows nothing");
    if (verdict.state == oru::camera::ConsentState::Failed) {
        Check("error:" + verdict.message == status, "an error shows its message alone");
    } else if (!waiting) {
        Check(!verdict.message.empty(), "an ended request says why");
    }
}

void CheckBitrate(std::string_view text) {
    const auto bitrate = oru::camera::ParseEncodingBitrate(text);
    if (bitrate) {
        Check(*bitrate == 0 || (*bitrate >= 100'000 && *bitrate <= 200'000'000),
              "a bit rate within the phone's limits");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    if ((data[0] & 1) == 0) {
        CheckStatus(text);
    } else {
        CheckBitrate(text);
    }
    return 0;
}

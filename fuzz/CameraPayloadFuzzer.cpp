// Input: a selector byte, then the payload of a camera capabilities or encoding range packet
// as the phone sends it, e.g. capabilities (hex)
//
//   00000004 00000001 00000000 00000001 4261636b  00000001 00000780 00000438 0000001e
//   (name "Back", back camera, no rotation, one mode: back 1920x1080 at 30)
//
// and an encoding range 0007a120 007a1200 003d0900 00000001 00000000. The selector's low bit
// picks the payload, the next bit the link version. Nothing may crash, and anything accepted
// must be something the Host can safely ask the phone for.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <stdexcept>

#include "camera/CameraLinkWire.h"
#include "fuzz/FuzzCheck.h"

namespace {

using oru::fuzz::Check;

void CheckCapabilities(std::span<const std::uint8_t> payload, int linkVersion) {
    oru::camera::CameraInfo info;
    try {
        info = oru::camera::ParseCapabilities(payload, linkVersion);
    } catch (const std::runtime_error&) {
        return;
    }
    Check(linkVersion == 2, "capabilities only on version 2");
    Check(info.name.size() <= 128, "names are bounded");
    Check(payload.size() == 16 + info.name.size() + 16 * info.modes.size(),
          "the whole payload is used");
    Check(info.facing <= 1 && oru::camera::IsValidRotation(info.rotation), "header fields valid");
    for (const oru::camera::CameraMode& mode : info.modes) {
        Check(mode.facing <= 1 && oru::camera::IsValidCameraMode(mode.width, mode.height, mode.fps),
              "every mode is one the link accepts");
        Check(oru::camera::IsAdvertisedConfiguration(info, mode, 0),
              "every advertised mode can be requested");
    }
}

void CheckEncodingRange(std::span<const std::uint8_t> payload, int linkVersion) {
    oru::camera::CameraEncodingRange range;
    try {
        range = oru::camera::ParseEncodingRange(payload, linkVersion);
    } catch (const std::runtime_error&) {
        return;
    }
    Check(linkVersion == 2 && payload.size() == 20, "ranges are 20 bytes on version 2");
    Check(range.minBitrate >= 1 && range.minBitrate <= range.defaultBitrate &&
              range.defaultBitrate <= range.maxBitrate && range.profile <= 2,
          "the range is ordered");
    Check(oru::camera::IsAcceptedEncodingRequest(range, range.bitrate, range.profile),
          "the phone's own choice can be requested back");
    Check(oru::camera::IsAcceptedEncodingRequest(range, 0, range.profile),
          "automatic bit rate is always possible");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::span<const std::uint8_t> payload(data + 1, size - 1);
    const int linkVersion = (data[0] & 2) != 0 ? 2 : 1;
    if ((data[0] & 1) == 0) {
        CheckCapabilities(payload, linkVersion);
    } else {
        CheckEncodingRange(payload, linkVersion);
    }
    return 0;
}

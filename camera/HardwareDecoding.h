#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
}

// The hardware decoding a build of the camera offers: VA-API on a render node on Linux. A
// build with none (Windows so far) decodes every picture on the CPU, as it does when no device
// can be opened.
namespace oru::camera {

// A device for decoding with `codec` on the hardware, or nullptr when there is none or it
// cannot be opened.
AVBufferRef* OpenHardwareDevice(const AVCodec* codec);

// The format of the device's pictures; AV_PIX_FMT_NONE when the build has no hardware decoding.
AVPixelFormat HardwareSurfaceFormat();

}  // namespace oru::camera

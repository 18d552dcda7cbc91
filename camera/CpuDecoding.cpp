#include "camera/HardwareDecoding.h"

// The Windows FFmpeg is built with the H.264 decoder alone, without Direct3D 11 video
// acceleration, so a request for hardware decoding falls back to the CPU as it does wherever
// the device cannot be created.
namespace oru::camera {

AVBufferRef* OpenHardwareDevice(const AVCodec*) {
    return nullptr;
}

AVPixelFormat HardwareSurfaceFormat() {
    return AV_PIX_FMT_NONE;
}

}  // namespace oru::camera

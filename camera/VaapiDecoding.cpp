/*
 * Picks hardware decoding for a codec. OpenHardwareDevice looks for a VA-API configuration that
 * the codec can use through a device context and opens that device. HardwareSurfaceFormat names
 * the surface format that decoded frames then arrive in.
 */
#include "camera/HardwareDecoding.h"

extern "C" {
#include <libavutil/hwcontext.h>
}

#include "platform/RenderNodes.h"

namespace oru::camera {

// A VA-API device on the first render node, or none. Any failure leaves software decoding.
AVBufferRef* OpenHardwareDevice(const AVCodec* codec) {
    // The codec's configurations are walked until avcodec_get_hw_config returns null. The first
    // VA-API entry with device-context support decides the result on its own.
    for (int index = 0;; ++index) {
        const AVCodecHWConfig* config = avcodec_get_hw_config(codec, index);
        if (config == nullptr) {
            return nullptr;
        }
        if (config->device_type != AV_HWDEVICE_TYPE_VAAPI ||
            (config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX) == 0) {
            continue;
        }
        // Only the first render node is tried. When there is none, or it fails to open, the codec
        // stays on software decoding.
        const auto nodes = platform::RenderNodes();
        AVBufferRef* device = nullptr;
        if (nodes.empty() || av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI,
                                                    nodes.front().c_str(), nullptr, 0) < 0) {
            return nullptr;
        }
        return device;
    }
}

AVPixelFormat HardwareSurfaceFormat() {
    return AV_PIX_FMT_VAAPI;
}

}  // namespace oru::camera

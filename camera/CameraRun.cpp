/*
 * Builds a camera session's run parts as closures over the Host's receiver and outputs, which are
 * captured by reference and so must outlive the parts; the data directory and the preview source
 * are moved into the closures. It also reports whether the loaded FFmpeg can decode H.264.
 */
#include "camera/CameraRun.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <utility>

#include "camera/CameraReceiver.h"

namespace oru::camera {

bool HasH264Decoder() {
    return avcodec_find_decoder(AV_CODEC_ID_H264) != nullptr;
}

CameraRunParts CameraPartsOf(CameraReceiver& receiver, CameraOutputs& outputs,
                             std::filesystem::path dataDirectory,
                             std::function<PreviewConverter::Options()> preview) {
    CameraRunParts parts;
    parts.hasH264Decoder = [] { return HasH264Decoder(); };
    parts.startLink = [&receiver, dataDirectory = std::move(dataDirectory)](bool hardware) {
        return receiver.Start(dataDirectory, hardware);
    };
    parts.startOutput = [&receiver, &outputs, preview = std::move(preview)] {
        // The preview options are fetched again at every start; an empty preview function falls
        // back to default-constructed options.
        StartCameraOutput(outputs, receiver, preview ? preview() : PreviewConverter::Options{});
        return outputs.label;
    };
    parts.linkStatus = [&receiver] { return receiver.Status(); };
    parts.stopOutput = [&outputs] { StopCameraOutput(outputs); };
    parts.stopLink = [&receiver] { receiver.Stop(); };
    return parts;
}

}  // namespace oru::camera

#pragma once

#include <filesystem>
#include <functional>

#include "camera/CameraOutput.h"
#include "camera/CameraSession.h"

namespace oru::camera {

class CameraReceiver;

// Whether the FFmpeg libraries the Host runs with can decode H.264.
bool HasH264Decoder();

// The run's parts made of the Host's receiver and outputs, which must outlive the session.
// `preview` is asked for the preview's callbacks and sizes at each start.
CameraRunParts CameraPartsOf(CameraReceiver& receiver, CameraOutputs& outputs,
                             std::filesystem::path dataDirectory,
                             std::function<PreviewConverter::Options()> preview);

}  // namespace oru::camera

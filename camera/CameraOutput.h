#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "camera/FrameSocketServer.h"
#include "camera/PreviewConverter.h"
#include "camera/WebcamOutput.h"

namespace oru::camera {

class CameraReceiver;

inline constexpr std::string_view kWebcamOutputLabel = "DirectShow";
inline constexpr std::string_view kFrameSocketOutputLabel = "Media Foundation";
inline constexpr std::uint32_t kWebcamWidth = 1280;
inline constexpr std::uint32_t kWebcamHeight = 720;
inline constexpr std::uint32_t kWebcamFps = 30;

// What the camera window keeps for the outputs across camera runs. The webcam output is
// created on first use and lives as long as this object, so that applications keep seeing
// the camera between runs; the frame socket and the preview belong to one run.
struct CameraOutputs {
    // Where the loopback video device is looked for.
    std::filesystem::path deviceFolder = "/dev";
    std::unique_ptr<WebcamOutput> webcam;
    std::unique_ptr<FrameSocketServer> frameSocket;
    std::unique_ptr<PreviewConverter> preview;
    std::string label;  // kWebcamOutputLabel, kFrameSocketOutputLabel or "" when stopped
};

// Starts the preview and the webcam for a started receiver: the loopback device at 1280 x
// 720, 30 pictures a second, when there is one; otherwise the frame socket for the virtual
// camera's media source. The preview takes `preview`'s callbacks and sizes; its frames and
// library are filled in here. Throws the failures of the chosen output and of the preview.
// `receiver` must stay alive until StopCameraOutput.
void StartCameraOutput(CameraOutputs& outputs, const CameraReceiver& receiver,
                       PreviewConverter::Options preview);

// Ends a camera run: the webcam goes on writing black (it stays listed by applications), the
// frame socket closes, the preview stops, and the label is cleared.
void StopCameraOutput(CameraOutputs& outputs);

}  // namespace oru::camera

/*
 * Starts and ends a camera run's outputs. The preview is always started; then either the loopback
 * webcam device or, when there is none, the frame socket server. Both the chosen output and the
 * preview pull the receiver's latest frame through callbacks made here. The webcam object outlives
 * each run: StopCameraOutput only deactivates it, while the frame socket and preview are
 * destroyed.
 */
#include "camera/CameraOutput.h"

#include <utility>

#include "camera/CameraReceiver.h"
#include "camera/ColorConverter.h"

namespace oru::camera {

void StartCameraOutput(CameraOutputs& outputs, const CameraReceiver& receiver,
                       PreviewConverter::Options preview) {
    if (!outputs.webcam) {
        outputs.webcam = std::make_unique<WebcamOutput>();
    }
    FrameSource source;
    // These lambdas hold the receiver by reference, which is why it must outlive the run.
    source.latestFrame = [&receiver] { return receiver.LatestFrame(); };

    preview.swscalePath = SwscalePath();
    preview.latestFrame = source.latestFrame;
    preview.waitForFrame = [&receiver](std::uint64_t& seen, std::chrono::milliseconds timeout) {
        return receiver.WaitForFrame(seen, timeout);
    };
    outputs.preview.reset();  // one preview thread at a time
    outputs.preview = std::make_unique<PreviewConverter>(std::move(preview));

    if (WebcamOutput::IsAvailable(outputs.deviceFolder)) {
        // Once the loopback device is chosen, no frame socket is made for this run.
        outputs.webcam->Start(source, kWebcamWidth, kWebcamHeight, kWebcamFps,
                              outputs.deviceFolder);
        outputs.label = kWebcamOutputLabel;
        return;
    }
    outputs.frameSocket = std::make_unique<FrameSocketServer>();
    outputs.frameSocket->Start(source);
    outputs.label = kFrameSocketOutputLabel;
}

void StopCameraOutput(CameraOutputs& outputs) {
    if (outputs.webcam) {
        outputs.webcam->Deactivate();
    }
    outputs.frameSocket.reset();
    outputs.preview.reset();
    outputs.label.clear();
}

}  // namespace oru::camera

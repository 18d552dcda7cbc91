// The main thread's side of the streaming engine: what the window chose for it to capture.
#include "app/HostApplication.h"
#include "screens/HostUi.h"
#include "session/EngineSupervisor.h"

namespace oru {

void HostApplication::FillCaptureSource(EngineStreamSettings& stream) const {
    if (!hostUi_) {
        return;
    }
    stream.captureOutput = hostUi_->captureDisplay();
    const screens::CaptureRegion& region = hostUi_->captureRegion();
    if (region.active()) {
        stream.captureRegion = CaptureRegion{.x = static_cast<std::int32_t>(region.x),
                                             .y = static_cast<std::int32_t>(region.y),
                                             .width = static_cast<std::int32_t>(region.width),
                                             .height = static_cast<std::int32_t>(region.height)};
    } else {
        stream.captureRegion.reset();
    }
    // A window is captured by its id; an application by its executable, so the engine follows
    // it across its windows and waits for it when it is not running yet.
    const screens::SourceEntry* source = hostUi_->selectedSource();
    stream.captureWindow = 0;
    stream.captureApplication.clear();
    stream.captureWindowTitle.clear();
    if (source != nullptr && !source->isMonitor()) {
        stream.captureWindowTitle = source->windowTitle;
        if (source->isApplication) {
            stream.captureApplication = source->applicationPath;
        } else {
            stream.captureWindow = source->window;
        }
    }
}

}  // namespace oru

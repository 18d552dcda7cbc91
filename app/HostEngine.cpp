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
}

}  // namespace oru

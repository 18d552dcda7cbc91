// The main thread's side of the streaming engine: what the window chose for it to capture,
// and the stop, which runs on a worker.
#include "app/HostApplication.h"
#include "app/Text.h"
#include "screens/HostUi.h"
#include "session/EngineSupervisor.h"

namespace oru {
namespace {

// The same text in every language.
constexpr const char* kStreamStopped = "Streaming dihentikan.";

}  // namespace

void HostApplication::StopStream() {
    if (stopInProgress_ || closing_) {
        return;
    }
    // Resetting the application, its undo command and the display restore can take a minute:
    // the window goes on answering meanwhile.
    EngineSupervisor* engine = engine_.get();
    if (!StartWorker(kTaskStopCast, [engine](HostTaskResult& result) {
            engine->StopEngine();
            result.succeeded = true;
            result.message = kStreamStopped;
        })) {
        return;
    }
    stopInProgress_ = true;
    if (hostUi_) {
        hostUi_->SetCommandText(screens::command::kStop, Text("host_message_100"));
        SetStatus(Text("host_message_99"));
    }
}

void HostApplication::OnStopResult(const HostTaskResult& result) {
    stopInProgress_ = false;
    hostUi_->SetCommandText(screens::command::kStop, std::nullopt);
    SetStatus(result.message);
}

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

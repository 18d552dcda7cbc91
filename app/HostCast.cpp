// Connecting to the receiver chosen in the window and casting to it, on the window's side: the
// window's state while a connect, a cast or a stop runs, the workers that do them, and what
// their results change. The workers themselves only talk to the receiver and the engine.
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "app/HostApplication.h"
#include "app/SettingsStore.h"
#include "app/Text.h"
#include "desktop/ShellRuntime.h"
#include "net/CastSession.h"
#include "net/ControlClient.h"
#include "net/DeviceAuthorization.h"
#include "net/Discovery.h"
#include "net/ReceiverConnect.h"
#include "platform/Network.h"
#include "platform/System.h"
#include "screens/HostUi.h"
#include "session/ApplicationSession.h"
#include "session/EngineSupervisor.h"
#include "session/ReceiverStabilityTest.h"

namespace oru {
namespace {

using namespace std::chrono_literals;

// The window's controls come back, and receivers stop hearing "busy", this long after a
// stream start began at the latest.
constexpr auto kStreamStartWindow = 15s;
// The launch mode that every window and tray cast asks for, and the one a receiver's stream
// request falls back to when it names none.
constexpr std::string_view kDesktopMode = "desktop";
// Appended to the "starting" status of a first cast. A replacing cast's status gets no suffix.
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
// The access code must have exactly this many characters before a connect is started from the code
// boxes or a cast is sent.
constexpr std::size_t kCodeLength = 4;

constexpr int kCommandReceiverField = screens::command::kReceiver;
constexpr int kCommandFind = screens::command::kFindReceivers;
constexpr int kCommandManualAddress = screens::command::kManualAddress;
constexpr int kCommandStart = screens::command::kStart;
constexpr int kCommandStop = screens::command::kStop;
constexpr int kCommandFirstCodeBox = screens::command::kCodeBox;
// Four code boxes, from kCodeBox to kCodeBox + 3, which matches kCodeLength; an edit in any of
// them is routed in OnCastCommand.
constexpr int kCommandLastCodeBox = screens::command::kCodeBox + 3;

// What the engine is asked for: the receiver's settings over the window's capture choice
// (FillCaptureSource, taken on the main thread when the cast starts).
EngineStreamSettings EngineSettingsOf(const StreamSettings& settings, EngineStreamSettings engine) {
    // `engine` arrives by value, so the caller's capture copy stays unchanged. Fields not set
    // here, such as the capture source, keep the window's choice.
    engine.width = settings.width;
    engine.height = settings.height;
    engine.fps = settings.fps;
    engine.bitrateMbps = settings.bitrate;
    engine.automaticBitrate = settings.automaticBitrate;
    engine.codec = settings.codec;
    engine.hdr = settings.hdr;
    engine.fullRange = settings.fullRange;
    engine.playAudioOnPc = settings.playAudioOnPc;
    engine.audioChannels = settings.audioChannels;
    return engine;
}

// Finds the local address the system would route through to reach the receiver. Port 0 is used
// because only the route matters. Returns "" for a non-IPv4 receiver address or when no route is
// found.
std::string LocalAddressTowards(std::string_view receiverAddress) {
    const auto target = platform::ParseIpv4(receiverAddress);
    if (!target) {
        return {};
    }
    const auto local = platform::RoutedLocalAddress({.address = *target, .port = 0});
    return local ? platform::FormatIpv4(*local) : std::string();
}

std::string NameOrAddress(const SavedReceiver& receiver) {
    return receiver.name.empty() ? receiver.address : receiver.name;
}

}  // namespace

// True between the engine's BeginStreamStart and EndStreamStart; every path in this file that ends
// a start also clears castDeadline_.
bool HostApplication::CastInProgress() const {
    return engine_->IsStreamStartInProgress();
}

bool HostApplication::engineRunning() const {
    return engine_->IsEngineRunning();
}

// Built anew on each call, including from worker threads, with the port taken from the environment
// rather than the settings.
ControlClientContext HostApplication::ReceiverClientContext() const {
    ControlClientContext context(settings_, environment_.engineDataDirectory);
    context.port = environment_.receiverControlPort;
    return context;
}

// Start, tray cast and stop are handled before the waiting guard, so Stop still works while a cast
// waits. Start only goes through StartCast with connected false, which first runs a connect with
// cast set.
void HostApplication::OnCastCommand(int id, int code) {
    if (id == kCommandStart) {
        StartCast(false, std::string(kDesktopMode), false, 0, 0);
    } else if (id == kTrayCommandCast) {
        BringToFront();
        StartCast(false, std::string(kDesktopMode), false, 0, 0);
    } else if (id == kCommandStop || id == kTrayCommandStop) {
        StopCast();
    } else if (castWaiting_ || FieldAddress().empty()) {
        // A new read now would make the running stream start's own connect a stale one.
        return;
    } else if (id == kCommandReceiverField && code == 1) {
        // The receiver field triggers a plain connect, with no cast, only when `code` is 1.
        StartConnect(false, std::string(kDesktopMode), 0, 0);
    } else if (id >= kCommandFirstCodeBox && id <= kCommandLastCodeBox &&
               hostUi_->AccessCode().size() == kCodeLength) {
        // A code box edit connects only once the code is complete. With three of four characters
        // typed, nothing happens.
        StartConnect(false, std::string(kDesktopMode), 0, 0);
    }
}

void HostApplication::ShowCastWaiting(bool waiting) {
    castWaiting_ = waiting;
    // The search-related controls also stay off while a search runs, even when no cast waits.
    const bool enabled = !waiting && !searching_;
    for (const int id : {kCommandFind, kCommandReceiverField, kCommandManualAddress}) {
        hostUi_->SetCommandEnabled(id, enabled);
    }
    hostUi_->SetCommandEnabled(kCommandStart, !waiting);
    hostUi_->SetCommandText(
        kCommandStart,
        waiting ? std::optional<std::string>(Text("host_message_101")) : std::nullopt);
    PublishPadlinkView();
}

// Ends a stream start whose window has passed, even if its worker has not answered yet. It waits
// while there is no window UI, and the deadline is reset first so it fires only once.
void HostApplication::CheckCastDeadline() {
    if (!castDeadline_ || std::chrono::steady_clock::now() < *castDeadline_ || !hostUi_) {
        return;
    }
    castDeadline_.reset();
    engine_->EndStreamStart();
    ShowCastWaiting(false);
}

// With `cast` true this opens the stream start window and disables the controls before the worker
// runs. With `cast` false it only pairs and reads the receiver.
void HostApplication::StartConnect(bool cast, std::string launchMode, std::int32_t width,
                                   std::int32_t height) {
    const std::string address = FieldAddress();
    if (address.empty()) {
        return;
    }
    const SavedReceiver* selected = receivers_.Selected();
    // No selection, or a selection for another address, means the address was typed. It is added
    // with an empty name and device id and then selected.
    if (selected == nullptr || selected->address != address) {
        // A typed address becomes an entry; the code the user typed beside it stays.
        receivers_.Select(receivers_.AddOrUpdate({"", address, ""}));
        RefreshReceiverList(address);
        selected = receivers_.Selected();
        // If selecting the new entry still yields nothing, the connect is dropped without touching
        // any cast state.
        if (selected == nullptr) {
            return;
        }
    }
    if (cast) {
        const auto now = std::chrono::steady_clock::now();
        engine_->BeginStreamStart(now);
        castDeadline_ = now + kStreamStartWindow;
        ShowCastWaiting(true);
    }
    // Each connect gets a new generation, and OnConnectResult drops any result with an older one.
    // For example, connects 5 and then 6 are started, so the answer to 5 is ignored.
    ++connectGeneration_;
    SetStatus(Text("host_message_38") + NameOrAddress(*selected));
    // The code is read on the main thread now; the worker only sees this copy.
    ConnectRequest request{.name = selected->name,
                           .address = selected->address,
                           .deviceId = selected->deviceId,
                           .code = hostUi_->AccessCode(),
                           .generation = connectGeneration_,
                           .cast = cast,
                           .launchMode = std::move(launchMode),
                           .width = width,
                           .height = height};
    const bool started = StartWorker(kTaskPair, [this, request](HostTaskResult& result) {
        const ControlClientContext context = ReceiverClientContext();
        result.connect = ConnectReceiver(
            request, ConnectServices{.send = SenderFor(context), .rememberDeviceId = {}});
        result.succeeded = result.connect->success;
        result.message = result.connect->message;
    });
    // If the worker never started, the stream start begun above is undone so the controls do not
    // stay disabled for the full 15 seconds.
    if (!started && cast) {
        castDeadline_.reset();
        engine_->EndStreamStart();
        ShowCastWaiting(false);
    }
}

void HostApplication::OnConnectResult(const HostTaskResult& result) {
    if (!result.connect) {
        // The worker failed before it had a result: a stream start it carried is over.
        if (CastInProgress() && castDeadline_) {
            castDeadline_.reset();
            engine_->EndStreamStart();
            ShowCastWaiting(false);
        }
        SetStatus(result.message);
        return;
    }
    const ConnectResult& connect = *result.connect;
    const SavedReceiver* selected = receivers_.Selected();
    // The result is stale when a newer connect or a revoke moved the generation, the selection
    // went away, or the selection now points at another address.
    if (connect.generation != connectGeneration_ || selected == nullptr ||
        selected->address != connect.address) {
        return;
    }
    // Copied because AddOrUpdate below may change the list that `selected` points into.
    const SavedReceiver receiver = *selected;
    // The connect's own start window ends here whether it worked or not. A successful cast opens a
    // fresh one in StartCast below.
    if (connect.cast) {
        // The cast takes over from here, or the start is over.
        castDeadline_.reset();
        engine_->EndStreamStart();
        ShowCastWaiting(false);
        hostUi_->SetCodeVisible(connect.requiresCode);
    }
    if (connect.success) {
        std::string name = receiver.name;
        // A name reported by the receiver replaces the saved one for this address and keeps the
        // saved device id.
        if (!connect.name.empty()) {
            name = connect.name;
            receivers_.AddOrUpdate({connect.name, receiver.address, receiver.deviceId});
            RefreshReceiverList(receiver.address);
        }
        // A token from the receiver becomes the access code in the boxes and is saved as the
        // paired code.
        if (!connect.token.empty()) {
            hostUi_->SetAccessCode(connect.token);
            NoteAccessCode();
            receivers_.SavePairedCode(hostUi_->AccessCode());
        }
        SetStatus((name.empty() ? receiver.address : name) + " - " + Text("stream_managed_tv"));
    } else {
        SetStatus(connect.message);
    }
    // The review can repeat the same connect, with the same cast flag, launch mode and size.
    if (connect.identityChange) {
        IdentityChangePayload review(*connect.identityChange, std::nullopt);
        review.repeat = [this, cast = connect.cast, mode = connect.launchMode,
                         width = connect.width,
                         height = connect.height] { StartConnect(cast, mode, width, height); };
        OnIdentityChange(review);
    }
    if (connect.success && connect.cast) {
        // connected is true here, which lets StartCast pass the waiting guard and skip the connect
        // step.
        StartCast(false, connect.launchMode, true, connect.width, connect.height);
    }
}

// The steps run in order: address present, local network ready, a connect first unless already
// connected or replacing, and then a full access code. Only after all of them are settings saved
// and the worker started.
void HostApplication::StartCast(bool replaceStreaming, std::string launchMode, bool connected,
                                std::int32_t width, std::int32_t height, int kind) {
    // While a cast waits, only a call that follows a finished connect may go on.
    if (!hostUi_ || (castWaiting_ && !connected)) {
        return;
    }
    const std::string address = FieldAddress();
    if (address.empty()) {
        SetStatus(Text("host_message_90"));
        hostUi_->FocusReceiverField();
        return;
    }
    // An environment hook, when set, replaces the built-in local network check.
    const LocalNetworkStatus network = environment_.checkLocalNetwork
                                           ? environment_.checkLocalNetwork(address)
                                           : CheckLocalNetwork(address);
    if (!network.found) {
        SetStatus(network.hint);
        hostUi_->ShowMessage(screens::ShownText::Key("local_network_not_ready"), network.hint);
        return;
    }
    // A fresh cast returns here. OnConnectResult calls StartCast again with connected true once
    // the receiver has answered.
    if (!replaceStreaming && !connected) {
        StartConnect(true, std::move(launchMode), width, height);
        return;
    }
    const std::string code = hostUi_->AccessCode();
    if (code.size() != kCodeLength) {
        SetStatus(Text("host_message_91"));
        // Focus moves to the first code box so the user can finish typing the code.
        runtime_->scene().SetFocus(hostUi_->NodeOf(kCommandFirstCodeBox));
        return;
    }
    hostUi_->SaveSelections();
    settings_.WriteString("TvAddress", address);
    receivers_.Save();
    // A new 15-second window starts here. On the connected path, OnConnectResult has already ended
    // the connect's window.
    const auto now = std::chrono::steady_clock::now();
    engine_->BeginStreamStart(now);
    castDeadline_ = now + kStreamStartWindow;
    ShowCastWaiting(true);
    SetStatus(replaceStreaming ? Text("host_message_92")
                               : Text("host_message_93") + std::string(kEllipsis));
    // Remembered so ChangeQuality can recast with the same mode.
    castLaunchMode_ = launchMode;

    // The epoch is read now. The worker's readEpoch reads it again, so a revoke during the cast
    // shows up as a changed epoch.
    const CastRequest request{.address = address,
                              .token = code,
                              .epoch = ReadEpoch(environment_.engineDataDirectory),
                              .launchMode = std::move(launchMode),
                              .width = width,
                              .height = height,
                              .replaceStreaming = replaceStreaming,
                              .gamepadAvailable = GamepadAvailable()};
    EngineStreamSettings capture;
    // The capture choice is read on the main thread and copied into the worker's lambdas.
    FillCaptureSource(capture);
    const std::string clientId = settings_.GetHostClientId();
    const std::string hostName = platform::ComputerName().value_or("");
    const bool started = StartWorker(kind, [this, request, capture, clientId,
                                            hostName](HostTaskResult& result) {
        const ControlClientContext context = ReceiverClientContext();
        // Raw pointers are captured, so the lambdas below reach the engine and the session from
        // the worker thread.
        EngineSupervisor* engine = engine_.get();
        ApplicationSession* session = applicationSession_.get();
        const std::filesystem::path dataDirectory = environment_.engineDataDirectory;
        CastServices services{
            .send = SenderFor(context),
            .readEpoch = [dataDirectory] { return ReadEpoch(dataDirectory); },
            .clientId = clientId,
            .hostName = hostName,
            .localAddress = LocalAddressTowards,
            .askTakeover =
                [this](const std::string& title, const std::string& text) {
                    // This blocks the worker until the main thread answers in OnWorkerQuestion, or
                    // the asker answers No.
                    auto question = std::make_shared<WorkerQuestion>();
                    // A post that fails drops the payload, whose asker then answers No.
                    Post(kWorkerQuestionMessage,
                         std::make_unique<WorkerQuestionPayload>(title, text, question));
                    return question->Wait();
                },
            .launchEngine =
                [engine, capture](const StreamSettings& settings, bool replace,
                                  std::string_view mode) {
                    // The receiver's settings are merged over the window's capture choice on each
                    // launch.
                    return engine->LaunchEngine(EngineSettingsOf(settings, capture), replace, mode);
                },
            .lastEngineError = [engine] { return engine->LastEngineError(); },
            .sessionToken = [engine] { return engine->SessionToken(); },
            .stopEngine = [engine] { engine->StopEngine(); },
            .captureSourceGone = {},
            .launchApplication = [session](std::string_view mode) { session->Launch(mode); },
            .effectiveBitrate =
                [capture](const StreamSettings& settings) {
                    // The bitrate is worked out from the same merge the engine launch uses.
                    return EngineBitrateMbps(EngineSettingsOf(settings, capture));
                },
            .sleep = {}};
        // Kept so OnCastResult's identity review can repeat this exact request.
        result.castRequest = request;
        result.cast = CastToReceiver(request, services);
        result.succeeded = result.cast->success;
        result.message = result.cast->message;
    });
    if (!started) {
        castDeadline_.reset();
        engine_->EndStreamStart();
        ShowCastWaiting(false);
    }
}

// A stream the receiver asked for skips the connect step. Its own task kind is routed to
// OnCastResult like a window cast.
void HostApplication::StartRequestedCast(const StreamRequest& request) {
    StartCast(false, request.launchMode.empty() ? std::string(kDesktopMode) : request.launchMode,
              true, request.sessionWidth, request.sessionHeight, kTaskReceiverStream);
}

// Replaces the running stream without a new connect, using the last cast's launch mode and the
// default size of 0 by 0.
void HostApplication::ChangeQuality() {
    StartCast(true, castLaunchMode_, false, 0, 0);
}

void HostApplication::OnWorkerQuestion(WorkerQuestionPayload& payload) {
    if (!hostUi_) {
        return;
    }
    BringToFront();
    // The dialog keeps the asker: when the dialog goes unanswered with the window, it says No.
    std::shared_ptr<WorkerQuestion::Asker> asker = payload.asker;
    hostUi_->dialogs().AskQuestion(
        payload.title, payload.text, [asker](bool yes) { asker->Answer(yes); },
        screens::ShownText::Key("msi_53"), screens::ShownText::Key("msi_54"), true);
}

void HostApplication::OnCastResult(const HostTaskResult& result) {
    // The controls come back in every case, and a successful start is only ended later by the
    // engine or the deadline.
    ShowCastWaiting(false);
    // A successful start stays in progress until the engine streams or its window is over.
    if (!result.cast || !result.cast->success) {
        castDeadline_.reset();
        engine_->EndStreamStart();
        padlinkCastOwner_ = 0;
        // A pending stability test that started this cast ends with the failure's message.
        if (receiverTest_->pending()) {
            EndReceiverTest(result.message);
        }
    }
    SetStatus(result.message);
    if (result.cast && result.cast->identityChange && result.castRequest) {
        IdentityChangePayload review(*result.cast->identityChange, std::nullopt);
        // The repeat runs as connected, with the original request's replace flag, size and task
        // kind.
        review.repeat = [this, request = *result.castRequest, kind = result.kind] {
            StartCast(request.replaceStreaming, request.launchMode, true, request.width,
                      request.height, kind);
        };
        OnIdentityChange(review);
    }
}

void HostApplication::StopCast() {
    // Without a receiver to tell (none selected, or the field cleared) the stop still ends the
    // engine here: a stream must never outlive its Stop.
    const std::string address = hostUi_ ? FieldAddress() : std::string();
    // The engine stops on a worker with no receiver told, and the status shows the stopped text.
    if (address.empty()) {
        StopEngineOnWorker(std::string(kStreamingStopped));
        return;
    }
    // A second Stop while one runs, or a Stop with no window UI, does nothing.
    if (!BeginStop()) {
        return;
    }
    EngineSupervisor* engine = engine_.get();
    // FinishStop gives the stop button back its label only when the worker could not start.
    FinishStop(StartWorker(
        kTaskStopCast, [this, address, token = hostUi_->AccessCode(),
                        clientId = settings_.GetHostClientId(), engine](HostTaskResult& result) {
            const ControlClientContext context = ReceiverClientContext();
            // The qualified name reaches the free function, not this member. The receiver is told
            // with the current code and client id, and the engine is stopped through the callback.
            const StopResult stop = oru::StopCast(address, token, clientId, SenderFor(context),
                                                  [engine] { engine->StopEngine(); });
            result.succeeded = stop.success;
            result.message = stop.message;
        }));
}

// Stops only the local engine; `doneMessage` becomes the status once the worker finishes.
void HostApplication::StopEngineOnWorker(std::string doneMessage) {
    if (!BeginStop()) {
        return;
    }
    EngineSupervisor* engine = engine_.get();
    FinishStop(StartWorker(kTaskStopCast, [engine, doneMessage](HostTaskResult& result) {
        engine->StopEngine();
        result.succeeded = true;
        result.message = doneMessage;
    }));
}

// castStopping_ stays set until OnStopResult or FinishStop clears it, so the stop button's busy
// text and the guard match.
bool HostApplication::BeginStop() {
    if (castStopping_ || !hostUi_) {
        return false;
    }
    castStopping_ = true;
    hostUi_->SetCommandText(kCommandStop, Text("host_message_100"));
    SetStatus(Text("host_message_99"));
    return true;
}

void HostApplication::FinishStop(bool started) {
    if (!started) {
        castStopping_ = false;
        hostUi_->SetCommandText(kCommandStop, std::nullopt);
    }
}

// Every stop result, whether it worked or not, clears the stop and start state and gives back the
// controls.
void HostApplication::OnStopResult(const HostTaskResult& result) {
    castStopping_ = false;
    padlinkCastOwner_ = 0;
    castDeadline_.reset();
    engine_->EndStreamStart();
    hostUi_->SetCommandText(kCommandStop, std::nullopt);
    ShowCastWaiting(false);
    SetStatus(result.message);
}

void HostApplication::RevokeDeviceAccess() {
    if (!hostUi_) {
        return;
    }
    BringToFront();
    hostUi_->dialogs().AskQuestion(
        screens::ShownText::Key("device_trust_revoke_title"),
        screens::ShownText::Key("device_trust_revoke_body"),
        [this](bool confirmed) {
            // A confirmation that arrives during shutdown is ignored.
            if (confirmed && !closing_) {
                OnDeviceAccessRevoked();
            }
        },
        screens::ShownText::Key("device_trust_revoke_confirm"), screens::ShownText::Key("cancel"),
        true);
}

void HostApplication::OnDeviceAccessRevoked() {
    RevokeDeviceAccessNow();
}

// Returns the text it shows. If revoking throws, only the failure status is set and no cast state
// is reset.
std::string HostApplication::RevokeDeviceAccessNow() {
    try {
        RevokeAllDeviceAccess(environment_.engineDataDirectory);
    } catch (const std::exception& error) {
        std::string failure = std::string(Text("host_message_74")) + error.what();
        SetStatus(failure);
        return failure;
    }
    // Nothing approved under the old trust goes on. Results of connects begun before are
    // dropped when they arrive; a cast still running finds the epoch changed and stops its
    // engine itself; the waiting review is gone.
    ++connectGeneration_;
    waitingReview_.reset();
    castDeadline_.reset();
    engine_->EndStreamStart();
    padlinkCastOwner_ = 0;
    ShowCastWaiting(false);
    const std::string revoked = Text("device_trust_revoked");
    // The receiver no longer counts as known, so it is not asked: the stream ends here, on a
    // worker, as every stop does.
    if (engine_->MayEngineBeRunning()) {
        StopEngineOnWorker(revoked);
    }
    SetStatus(revoked);
    PublishPadlinkView();
    return revoked;
}

// Returns false for task kinds this file does not handle, so the caller can route them elsewhere.
bool HostApplication::OnCastTaskResult(HostTaskResult& result) {
    switch (result.kind) {
        case kTaskPair:
            OnConnectResult(result);
            return true;
        case kTaskCast:
        case kTaskReceiverStream:
            OnCastResult(result);
            return true;
        case kTaskStopCast:
            OnStopResult(result);
            return true;
        default:
            return false;
    }
}

}  // namespace oru

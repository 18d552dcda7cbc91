// The Host as ORU Padlink's bridge to Android devices and to the Host's receivers: the
// companion setup service and the helper pools live as long as the application; the bridge
// socket is served while the main window exists; window actions are carried out here, on the
// main thread.
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>

#include "android/CompanionSetup.h"
#include "android/HelperPools.h"
#include "android/PadlinkBridge.h"
#include "app/HostApplication.h"
#include "desktop/ShellRuntime.h"
#include "platform/System.h"
#include "screens/HostUi.h"
#include "session/EngineSupervisor.h"

namespace oru {

namespace {

constexpr std::string_view kAdbFolder = "scrcpy";
constexpr std::string_view kAdbProgram = "adb";

// Window actions ORU Padlink may ask for.
constexpr std::uint32_t kActionShowHost = 2;
constexpr std::uint32_t kActionCastToReceiver = 3;
constexpr std::uint32_t kActionStopCast = 4;

android::PadlinkReceiverEntry EntryOf(const SavedReceiver& receiver) {
    // Name, address and the receiver's device identifier: what identifies it to ORU Padlink,
    // never its pairing code.
    return {.texts = {receiver.name, receiver.address, receiver.deviceId}};
}

}  // namespace

void HostApplication::CreateAndroidServices() {
    const std::filesystem::path appDirectory = environment_.executableDirectory;
    const std::filesystem::path adb = appDirectory / kAdbFolder / kAdbProgram;
    companionSetup_ = std::make_unique<android::CompanionSetupService>(
        android::SetupServiceOptions{.appDirectory = appDirectory, .adbPath = adb});
    helperPools_ =
        std::make_unique<android::HelperPools>(android::AdbHelperPoolContext(adb, appDirectory));
}

void HostApplication::StartPadlinkBridge() {
    if (!environment_.runPadlinkBridge || closing_) {
        return;
    }
    android::PadlinkBridgeContext context;
    context.senderExecutable = environment_.executableDirectory / android::kPadlinkExecutableName;
    context.isClosing = [this] { return closing_.load(); };
    context.hostFlags = [this] {
        std::lock_guard lock(padlinkViewMutex_);
        return android::PadlinkHostFlags{.busy = padlinkView_.busy,
                                         .activity = padlinkView_.activity,
                                         .third = padlinkView_.streaming};
    };
    context.isCastOwner = [this](std::uint32_t pid) {
        return pid != 0 && padlinkCastOwner_.load() == pid;
    };
    context.destinationName = [this] {
        std::lock_guard lock(padlinkViewMutex_);
        return padlinkView_.destination;
    };
    context.savedReceivers = [this] {
        std::lock_guard lock(padlinkViewMutex_);
        std::vector<android::PadlinkReceiverEntry> entries;
        for (const auto& receiver : padlinkView_.receivers) {
            entries.push_back(EntryOf(receiver));
        }
        return entries;
    };
    android::CompanionSetupService* setup = companionSetup_.get();
    context.submitSetup = [setup](const android::SetupRequest& request) {
        return setup->SubmitSetup(request);
    };
    context.setupSnapshot = [setup] { return setup->SetupSnapshot(); };
    context.postWindowAction = [this] { return Post(kPadlinkActionMessage, nullptr); };
    android::HelperPools* pools = helperPools_.get();
    context.submitHelperRequest = [pools](const android::HelperRequest& request,
                                          std::uint32_t senderPid) {
        return pools->Submit(request, senderPid);
    };
    // Before the bridge serves anybody's first status query.
    PublishPadlinkView();
    try {
        padlinkBridge_ = std::make_unique<android::PadlinkBridge>(std::move(context));
    } catch (const std::exception& error) {
        // ORU Padlink cannot reach this Host; everything else works without it.
        platform::DebugOutput(std::string("ORU Padlink bridge: ") + error.what());
    }
}

void HostApplication::StopAndroidServices() {
    // The bridge hands work to the pools and the setup service: it goes first.
    padlinkBridge_.reset();
    if (helperPools_) {
        helperPools_->Stop();
    }
    if (companionSetup_) {
        companionSetup_->Stop();
    }
}

std::filesystem::path HostApplication::padlinkSocketPath() const {
    return padlinkBridge_ ? padlinkBridge_->socketPath() : std::filesystem::path();
}

void HostApplication::PublishPadlinkView() {
    // Only ORU Padlink's bridge reads it.
    if (!environment_.runPadlinkBridge) {
        return;
    }
    PadlinkView view;
    view.busy = CastInProgress();
    view.activity = searching_ || reviewed_.has_value();
    view.streaming = engineState_ == "streaming" || engineState_ == "reconnecting";
    if (const SavedReceiver* selected = receivers_.Selected()) {
        view.destination = selected->name.empty() ? selected->address : selected->name;
    }
    view.receivers = receivers_.receivers();
    std::lock_guard lock(padlinkViewMutex_);
    padlinkView_ = std::move(view);
}

void HostApplication::OnPadlinkAction() {
    if (!padlinkBridge_ || !hostUi_) {
        return;
    }
    // Nothing when the sender has gone in the meantime.
    const auto action = padlinkBridge_->TakeWindowAction();
    if (!action) {
        return;
    }
    switch (action->record.kind) {
        case kActionShowHost:
            BringToFront();
            break;
        case kActionCastToReceiver: {
            std::vector<android::PadlinkReceiverEntry> saved;
            for (const auto& receiver : receivers_.receivers()) {
                saved.push_back(EntryOf(receiver));
            }
            const auto index = android::FindPadlinkReceiver(action->record, saved);
            if (!index) {
                SetStatus(std::string(android::kPadlinkDestinationChanged));
                break;
            }
            SelectReceiver(static_cast<int>(*index));
            RefreshReceiverList(receivers_.receivers()[*index].address);
            BringToFront();
            padlinkCastOwner_ = action->senderPid;
            StartCast(false, "desktop", false, 0, 0);
            if (!CastInProgress()) {
                // Refused before it began (no code, no network): nobody owns a stream.
                padlinkCastOwner_ = 0;
            }
            break;
        }
        case kActionStopCast:
            StopCast();
            break;
        default:
            break;
    }
    PublishPadlinkView();
}

}  // namespace oru

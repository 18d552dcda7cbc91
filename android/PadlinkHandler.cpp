/*
 * Turns ORU Padlink payloads into Host actions. HandleRecord decodes a record and drops it while
 * the Host closes. It serves one live sender at a time, then answers a status query, forwards a
 * setup request or stores a window action. A stored action waits in pendingAction_ until the main
 * thread, woken by postWindowAction, calls TakeWindowAction, and further actions are refused until
 * then. currentSender_ and pendingAction_ are shared across threads under mutex_, and each host
 * callback is tested before use, with an empty one falling back to a default or a refusal.
 */
#include "android/PadlinkHandler.h"

#include <algorithm>
#include <utility>

#include "platform/Process.h"

namespace oru::android {
namespace {

// Kinds 2 to 4 (ActionFirst through OwnerAction) are window actions; kind 1 and kinds 5 and above
// fall outside.
bool IsWindowAction(std::uint32_t kind) {
    return kind >= static_cast<std::uint32_t>(PadlinkKind::ActionFirst) &&
           kind <= static_cast<std::uint32_t>(PadlinkKind::OwnerAction);
}

}  // namespace

PadlinkHandler::PadlinkHandler(PadlinkHostContext context) : context_(std::move(context)) {}

bool PadlinkHandler::IsClosing() const {
    // An empty isClosing callback means the Host is never closing.
    return context_.isClosing && context_.isClosing();
}

bool PadlinkHandler::IsAlive(std::uint32_t pid) const {
    return context_.isProcessAlive ? context_.isProcessAlive(pid) : platform::IsProcessAlive(pid);
}

PadlinkAnswer PadlinkHandler::HandleRecord(std::string_view bytes, std::uint32_t pid) {
    if (IsClosing()) {
        return {};
    }
    const auto record = DecodePadlinkRecord(bytes);
    // A reply record sent back by the sender is dropped like an undecodable one, with the default
    // refused answer and no reply bytes.
    if (!record || record->kind == static_cast<std::uint32_t>(PadlinkKind::StatusReply)) {
        return {};
    }
    {
        // One ORU Padlink at a time: another one is served once the first has ended.
        std::lock_guard lock(mutex_);
        // A different sender is refused only while the process being served still runs. Example:
        // pid 100 is served and pid 200 arrives; 200 is refused while 100 lives and taken over
        // once 100 has exited.
        if (currentSender_ != 0 && currentSender_ != pid && IsAlive(currentSender_)) {
            return {};
        }
        // Set before the kind is examined, so even a record that is refused further on claims the
        // handler for this pid.
        currentSender_ = pid;
    }
    if (record->kind == static_cast<std::uint32_t>(PadlinkKind::StatusQuery)) {
        return {kRecordAccepted, EncodePadlinkRecord(StatusReply(*record, pid))};
    }
    // Decoding caps kind at 10, so this branch sees kinds 6 to 10; the result only tells whether
    // the setup service took the request.
    if (record->kind >= static_cast<std::uint32_t>(PadlinkKind::SetupFirst)) {
        const SetupRequest request{record->kind, record->requestId, record->serial,
                                   record->transportId, record->command};
        const bool accepted = context_.submitSetup && context_.submitSetup(request);
        return {accepted ? kRecordAccepted : kRecordRefused, std::nullopt};
    }
    // The remaining kinds are 2 to 4; HandleWindowAction checks the range again itself.
    return {HandleWindowAction(*record, pid), std::nullopt};
}

std::int32_t PadlinkHandler::HandleHelperRequest(std::string_view bytes, std::uint32_t pid) {
    const auto request = DecodeHelperRequest(bytes);
    if (!request || !context_.submitHelperRequest || IsClosing()) {
        return kHelperRequestRefused;
    }
    return context_.submitHelperRequest(*request, pid);
}

std::int32_t PadlinkHandler::HandleWindowAction(const PadlinkRecord& record, std::uint32_t pid) {
    if (!IsWindowAction(record.kind) || !context_.postWindowAction) {
        return kRecordRefused;
    }
    const PadlinkHostFlags flags = context_.hostFlags ? context_.hostFlags() : PadlinkHostFlags{};
    if (flags.busy || flags.activity) {
        return kRecordRefused;
    }
    const auto kind = static_cast<PadlinkKind>(record.kind);
    // Selecting a receiver needs exactly one receiver entry and the third flag clear.
    if (kind == PadlinkKind::SelectReceiver && (record.receiverCount != 1 || flags.third)) {
        return kRecordRefused;
    }
    // Only the process that started the current cast may send an owner action.
    if (kind == PadlinkKind::OwnerAction && !(context_.isCastOwner && context_.isCastOwner(pid))) {
        return kRecordRefused;
    }
    {
        std::lock_guard lock(mutex_);
        // At most one action waits; a second is refused until TakeWindowAction empties the slot.
        if (pendingAction_) {
            return kRecordRefused;
        }
        // Stored before the main thread is woken, so the woken thread already finds it in place.
        pendingAction_ = PadlinkWindowAction{record, pid};
    }
    // The wake runs outside the lock; if it fails the stored action is withdrawn so the slot does
    // not stay occupied with nobody to take it.
    if (!context_.postWindowAction()) {
        std::lock_guard lock(mutex_);
        pendingAction_.reset();
        return kRecordRefused;
    }
    return kRecordAccepted;
}

PadlinkRecord PadlinkHandler::StatusReply(const PadlinkRecord& query, std::uint32_t pid) const {
    PadlinkRecord reply;
    reply.kind = static_cast<std::uint32_t>(PadlinkKind::StatusReply);
    reply.requestId = query.requestId;
    const PadlinkHostFlags flags = context_.hostFlags ? context_.hostFlags() : PadlinkHostFlags{};
    reply.busy = flags.busy ? 1 : 0;
    reply.activity = flags.activity ? 1 : 0;
    reply.third = flags.third ? 1 : 0;
    reply.castOwner = context_.isCastOwner && context_.isCastOwner(pid) ? 1 : 0;
    if (context_.destinationName) {
        reply.destination = context_.destinationName();
    }
    if (context_.savedReceivers) {
        const auto saved = context_.savedReceivers();
        // Only 16 receivers fit the record: with 20 saved, receiverCount is 16 and the last four
        // are not reported.
        const std::size_t count = std::min<std::size_t>(saved.size(), kMaxPadlinkReceivers);
        std::copy_n(saved.begin(), count, reply.receivers.begin());
        reply.receiverCount = static_cast<std::uint32_t>(count);
    }
    if (context_.setupSnapshot) {
        const SetupStatus setup = context_.setupSnapshot();
        reply.serial = setup.serial;
        reply.transportId = setup.transportId;
        reply.message = setup.message;
        reply.report = setup.report;
        reply.setupRunning = setup.running ? 1 : 0;
        reply.setupSucceeded = setup.succeeded ? 1 : 0;
    }
    return reply;
}

std::optional<PadlinkWindowAction> PadlinkHandler::TakeWindowAction() {
    std::lock_guard lock(mutex_);
    // The slot is emptied even when the sender has exited, so a dead sender's action is discarded
    // rather than kept.
    std::optional<PadlinkWindowAction> action = std::exchange(pendingAction_, std::nullopt);
    if (action && !IsAlive(action->senderPid)) {
        return std::nullopt;
    }
    return action;
}

std::optional<std::size_t> FindPadlinkReceiver(const PadlinkRecord& record,
                                               const std::vector<PadlinkReceiverEntry>& saved) {
    // Only the first receiver entry is compared, and only its first two texts; with duplicates the
    // lowest saved index wins.
    if (record.receiverCount < 1) {
        return std::nullopt;
    }
    const auto& wanted = record.receivers[0].texts;
    for (std::size_t i = 0; i < saved.size(); ++i) {
        if (saved[i].texts[0] == wanted[0] && saved[i].texts[1] == wanted[1]) {
            return i;
        }
    }
    return std::nullopt;
}

}  // namespace oru::android

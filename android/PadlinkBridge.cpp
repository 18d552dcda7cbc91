#include "android/PadlinkBridge.h"

#include <algorithm>
#include <stdexcept>

#include "platform/Folders.h"
#include "platform/LocalSocket.h"
#include "platform/Process.h"

namespace oru::android {
namespace {

constexpr int kListenBacklog = 8;
// A peer that stalls mid-message must not hold the bridge longer than this.
constexpr std::chrono::milliseconds kPeerIoTimeout{1000};
constexpr std::size_t kFrameHeaderSize = 8;

std::uint32_t LittleEndian32(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    }
    return value;
}

std::string LittleEndianBytes(std::uint32_t value) {
    std::string bytes(4, '\0');
    for (std::size_t i = 0; i < 4; ++i) {
        bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
    return bytes;
}

std::string Frame(std::uint32_t tag, std::string_view payload) {
    return LittleEndianBytes(tag) + LittleEndianBytes(static_cast<std::uint32_t>(payload.size())) +
           std::string(payload);
}

bool IsWindowAction(std::uint32_t kind) {
    return kind >= static_cast<std::uint32_t>(PadlinkKind::ActionFirst) &&
           kind <= static_cast<std::uint32_t>(PadlinkKind::OwnerAction);
}

std::filesystem::path Canonical(const std::filesystem::path& path) {
    std::error_code error;
    auto canonical = std::filesystem::weakly_canonical(path, error);
    return error ? path : canonical;
}

}  // namespace

PadlinkBridge::PadlinkBridge(PadlinkBridgeContext context) : context_(std::move(context)) {
    try {
        socketPath_ = context_.socketPath.empty()
                          ? platform::RuntimeFolder() / std::string(kPadlinkSocketName)
                          : context_.socketPath;
        senderExecutable_ =
            Canonical(context_.senderExecutable.empty()
                          ? platform::ExecutableDirectory() / std::string(kPadlinkExecutableName)
                          : context_.senderExecutable);
    } catch (const std::exception&) {
        throw std::runtime_error("ORU Padlink bridge unavailable");
    }
    userId_ = context_.userId.value_or(platform::CurrentUserId());
    auto listener = platform::ListenLocal(socketPath_, kListenBacklog);
    if (!listener) {
        throw std::runtime_error("ORU Padlink bridge unavailable");
    }
    listener_ = std::move(*listener);
    thread_ = std::thread([this] { Serve(); });
}

PadlinkBridge::~PadlinkBridge() {
    stopping_ = true;
    stop_.Raise();
    thread_.join();
    std::error_code ignored;
    std::filesystem::remove(socketPath_, ignored);
}

void PadlinkBridge::Serve() {
    while (!stopping_) {
        if (auto connection = platform::AcceptLocal(listener_, stop_, kPeerIoTimeout)) {
            ServeConnection(*connection);
        }
    }
}

void PadlinkBridge::ServeConnection(const platform::Socket& connection) {
    const auto peer = platform::PeerOf(connection);
    if (!peer) {
        return;
    }
    while (!stopping_) {
        const auto header = platform::ReceiveExactly(connection, kFrameHeaderSize);
        if (!header) {
            return;
        }
        const std::uint32_t tag = LittleEndian32(*header, 0);
        const std::uint32_t length = LittleEndian32(*header, 4);
        const bool record = tag == kPadlinkRecordTag;
        if (!record && tag != kHelperRequestTag) {
            return;
        }
        const std::size_t expected = record ? kPadlinkRecordSize : kHelperRequestSize;
        const std::int32_t refused = record ? kRecordRefused : kHelperRequestRefused;
        if (length != expected) {
            // Without a trustworthy length the stream cannot be followed any further.
            platform::SendAll(connection, LittleEndianBytes(static_cast<std::uint32_t>(refused)));
            return;
        }
        const auto payload = platform::ReceiveExactly(connection, length);
        if (!payload) {
            return;
        }
        Handled handled;
        handled.result = refused;
        if (!IsPadlink(peer->pid, peer->uid)) {
            // Refused without looking further: nothing of the payload is trusted.
        } else if (record) {
            handled = HandleRecord(*payload, peer->pid);
        } else if (auto request = DecodeHelperRequest(*payload);
                   request && context_.submitHelperRequest &&
                   !(context_.isClosing && context_.isClosing())) {
            handled.result = context_.submitHelperRequest(*request, peer->pid);
        }
        std::string answer = LittleEndianBytes(static_cast<std::uint32_t>(handled.result));
        if (handled.reply) {
            answer += Frame(kPadlinkRecordTag, *handled.reply);
        }
        if (!platform::SendAll(connection, answer)) {
            return;
        }
    }
}

bool PadlinkBridge::IsPadlink(std::uint32_t pid, std::uint32_t uid) const {
    if (uid != userId_) {
        return false;
    }
    const auto image =
        context_.processImage ? context_.processImage(pid) : platform::ProcessImage(pid);
    return image && *image == senderExecutable_;
}

bool PadlinkBridge::IsAlive(std::uint32_t pid) const {
    return context_.isProcessAlive ? context_.isProcessAlive(pid) : platform::IsProcessAlive(pid);
}

PadlinkBridge::Handled PadlinkBridge::HandleRecord(std::string_view bytes, std::uint32_t pid) {
    if (context_.isClosing && context_.isClosing()) {
        return {};
    }
    const auto record = DecodePadlinkRecord(bytes);
    if (!record || record->kind == static_cast<std::uint32_t>(PadlinkKind::StatusReply)) {
        return {};
    }
    {
        // One ORU Padlink at a time: another one is served once the first has ended.
        std::lock_guard lock(mutex_);
        if (currentSender_ != 0 && currentSender_ != pid && IsAlive(currentSender_)) {
            return {};
        }
        currentSender_ = pid;
    }
    if (record->kind == static_cast<std::uint32_t>(PadlinkKind::StatusQuery)) {
        return {kRecordAccepted, EncodePadlinkRecord(StatusReply(*record, pid))};
    }
    if (record->kind >= static_cast<std::uint32_t>(PadlinkKind::SetupFirst)) {
        const SetupRequest request{record->kind, record->requestId, record->serial,
                                   record->transportId, record->command};
        const bool accepted = context_.submitSetup && context_.submitSetup(request);
        return {accepted ? kRecordAccepted : kRecordRefused, std::nullopt};
    }
    return {HandleWindowAction(*record, pid), std::nullopt};
}

std::int32_t PadlinkBridge::HandleWindowAction(const PadlinkRecord& record, std::uint32_t pid) {
    if (!IsWindowAction(record.kind) || !context_.postWindowAction) {
        return kRecordRefused;
    }
    const PadlinkHostFlags flags = context_.hostFlags ? context_.hostFlags() : PadlinkHostFlags{};
    if (flags.busy || flags.activity) {
        return kRecordRefused;
    }
    const auto kind = static_cast<PadlinkKind>(record.kind);
    if (kind == PadlinkKind::SelectReceiver && (record.receiverCount != 1 || flags.third)) {
        return kRecordRefused;
    }
    if (kind == PadlinkKind::OwnerAction && !(context_.isCastOwner && context_.isCastOwner(pid))) {
        return kRecordRefused;
    }
    {
        std::lock_guard lock(mutex_);
        if (pendingAction_) {
            return kRecordRefused;
        }
        pendingAction_ = PadlinkWindowAction{record, pid};
    }
    if (!context_.postWindowAction()) {
        std::lock_guard lock(mutex_);
        pendingAction_.reset();
        return kRecordRefused;
    }
    return kRecordAccepted;
}

PadlinkRecord PadlinkBridge::StatusReply(const PadlinkRecord& query, std::uint32_t pid) const {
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

std::optional<PadlinkWindowAction> PadlinkBridge::TakeWindowAction() {
    std::lock_guard lock(mutex_);
    std::optional<PadlinkWindowAction> action = std::exchange(pendingAction_, std::nullopt);
    if (action && !IsAlive(action->senderPid)) {
        return std::nullopt;
    }
    return action;
}

std::optional<std::size_t> FindPadlinkReceiver(const PadlinkRecord& record,
                                               const std::vector<PadlinkReceiverEntry>& saved) {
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

/*
 * Serves the local socket through which the sender program reaches the PadlinkHandler. One thread
 * accepts a connection and serves its framed messages one after another until it fails or ends,
 * then accepts the next. For each message, the peer's user id and canonical executable path are
 * checked before the payload reaches the handler. Every answered message gets a 4-byte result,
 * followed by a record frame when the handler returns a reply. The destructor sets stopping_,
 * raises stop_ to end the accept wait, joins the thread and removes the socket file.
 */
#include "android/PadlinkBridge.h"

#include <stdexcept>

#include "platform/Folders.h"
#include "platform/LocalSocket.h"

namespace oru::android {
namespace {

constexpr int kListenBacklog = 8;
// A peer that stalls mid-message must not hold the bridge longer than this.
constexpr std::chrono::milliseconds kPeerIoTimeout{1000};
constexpr std::size_t kFrameHeaderSize = 8;

// Reads 4 bytes starting at `at`, least significant first; for example, bytes 10 00 00 00 give 16.
// The caller must supply at least at + 4 bytes.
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

// Header (tag, then payload length) followed by the payload, in the same layout ServeConnection
// parses.
std::string Frame(std::uint32_t tag, std::string_view payload) {
    return LittleEndianBytes(tag) + LittleEndianBytes(static_cast<std::uint32_t>(payload.size())) +
           std::string(payload);
}

// Falls back to the given path when it cannot be resolved, so IsPadlink still has a path to
// compare.
std::filesystem::path Canonical(const std::filesystem::path& path) {
    std::error_code error;
    auto canonical = std::filesystem::weakly_canonical(path, error);
    return error ? path : canonical;
}

}  // namespace

PadlinkBridge::PadlinkBridge(PadlinkBridgeContext context)
    : context_(std::move(context)), handler_(context_) {
    // Path lookups may throw; every such failure becomes the one bridge error.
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
    // stop_ wakes AcceptLocal, so the join does not wait for a peer to connect or for the accept
    // wait to run out.
    stop_.Raise();
    thread_.join();
    std::error_code ignored;
    std::filesystem::remove(socketPath_, ignored);
}

void PadlinkBridge::Serve() {
    while (!stopping_) {
        // Yields nothing on stop, timeout or failure; the loop then checks stopping_ again.
        if (auto connection = platform::AcceptLocal(listener_, stop_, kPeerIoTimeout)) {
            ServeConnection(*connection);
        }
    }
}

void PadlinkBridge::ServeConnection(const platform::Socket& connection) {
    // Peer credentials are taken once per connection and used for every message on it.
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
        // An unknown tag gets no answer at all; the connection simply ends.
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
        PadlinkAnswer handled;
        handled.result = refused;
        // The sender is checked only after the payload is read, so a refusal stays in step with
        // the stream and the connection can continue.
        if (!IsPadlink(peer->pid, peer->uid)) {
            // Refused without looking further: nothing of the payload is trusted.
        } else if (record) {
            handled = handler_.HandleRecord(*payload, peer->pid);
        } else {
            handled.result = handler_.HandleHelperRequest(*payload, peer->pid);
        }
        // The result is sent as its 32-bit two's-complement bits, so -1 goes out as FF FF FF FF.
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
    // The user id is checked first; the executable is looked up only for the expected user.
    if (uid != userId_) {
        return false;
    }
    const auto image =
        context_.processImage ? context_.processImage(pid) : platform::ProcessImage(pid);
    return image && *image == senderExecutable_;
}

std::optional<PadlinkWindowAction> PadlinkBridge::TakeWindowAction() {
    return handler_.TakeWindowAction();
}

}  // namespace oru::android

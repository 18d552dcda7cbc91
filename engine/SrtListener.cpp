/*
 * Runs the stream's SRT listener. The constructor sets up an encrypted live-mode socket on every
 * IPv4 address and installs CheckCaller, which SRT calls for each incoming handshake. The stream
 * loop then polls AcceptPending to adopt one receiver, Send to push datagrams, ReceiverAlive to
 * notice its loss and Disconnect to make room for the next. busy_ is the state shared with SRT's
 * thread: AcceptPending sets it, Disconnect clears it, and while it is set CheckCaller refuses
 * every caller.
 */
#include "engine/SrtListener.h"

#include <srt/srt.h>

#include <cstring>
#include <stdexcept>

#include "base/Hex.h"
#include "base/Sha256.h"

namespace oru::engine {

namespace {

constexpr std::size_t kPassphraseDigits = 32;
constexpr int kPassphraseKeyLength = 16;  // AES-128
// A receiver that stops answering is given up after this long, so the next can come.
constexpr int kPeerIdleMs = 3000;
constexpr int kLatencyMs = 60;
constexpr int kBacklog = 1;
constexpr double kPercent = 100.0;

// Runs on SRT's receiving thread for every caller, before the handshake is answered: a caller
// without this session's stream id, or while a receiver is connected, is refused there.
int CheckCaller(void* opaque, SRTSOCKET, int handshakeVersion, const sockaddr*,
                const char* streamId) {
    // opaque is the this pointer passed to srt_listen_callback in the constructor.
    const auto* listener = static_cast<const SrtListener*>(opaque);
    // Refuses handshake versions below 5 and callers sending no stream id; the id must equal the
    // token's decimal text exactly.
    if (handshakeVersion < 5 || streamId == nullptr || listener->busy() ||
        listener->streamId() != streamId) {
        // A negative return makes SRT reject the caller before the connection is made.
        return -1;
    }
    return 0;
}

// A function-local static of this type starts the library with the first listener and cleans it up
// at program exit, logging only critical messages.
struct SrtLibrary {
    SrtLibrary() {
        srt_startup();
        srt_setloglevel(LOG_CRIT);
    }
    ~SrtLibrary() { srt_cleanup(); }
};

void SetOption(int socket, SRT_SOCKOPT option, const void* value, int size) {
    // A refused option aborts construction with SRT's error text, which the constructor then wraps
    // with the port number.
    if (srt_setsockflag(socket, option, value, size) != 0) {
        throw std::runtime_error(srt_getlasterror_str());
    }
}

void SetInt(int socket, SRT_SOCKOPT option, int value) {
    SetOption(socket, option, &value, sizeof value);
}

void SetBool(int socket, SRT_SOCKOPT option, bool value) {
    SetOption(socket, option, &value, sizeof value);
}

}  // namespace

std::string SrtPassphrase(std::uint64_t sessionToken) {
    // The token's decimal text after the "oru-srt:" prefix is hashed, and the lower-case hex
    // digest is cut to its first 32 digits.
    const auto digest = Sha256("oru-srt:" + std::to_string(sessionToken));
    return LowerHex(digest).substr(0, kPassphraseDigits);
}

SrtListener::SrtListener(std::uint16_t port, std::uint64_t sessionToken)
    : streamId_(std::to_string(sessionToken)) {
    // Static, so srt_startup runs once however many listeners are made.
    static SrtLibrary library;
    const std::string passphrase = SrtPassphrase(sessionToken);
    try {
        listener_ = srt_create_socket();
        if (listener_ < 0) {
            throw std::runtime_error(srt_getlasterror_str());
        }
        SetInt(listener_, SRTO_TRANSTYPE, SRTT_LIVE);
        SetOption(listener_, SRTO_PASSPHRASE, passphrase.data(),
                  static_cast<int>(passphrase.size()));
        // 16-byte keys mean AES-128. Enforced encryption makes a caller without the right
        // passphrase fail the handshake rather than connect in clear.
        SetInt(listener_, SRTO_PBKEYLEN, kPassphraseKeyLength);
        SetBool(listener_, SRTO_ENFORCEDENCRYPTION, true);
        // After 3 s without word from the peer, SRT drops the connection, which ReceiverAlive then
        // reports.
        SetInt(listener_, SRTO_PEERIDLETIMEO, kPeerIdleMs);
        SetInt(listener_, SRTO_LATENCY, kLatencyMs);
        // Non-blocking receive makes srt_accept return at once when nobody waits; non-blocking
        // send lets Send drop a datagram instead of waiting.
        SetBool(listener_, SRTO_RCVSYN, false);
        SetBool(listener_, SRTO_SNDSYN, false);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        // The callback is installed before srt_listen, so no caller is taken unchecked; a backlog
        // of 1 keeps at most one caller waiting.
        if (srt_bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            srt_listen_callback(listener_, CheckCaller, this) != 0 ||
            srt_listen(listener_, kBacklog) != 0) {
            throw std::runtime_error(srt_getlasterror_str());
        }
    } catch (const std::runtime_error& error) {
        // Closes the socket if it was created; when srt_create_socket itself failed, listener_ is
        // negative and there is nothing to close.
        if (listener_ >= 0) {
            srt_close(listener_);
        }
        throw std::runtime_error("Cannot open port " + std::to_string(port) + ": " + error.what());
    }
}

SrtListener::~SrtListener() {
    // Disconnect runs first, so the receiver closes before the listening socket.
    Disconnect();
    srt_close(listener_);
}

bool SrtListener::AcceptPending() {
    sockaddr_storage peer{};
    int size = sizeof peer;
    const SRTSOCKET socket = srt_accept(listener_, reinterpret_cast<sockaddr*>(&peer), &size);
    // On this non-blocking listener SRT_INVALID_SOCK just means no caller has completed a
    // handshake yet.
    if (socket == SRT_INVALID_SOCK) {
        return false;
    }
    // A second caller that got past the busy check is closed, and the first receiver is kept.
    if (receiver_ >= 0) {
        srt_close(socket);
        return false;
    }
    // Non-blocking send on the receiver's socket too. busy_ is set after receiver_, so the
    // callback refuses callers from here on.
    SetBool(socket, SRTO_SNDSYN, false);
    receiver_ = socket;
    busy_ = true;
    return true;
}

bool SrtListener::Send(std::span<const std::uint8_t> payload) {
    if (receiver_ < 0) {
        return false;
    }
    // The whole payload goes out as one message, kSrtPayloadSize bytes in normal use.
    const int sent = srt_sendmsg2(receiver_, reinterpret_cast<const char*>(payload.data()),
                                  static_cast<int>(payload.size()), nullptr);
    if (sent < 0) {
        // SRT_EASYNCSND means the send buffer is full: the datagram is lost but the connection
        // stays, so this counts as success. Any other error means the connection is gone.
        return srt_getlasterror(nullptr) == SRT_EASYNCSND;
    }
    return true;
}

void SrtListener::Disconnect() {
    if (receiver_ >= 0) {
        srt_close(receiver_);
        receiver_ = -1;
    }
    // Cleared even when no receiver was set, so CheckCaller accepts callers again.
    busy_ = false;
}

bool SrtListener::ReceiverAlive() const {
    // A peer that closed or timed out leaves the connected state while receiver_ stays set; the
    // stream loop uses this to drop it.
    return receiver_ >= 0 && srt_getsockstate(receiver_) == SRTS_CONNECTED;
}

SrtStatistics SrtListener::ReadStatistics() {
    SrtStatistics statistics;
    SRT_TRACEBSTATS trace{};
    // Without a receiver, or when SRT cannot read its counters, every figure stays 0.
    if (receiver_ < 0 || srt_bstats(receiver_, &trace, 1) != 0) {
        return statistics;
    }
    const double sent = static_cast<double>(trace.pktSent);
    // The 1 passed to srt_bstats clears the counters, so each reading covers the time since the
    // last one: 5 lost of 1000 sent gives 0.5. With none sent the figure is 0 instead of a
    // division by zero.
    statistics.packetLossPercent = sent > 0 ? kPercent * trace.pktSndLoss / sent : 0;
    statistics.sendRateMbps = trace.mbpsSendRate;
    statistics.roundTripMs = trace.msRTT;
    return statistics;
}

}  // namespace oru::engine

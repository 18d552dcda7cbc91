#include "net/ControlServer.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include "net/ControlRequest.h"
#include "net/DeviceAuthorization.h"
#include "net/Discovery.h"
#include "net/HostDescription.h"
#include "net/TlsIdentity.h"

namespace oru {
namespace {

// With port 0 the listener gets a free port first; the datagram socket then needs the same
// number, which something else may hold, so a few ports are tried.
constexpr int kFreePortAttempts = 16;

// Everything up to the first line feed is one request; a receiver that sends no line feed
// is served once the buffer is full or it stops sending (its close, or the deadline). A
// sample request line:
//
//   {"product":"ORU Stream Receiver","command":"authorizationStatus","receiverId":"tv-4f2a9c"}
//
// A request is at most kControlReceiveBuffer (4096) bytes in all, however the receiver splits
// it: a loop that read a full buffer after a short first read could take up to 8191 bytes,
// but no request of a receiver comes near 4096, and one bound for every request keeps what a
// peer may make the server hold small and plain. This limit is deliberate.
std::string ReadRequest(TlsConnection& connection) {
    std::string text;
    std::array<char, kControlReceiveBuffer> buffer{};
    while (text.find('\n') == std::string::npos && text.size() < kControlReceiveBuffer) {
        const long got = connection.Read(buffer.data(), kControlReceiveBuffer - text.size());
        if (got <= 0) {
            break;
        }
        text.append(buffer.data(), static_cast<std::size_t>(got));
    }
    return text;
}

bool WriteInPieces(TlsConnection& connection, std::string_view bytes) {
    while (!bytes.empty()) {
        const std::string_view piece = bytes.substr(0, kControlWriteChunk);
        if (!connection.WriteAll(piece)) {
            return false;
        }
        bytes.remove_prefix(piece.size());
    }
    return true;
}

bool WriteTestStream(TlsConnection& connection, std::size_t count) {
    static const std::string filler(kControlWriteChunk, 'S');
    while (count > 0) {
        const std::size_t piece = std::min(count, filler.size());
        if (!connection.WriteAll(std::string_view(filler.data(), piece))) {
            return false;
        }
        count -= piece;
    }
    return true;
}

// The TLS close alert tells the receiver that the answer is complete, not cut off.
void Deliver(TlsConnection& connection, const platform::Socket& socket,
             const ControlAnswer& answer) {
    bool complete = false;
    if (answer.testStreamBytes > 0) {
        complete =
            connection.WriteAll(answer.text) && WriteTestStream(connection, answer.testStreamBytes);
    } else {
        complete = WriteInPieces(connection, answer.text);
    }
    if (complete) {
        SSL_shutdown(connection.get());
        ERR_clear_error();
    }
    if (answer.shutdownSocket) {
        platform::ShutdownBoth(socket);
    }
}

ControlAnswer AnswerTrusted(const ControlRequestFields& request, const std::string& peer,
                            const std::string& fingerprint, const ControlServerContext& context) {
    try {
        VerifyReceiverIdentity(context.dataDirectory, peer, fingerprint, request.receiverId);
    } catch (const ReceiverIdentityChange& change) {
        return AnswerIdentityChange(request, peer, change, context);
    }
    return AnswerControlRequest(request, peer, context);
}

void Serve(platform::Socket socket, const ControlServerContext& context) {
    const TlsServerContext tls = LoadTlsIdentity(context.dataDirectory);
    TlsConnection connection = AcceptTlsReceiver(
        socket.native(), tls, std::chrono::steady_clock::now() + kRequestDeadline);
    const std::string text = ReadRequest(connection);
    // The answer goes out with the socket's own time-out per send again.
    if (!connection.SetDeadline(std::nullopt)) {
        throw std::runtime_error("Cannot restore the receiver connection");
    }
    const std::string peer = platform::PeerAddress(socket);
    const ControlRequestFields request = ScanControlRequest(text);
    const std::string fingerprint = PeerFingerprint(connection);
    if (fingerprint.empty()) {
        throw std::runtime_error("Missing client identity");
    }
    Deliver(connection, socket, AnswerTrusted(request, peer, fingerprint, context));
}

}  // namespace

ControlServer::ControlServer(ControlServerContext context, std::atomic<bool>& running)
    : context_(std::move(context)), running_(running) {}

ControlServer::~ControlServer() {
    Stop();
}

bool ControlServer::Start() {
    if (thread_.joinable()) {
        return true;
    }
    if (!BindSockets()) {
        running_ = false;
        return false;
    }
    stop_.Clear();
    try {
        thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
        udp_.reset();
        tcp_.reset();
        running_ = false;
        return false;
    }
    return true;
}

void ControlServer::Stop() {
    running_ = false;
    stop_.Raise();
    if (thread_.joinable()) {
        thread_.join();
    }
}

bool ControlServer::BindSockets() {
    const int attempts = context_.port == 0 ? kFreePortAttempts : 1;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        std::optional<platform::Socket> tcp =
            platform::ListenTcp(context_.bindAddress, context_.port, platform::MaxListenBacklog());
        if (!tcp) {
            return false;
        }
        const std::uint16_t port = platform::LocalPort(*tcp);
        std::optional<platform::Socket> udp = platform::BindUdp(context_.bindAddress, port);
        if (udp) {
            tcp_ = std::move(*tcp);
            udp_ = std::move(*udp);
            port_ = port;
            return true;
        }
    }
    return false;
}

void ControlServer::Run() {
    while (running_.load()) {
        const std::optional<platform::ReadableSockets> ready =
            platform::WaitReadable(udp_, tcp_, stop_);
        if (!running_.load() || !ready) {
            break;
        }
        if (ready->first) {
            RespondToDiscover();
        }
        if (ready->second) {
            AcceptAndServe();
        }
    }
    udp_.reset();
    tcp_.reset();
}

void ControlServer::RespondToDiscover() {
    // A datagram longer than the buffer is dropped, not answered from its first 4096 bytes:
    // a cut request is not the one the receiver sent.
    const std::optional<platform::ReceivedDatagram> datagram =
        platform::ReceiveDatagram(udp_, kControlReceiveBuffer);
    if (!datagram || !IsDiscoveryRequest(std::string_view(datagram->bytes))) {
        return;
    }
    try {
        platform::SendDatagram(udp_, ComposeHostDescription(DescribeHost(context_)),
                               datagram->source);
    } catch (...) {
        // A description that cannot be made is an answer not sent; the receiver asks again.
    }
}

void ControlServer::AcceptAndServe() {
    std::optional<platform::Socket> accepted =
        platform::AcceptTcp(tcp_, std::chrono::milliseconds(0), kReceiverIoTimeout);
    if (!accepted) {
        return;
    }
    try {
        Serve(std::move(*accepted), context_);
    } catch (...) {
        // Whatever went wrong ends this connection without an answer; the next one is served.
    }
}

}  // namespace oru

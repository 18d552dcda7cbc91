/*
 * Wraps local sequenced-packet sockets (AF_UNIX, SOCK_SEQPACKET) for listening, accepting,
 * connecting, and moving whole packets within a bounded wait. Each transfer first polls for
 * readiness for up to `wait`. It then makes one non-blocking call, retried only on EINTR, and
 * turns the outcome into a PacketStatus with a byte count. MaxPacketSize derives a packet size
 * limit from the socket's send buffer.
 */
#include "platform/PacketSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/posix/SocketHelpers.h"

namespace oru::platform {
namespace {

// What the kernel keeps of a socket's send buffer for bookkeeping of each packet; a packet
// must leave this much of the buffer free.
constexpr std::size_t kPacketOverhead = 1024;

// Maps errno after a failed send or recv. Would-block becomes Pending, so the caller may try
// again. A broken or reset peer becomes Closed, and anything else is Failed; the count is 0 in
// every case.
PacketTransfer FromError(int error) {
    if (error == EAGAIN || error == EWOULDBLOCK) {
        return {PacketStatus::Pending, 0};
    }
    if (error == EPIPE || error == ECONNRESET) {
        return {PacketStatus::Closed, 0};
    }
    return {PacketStatus::Failed, 0};
}

}  // namespace

std::optional<Socket> ListenPacket(const std::filesystem::path& path, int backlog) {
    return posix::ListenUnix(path, SOCK_SEQPACKET, backlog);
}

std::optional<Socket> AcceptPacket(const Socket& listener, std::chrono::milliseconds wait) {
    if (!posix::WaitForEvents(listener.native(), POLLIN, wait)) {
        return std::nullopt;
    }
    // Accepted sockets come back non-blocking and close-on-exec in the same call, matching the
    // MSG_DONTWAIT transfers below.
    Socket accepted(::accept4(listener.native(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!accepted.valid()) {
        return std::nullopt;
    }
    return accepted;
}

std::optional<Socket> ConnectPacket(const std::filesystem::path& path) {
    const auto address = posix::MakeUnixAddress(path);
    Socket socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!address || !socket.valid() ||
        ::connect(socket.native(), reinterpret_cast<const sockaddr*>(&*address),
                  sizeof(*address)) != 0) {
        return std::nullopt;
    }
    // Connected while blocking (a local connect completes at once or fails), used without.
    const int flags = ::fcntl(socket.native(), F_GETFL);
    if (flags < 0 || ::fcntl(socket.native(), F_SETFL, flags | O_NONBLOCK) != 0) {
        return std::nullopt;
    }
    return socket;
}

PacketTransfer ReceivePacket(const Socket& socket, std::span<std::uint8_t> buffer,
                             std::chrono::milliseconds wait) {
    // A wait that runs out reports Pending, just like a read that would block, so callers treat
    // both as a retry.
    if (!posix::WaitForEvents(socket.native(), POLLIN, wait)) {
        return {PacketStatus::Pending, 0};
    }
    for (;;) {
        // MSG_TRUNC makes the kernel report the packet's real length.
        const ssize_t got =
            ::recv(socket.native(), buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return FromError(errno);
        }
        // With an empty buffer, a zero return is a zero-length packet and ends as Done with 0. Any
        // longer packet lands in the Failed branch below with its real length.
        if (got == 0 && buffer.size() > 0) {
            // A zero-length packet cannot be told from the end of the stream; neither is a
            // request.
            return {PacketStatus::Closed, 0};
        }
        // The packet did not fit, and its excess is already discarded. The real length comes back
        // with Failed: a 5000-byte packet read into a 4096-byte buffer gives {Failed, 5000}.
        if (static_cast<std::size_t>(got) > buffer.size()) {
            return {PacketStatus::Failed, static_cast<std::size_t>(got)};
        }
        return {PacketStatus::Done, static_cast<std::size_t>(got)};
    }
}

PacketTransfer SendPacket(const Socket& socket, std::span<const std::uint8_t> packet,
                          std::chrono::milliseconds wait) {
    if (!posix::WaitForEvents(socket.native(), POLLOUT, wait)) {
        return {PacketStatus::Pending, 0};
    }
    for (;;) {
        const ssize_t sent =
            ::send(socket.native(), packet.data(), packet.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent < 0) {
            return FromError(errno);
        }
        return {PacketStatus::Done, static_cast<std::size_t>(sent)};
    }
}

std::size_t MaxPacketSize(const Socket& socket) {
    int buffer = 0;
    socklen_t size = sizeof(buffer);
    // An SO_SNDBUF of 212992 gives a limit of 211968. A buffer of 2048 bytes or less, or a failed
    // query, falls back to 1024.
    if (::getsockopt(socket.native(), SOL_SOCKET, SO_SNDBUF, &buffer, &size) != 0 ||
        static_cast<std::size_t>(buffer) <= 2 * kPacketOverhead) {
        return kPacketOverhead;
    }
    return static_cast<std::size_t>(buffer) - kPacketOverhead;
}

}  // namespace oru::platform

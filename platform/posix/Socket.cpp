/*
 * Provides POSIX sockets for the platform layer. Socket owns a descriptor, uses -1 when empty, and
 * closes it on reset, destruction or move assignment. ConnectTcp runs a nonblocking connect
 * bounded by a poll timeout, then switches back to blocking mode with send and receive timeouts.
 * Listeners and UDP sockets bind to IPv4 text addresses. The wait helpers retry poll on EINTR
 * against a deadline, and WaitReadable watches two sockets plus an optional wake descriptor.
 */
#include "platform/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "platform/WakeSignal.h"
#include "platform/posix/SocketHelpers.h"

namespace oru::platform {
namespace {

// Reads the file status flags and changes only O_NONBLOCK, keeping every other flag as it was.
bool SetBlocking(int fd, bool blocking) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) {
        return false;
    }
    return ::fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK)) == 0;
}

std::optional<sockaddr_in> ParseAddress(std::string_view ipv4, std::uint16_t port) {
    const std::string text(ipv4);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // inet_pton returns 1 only for a valid dotted-decimal IPv4 address; anything else yields
    // nothing.
    if (text.size() != ipv4.size() || ::inet_pton(AF_INET, text.c_str(), &address.sin_addr) != 1) {
        return std::nullopt;
    }
    return address;
}

// Returns poll's result: positive when ready, 0 on timeout, negative on error. An EINTR is retried
// with the remaining time.
int WaitFor(int fd, short events, std::chrono::milliseconds timeout) {
    pollfd waiting{fd, events, 0};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // A negative remainder is clamped to 0, because a negative timeout would make poll wait
        // forever.
        int ready = ::poll(&waiting, 1, static_cast<int>(std::max<long long>(0, left.count())));
        if (ready >= 0 || errno != EINTR) {
            return ready;
        }
    }
}

}  // namespace

// The moved-from object is left at -1, so its destructor closes nothing.
Socket::Socket(Socket&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        reset();
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

Socket::~Socket() {
    reset();
}

void Socket::reset() {
    if (handle_ >= 0) {
        ::close(handle_);
        handle_ = -1;
    }
}

bool IsIpv4Address(std::string_view text) {
    return ParseAddress(text, 0).has_value();
}

TcpConnection ConnectTcp(std::string_view ipv4, std::uint16_t port,
                         std::chrono::milliseconds connectTimeout,
                         std::chrono::milliseconds ioTimeout) {
    TcpConnection connection;
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The send and receive timeouts are set first, so reads and writes on the returned socket are
    // bounded once it is blocking again.
    if (!socket.valid() || !posix::SetIoTimeouts(socket.native(), ioTimeout)) {
        connection.status = ConnectStatus::CreateFailed;
        return connection;
    }
    const auto address = ParseAddress(ipv4, port);
    if (!address) {
        connection.status = ConnectStatus::InvalidAddress;
        return connection;
    }
    // In nonblocking mode connect returns EINPROGRESS, so connectTimeout can bound the wait
    // instead of the system's own connect timeout.
    if (!SetBlocking(socket.native(), false)) {
        connection.status = ConnectStatus::Failed;
        return connection;
    }
    if (::connect(socket.native(), reinterpret_cast<const sockaddr*>(&*address),
                  sizeof(*address)) != 0) {
        if (errno != EINPROGRESS) {
            connection.status = ConnectStatus::Failed;
            return connection;
        }
        // Writability means the connect has finished, whether it succeeded or not; SO_ERROR tells
        // which.
        if (WaitFor(socket.native(), POLLOUT, connectTimeout) <= 0) {
            connection.status = ConnectStatus::TimedOut;
            return connection;
        }
        int error = 0;
        socklen_t size = sizeof(error);
        if (::getsockopt(socket.native(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
            connection.status = ConnectStatus::Failed;
            return connection;
        }
    }
    // The connection is handed back in blocking mode, with SO_RCVTIMEO and SO_SNDTIMEO bounding
    // each call.
    if (!SetBlocking(socket.native(), true)) {
        connection.status = ConnectStatus::Failed;
        return connection;
    }
    connection.status = ConnectStatus::Connected;
    connection.socket = std::move(socket);
    return connection;
}

std::optional<Socket> ListenTcp(std::string_view ipv4, std::uint16_t port, int backlog,
                                ListenFailure* failure) {
    // The helper records the reason only when the caller passed somewhere to store it.
    const auto fail = [failure](ListenFailure why) {
        if (failure != nullptr) {
            *failure = why;
        }
        return std::nullopt;
    };
    const auto address = ParseAddress(ipv4, port);
    if (!address) {
        return fail(ListenFailure::NotBound);
    }
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) {
        return fail(ListenFailure::NoSocket);
    }
    const int on = 1;
    // SO_REUSEADDR lets the port be bound again while earlier connections on it are still in
    // TIME_WAIT.
    if (::setsockopt(socket.native(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        ::bind(socket.native(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) !=
            0 ||
        ::listen(socket.native(), backlog) != 0) {
        return fail(ListenFailure::NotBound);
    }
    return socket;
}

// Returns 0 on failure. After a bind to port 0 it gives the port the system chose.
std::uint16_t LocalPort(const Socket& socket) {
    sockaddr_in address{};
    socklen_t size = sizeof(address);
    if (::getsockname(socket.native(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return 0;
    }
    return ntohs(address.sin_port);
}

std::optional<Socket> AcceptTcp(const Socket& listener, std::chrono::milliseconds timeout,
                                std::chrono::milliseconds ioTimeout) {
    // accept is only called once the listener is readable within the timeout, so it does not
    // block.
    if (WaitFor(listener.native(), POLLIN, timeout) <= 0) {
        return std::nullopt;
    }
    Socket accepted(::accept4(listener.native(), nullptr, nullptr, SOCK_CLOEXEC));
    // The accepted socket is set to blocking mode explicitly and given the same I/O timeouts as a
    // connected one.
    if (!accepted.valid() || !SetBlocking(accepted.native(), true) ||
        !posix::SetIoTimeouts(accepted.native(), ioTimeout)) {
        return std::nullopt;
    }
    return accepted;
}

// Returns an empty string on failure or when the peer is not IPv4.
std::string PeerAddress(const Socket& socket) {
    sockaddr_in address{};
    socklen_t size = sizeof(address);
    if (::getpeername(socket.native(), reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
        address.sin_family != AF_INET) {
        return {};
    }
    std::array<char, INET_ADDRSTRLEN> text{};
    if (::inet_ntop(AF_INET, &address.sin_addr, text.data(), text.size()) == nullptr) {
        return {};
    }
    return text.data();
}

bool DisableNagle(const Socket& socket) {
    const int on = 1;
    return ::setsockopt(socket.native(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) == 0;
}

// Ends both directions without closing the descriptor, so the Socket still owns it.
void ShutdownBoth(const Socket& socket) {
    ::shutdown(socket.native(), SHUT_RDWR);
}

int MaxListenBacklog() {
    return SOMAXCONN;
}

bool SetSocketBlocking(NativeSocket socket, bool blocking) {
    return SetBlocking(socket, blocking);
}

bool WaitSocketUntil(NativeSocket socket, SocketEvent event,
                     std::chrono::steady_clock::time_point deadline) {
    const short events = event == SocketEvent::Readable ? POLLIN : POLLOUT;
    for (;;) {
        // Rounded up, so that a wait does not end just short of the deadline and spin.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // A deadline already past returns false without polling.
        if (left.count() <= 0) {
            return false;
        }
        pollfd waiting{socket, events, 0};
        const int ready = ::poll(
            &waiting, 1,
            static_cast<int>(std::min<long long>(left.count(), std::numeric_limits<int>::max())));
        if (ready > 0) {
            return true;
        }
        // A timeout or an EINTR loops back to recompute the time left before the deadline.
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

std::optional<Socket> BindUdp(std::string_view ipv4, std::uint16_t port) {
    const auto address = ParseAddress(ipv4, port);
    if (!address) {
        return std::nullopt;
    }
    Socket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const int on = 1;
    if (!socket.valid() ||
        ::setsockopt(socket.native(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        ::bind(socket.native(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) !=
            0) {
        return std::nullopt;
    }
    return socket;
}

std::optional<ReceivedDatagram> ReceiveDatagram(const Socket& socket, std::size_t maxBytes) {
    // The buffer always has at least one byte, so data() points to storage.
    std::vector<char> buffer(std::max<std::size_t>(maxBytes, 1));
    sockaddr_in source{};
    socklen_t sourceSize = sizeof(source);
    // MSG_TRUNC makes the call report the datagram's real length, so a longer one is seen
    // as such (and dropped whole) instead of being taken cut to the buffer.
    const ssize_t got =
        ::recvfrom(socket.native(), buffer.data(), maxBytes, MSG_DONTWAIT | MSG_TRUNC,
                   reinterpret_cast<sockaddr*>(&source), &sourceSize);
    // For example, with maxBytes 512, a 600-byte datagram reports 600 and is dropped whole.
    if (got < 0 || static_cast<std::size_t>(got) > maxBytes || source.sin_family != AF_INET) {
        return std::nullopt;
    }
    std::array<char, INET_ADDRSTRLEN> text{};
    if (::inet_ntop(AF_INET, &source.sin_addr, text.data(), text.size()) == nullptr) {
        return std::nullopt;
    }
    ReceivedDatagram datagram;
    datagram.bytes.assign(buffer.data(), static_cast<std::size_t>(got));
    datagram.source = UdpEndpoint{text.data(), ntohs(source.sin_port)};
    return datagram;
}

bool SendDatagram(const Socket& socket, std::string_view bytes, const UdpEndpoint& to) {
    const auto address = ParseAddress(to.address, to.port);
    if (!address) {
        return false;
    }
    const ssize_t sent = ::sendto(socket.native(), bytes.data(), bytes.size(), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&*address), sizeof(*address));
    // A partial send counts as failure.
    return sent >= 0 && static_cast<std::size_t>(sent) == bytes.size();
}

namespace {

// Returns an empty ReadableSockets, with neither socket readable, after an EINTR or a wake. It
// returns nothing when poll fails or either socket descriptor is invalid.
std::optional<ReadableSockets> WaitReadable(const Socket& first, const Socket& second, int wake,
                                            int timeoutMs) {
    std::array<pollfd, 3> waiting{pollfd{first.native(), POLLIN, 0},
                                  pollfd{second.native(), POLLIN, 0}, pollfd{wake, POLLIN, 0}};
    const int ready = ::poll(waiting.data(), waiting.size(), timeoutMs);
    if (ready < 0) {
        if (errno == EINTR) {
            return ReadableSockets{};
        }
        return std::nullopt;
    }
    // POLLNVAL means a socket descriptor is not open, which a later wait would keep reporting.
    if (((waiting[0].revents | waiting[1].revents) & POLLNVAL) != 0) {
        return std::nullopt;
    }
    // A wake is reported before socket readiness, so the caller sees it even when data is pending.
    if ((waiting[2].revents & POLLIN) != 0) {
        return ReadableSockets{};
    }
    // An error or hang-up on a socket also wakes the wait; the read that follows reports it.
    constexpr short kWakes = POLLIN | POLLERR | POLLHUP;
    return ReadableSockets{(waiting[0].revents & kWakes) != 0, (waiting[1].revents & kWakes) != 0};
}

}  // namespace

std::optional<ReadableSockets> WaitReadable(const Socket& first, const Socket& second,
                                            std::chrono::milliseconds timeout) {
    // A negative descriptor is left out of the wait.
    return WaitReadable(first, second, -1, static_cast<int>(timeout.count()));
}

std::optional<ReadableSockets> WaitReadable(const Socket& first, const Socket& second,
                                            const WakeSignal& wake) {
    // The wake's descriptor and poll timeout both come from the WakeSignal.
    return WaitReadable(first, second, wake.native(), wake.PollTimeout());
}

}  // namespace oru::platform

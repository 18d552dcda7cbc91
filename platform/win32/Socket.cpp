/*
 * Gives IPv4 TCP and UDP sockets over Winsock, with NativeSocket values that are signed integers
 * where -1 means no socket, converted with AsSocket and AsNative. Socket owns one handle and
 * closes it on reset, move-assignment or destruction. TCP connects are made non-blocking so that
 * the wait can be bounded, then turned back to blocking, and accepts wait with WSAPoll first. The
 * internal WaitReadable waits on up to two sockets and an optional wake socket at once.
 */
#include "platform/Socket.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <algorithm>
#include <array>
#include <limits>
#include <utility>
#include <vector>

#include "platform/WakeSignal.h"
#include "platform/win32/Winsock.h"

// Winsock 2.
namespace oru::platform {
namespace {

using win32::AsNative;
using win32::AsSocket;
using win32::NewSocket;
using win32::WinsockReady;

// A negative timeout becomes 0, which Winsock takes as no timeout at all, so reads and writes then
// block without limit.
bool SetIoTimeouts(NativeSocket socket, std::chrono::milliseconds timeout) {
    const auto value = static_cast<DWORD>(
        std::clamp<long long>(timeout.count(), 0, std::numeric_limits<DWORD>::max()));
    const char* raw = reinterpret_cast<const char*>(&value);
    return ::setsockopt(AsSocket(socket), SOL_SOCKET, SO_RCVTIMEO, raw, sizeof(value)) == 0 &&
           ::setsockopt(AsSocket(socket), SOL_SOCKET, SO_SNDTIMEO, raw, sizeof(value)) == 0;
}

// Only the dotted-decimal IPv4 form parses; the port is stored in network byte order.
std::optional<sockaddr_in> ParseAddress(std::string_view ipv4, std::uint16_t port) {
    const std::string text(ipv4);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (text.size() != ipv4.size() || ::inet_pton(AF_INET, text.c_str(), &address.sin_addr) != 1) {
        return std::nullopt;
    }
    return address;
}

// Gives an empty string on failure, which ReceiveDatagram treats as an unusable source.
std::string AddressText(const sockaddr_in& address) {
    std::array<char, INET_ADDRSTRLEN> text{};
    if (::inet_ntop(AF_INET, &address.sin_addr, text.data(), text.size()) == nullptr) {
        return {};
    }
    return text.data();
}

// A negative timeout becomes 0, an immediate poll, never WSAPoll's -1 wait without limit; values
// above INT_MAX are cut to INT_MAX.
int PollMilliseconds(std::chrono::milliseconds timeout) {
    return static_cast<int>(
        std::clamp<long long>(timeout.count(), 0, std::numeric_limits<int>::max()));
}

}  // namespace

// The moved-from socket is left holding -1, so its destructor closes nothing.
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
    // Only a held handle is closed, so reset can run any number of times.
    if (handle_ >= 0) {
        ::closesocket(AsSocket(handle_));
        handle_ = -1;
    }
}

bool IsIpv4Address(std::string_view text) {
    return ParseAddress(text, 0).has_value();
}

// The I/O timeouts are set before connecting, and the address is parsed only after a socket
// exists, so a bad address is reported as InvalidAddress only when socket creation succeeded.
TcpConnection ConnectTcp(std::string_view ipv4, std::uint16_t port,
                         std::chrono::milliseconds connectTimeout,
                         std::chrono::milliseconds ioTimeout) {
    TcpConnection connection;
    Socket socket(NewSocket(SOCK_STREAM, IPPROTO_TCP));
    if (!socket.valid() || !SetIoTimeouts(socket.native(), ioTimeout)) {
        connection.status = ConnectStatus::CreateFailed;
        return connection;
    }
    const auto address = ParseAddress(ipv4, port);
    if (!address) {
        connection.status = ConnectStatus::InvalidAddress;
        return connection;
    }
    // Non-blocking, so that connect returns at once and the wait below can honour connectTimeout.
    if (!SetSocketBlocking(socket.native(), false)) {
        connection.status = ConnectStatus::Failed;
        return connection;
    }
    const SOCKET raw = AsSocket(socket.native());
    if (::connect(raw, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0) {
        // WSAEWOULDBLOCK means the connect is under way; any other error fails at once.
        if (::WSAGetLastError() != WSAEWOULDBLOCK) {
            connection.status = ConnectStatus::Failed;
            return connection;
        }
        // select, not WSAPoll: older WSAPoll never reports a refused connect.
        fd_set writable;
        fd_set failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(raw, &writable);
        FD_SET(raw, &failed);
        // A negative timeout becomes 0, a single check; 2500 ms splits into 2 seconds and 500000
        // microseconds.
        const long long ms = std::max<long long>(connectTimeout.count(), 0);
        timeval wait{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
        // Winsock ignores the first argument of select; the sets name the socket.
        const int ready = ::select(0, nullptr, &writable, &failed, &wait);
        if (ready == 0) {
            connection.status = ConnectStatus::TimedOut;
            return connection;
        }
        // A writable socket may still carry a connect error, so SO_ERROR must also be 0.
        int error = 0;
        int size = sizeof(error);
        if (ready < 0 || FD_ISSET(raw, &failed) ||
            ::getsockopt(raw, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0 ||
            error != 0) {
            connection.status = ConnectStatus::Failed;
            return connection;
        }
    }
    // Blocking again, so later reads and writes wait under the SO_RCVTIMEO and SO_SNDTIMEO limits
    // set above.
    if (!SetSocketBlocking(socket.native(), true)) {
        connection.status = ConnectStatus::Failed;
        return connection;
    }
    connection.status = ConnectStatus::Connected;
    connection.socket = std::move(socket);
    return connection;
}

// Each failure stores its reason only when the caller passed somewhere to put it.
std::optional<Socket> ListenTcp(std::string_view ipv4, std::uint16_t port, int backlog,
                                ListenFailure* failure) {
    const auto fail = [failure](ListenFailure why) {
        if (failure != nullptr) {
            *failure = why;
        }
        return std::nullopt;
    };
    const auto address = ParseAddress(ipv4, port);
    if (!address) {
        // An address that does not parse is reported as NotBound, the same reason as a failed
        // bind.
        return fail(ListenFailure::NotBound);
    }
    Socket socket(NewSocket(SOCK_STREAM, IPPROTO_TCP));
    if (!socket.valid()) {
        return fail(ListenFailure::NoSocket);
    }
    // Windows' SO_REUSEADDR would let another program take over a port in use; exclusive use
    // is the Windows form of a listener that nobody else may share.
    const BOOL on = TRUE;
    const SOCKET raw = AsSocket(socket.native());
    if (::setsockopt(raw, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                     sizeof(on)) != 0 ||
        ::bind(raw, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0 ||
        ::listen(raw, backlog) != 0) {
        return fail(ListenFailure::NotBound);
    }
    return socket;
}

// Gives 0 on failure; after a bind to port 0 it gives the port the system chose.
std::uint16_t LocalPort(const Socket& socket) {
    sockaddr_in address{};
    int size = sizeof(address);
    if (::getsockname(AsSocket(socket.native()), reinterpret_cast<sockaddr*>(&address), &size) !=
        0) {
        return 0;
    }
    return ntohs(address.sin_port);
}

// Waits up to timeout for a pending connection; a timeout or a poll error both give no socket.
std::optional<Socket> AcceptTcp(const Socket& listener, std::chrono::milliseconds timeout,
                                std::chrono::milliseconds ioTimeout) {
    WSAPOLLFD waiting{AsSocket(listener.native()), POLLRDNORM, 0};
    if (::WSAPoll(&waiting, 1, PollMilliseconds(timeout)) <= 0) {
        return std::nullopt;
    }
    // The accepted socket is made blocking and given its own I/O timeouts; a failure in either
    // step closes it.
    Socket accepted(AsNative(::accept(AsSocket(listener.native()), nullptr, nullptr)));
    if (!accepted.valid() || !SetSocketBlocking(accepted.native(), true) ||
        !SetIoTimeouts(accepted.native(), ioTimeout)) {
        return std::nullopt;
    }
    return accepted;
}

// A peer that cannot be read, or is not IPv4, gives an empty string.
std::string PeerAddress(const Socket& socket) {
    sockaddr_in address{};
    int size = sizeof(address);
    if (::getpeername(AsSocket(socket.native()), reinterpret_cast<sockaddr*>(&address), &size) !=
            0 ||
        address.sin_family != AF_INET) {
        return {};
    }
    return AddressText(address);
}

// Sends small writes at once instead of holding them to be joined with later ones.
bool DisableNagle(const Socket& socket) {
    const BOOL on = TRUE;
    return ::setsockopt(AsSocket(socket.native()), IPPROTO_TCP, TCP_NODELAY,
                        reinterpret_cast<const char*>(&on), sizeof(on)) == 0;
}

void ShutdownBoth(const Socket& socket) {
    ::shutdown(AsSocket(socket.native()), SD_BOTH);
    // Unlike Linux, Windows leaves a read that another thread is blocked in waiting after the
    // shutdown; cancelling the socket's pending I/O ends it at once.
    ::CancelIoEx(reinterpret_cast<HANDLE>(AsSocket(socket.native())), nullptr);
}

// Windows' own limit for the listen queue.
int MaxListenBacklog() {
    return SOMAXCONN;
}

// Fails without touching the socket when Winsock could not be made ready.
bool SetSocketBlocking(NativeSocket socket, bool blocking) {
    if (!WinsockReady()) {
        return false;
    }
    u_long nonBlocking = blocking ? 0 : 1;
    return ::ioctlsocket(AsSocket(socket), FIONBIO, &nonBlocking) == 0;
}

bool WaitSocketUntil(NativeSocket socket, SocketEvent event,
                     std::chrono::steady_clock::time_point deadline) {
    if (!WinsockReady()) {
        return false;
    }
    // A wait for writing uses POLLWRNORM; any other event counts as reading.
    const SHORT events = event == SocketEvent::Readable ? POLLRDNORM : POLLWRNORM;
    for (;;) {
        // Rounded up, so that a wait does not end just short of the deadline and spin.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // A deadline already passed gives false before any poll.
        if (left.count() <= 0) {
            return false;
        }
        WSAPOLLFD waiting{AsSocket(socket), events, 0};
        // A poll that ends with nothing ready loops and waits again for the time that remains.
        const int ready = ::WSAPoll(&waiting, 1, PollMilliseconds(left));
        if (ready > 0) {
            return true;
        }
        if (ready < 0) {
            return false;
        }
    }
}

// SO_REUSEADDR lets other sockets bind the same port; non-blocking, so ReceiveDatagram returns at
// once when nothing has arrived.
std::optional<Socket> BindUdp(std::string_view ipv4, std::uint16_t port) {
    const auto address = ParseAddress(ipv4, port);
    if (!address) {
        return std::nullopt;
    }
    Socket socket(NewSocket(SOCK_DGRAM, IPPROTO_UDP));
    const BOOL on = TRUE;
    if (!socket.valid() ||
        ::setsockopt(AsSocket(socket.native()), SOL_SOCKET, SO_REUSEADDR,
                     reinterpret_cast<const char*>(&on), sizeof(on)) != 0 ||
        ::bind(AsSocket(socket.native()), reinterpret_cast<const sockaddr*>(&*address),
               sizeof(*address)) != 0 ||
        !SetSocketBlocking(socket.native(), false)) {
        return std::nullopt;
    }
    return socket;
}

std::optional<ReceivedDatagram> ReceiveDatagram(const Socket& socket, std::size_t maxBytes) {
    // At least one byte, so that the buffer has valid storage even for maxBytes 0.
    std::vector<char> buffer(std::max<std::size_t>(maxBytes, 1));
    sockaddr_in source{};
    int sourceSize = sizeof(source);
    // A datagram longer than the buffer fails with WSAEMSGSIZE and is dropped whole.
    const int got = ::recvfrom(
        AsSocket(socket.native()), buffer.data(),
        static_cast<int>(std::min<std::size_t>(maxBytes, std::numeric_limits<int>::max())), 0,
        reinterpret_cast<sockaddr*>(&source), &sourceSize);
    // A read error, a nonblocking read with nothing waiting, or a source that is not IPv4 gives no
    // datagram.
    if (got < 0 || static_cast<std::size_t>(got) > maxBytes || source.sin_family != AF_INET) {
        return std::nullopt;
    }
    std::string text = AddressText(source);
    if (text.empty()) {
        return std::nullopt;
    }
    ReceivedDatagram datagram;
    datagram.bytes.assign(buffer.data(), static_cast<std::size_t>(got));
    datagram.source = UdpEndpoint{std::move(text), ntohs(source.sin_port)};
    return datagram;
}

// Only a datagram sent whole counts; a partial send returns false.
bool SendDatagram(const Socket& socket, std::string_view bytes, const UdpEndpoint& to) {
    const auto address = ParseAddress(to.address, to.port);
    if (!address || bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return false;
    }
    const int sent =
        ::sendto(AsSocket(socket.native()), bytes.data(), static_cast<int>(bytes.size()), 0,
                 reinterpret_cast<const sockaddr*>(&*address), sizeof(*address));
    return sent >= 0 && static_cast<std::size_t>(sent) == bytes.size();
}

namespace {

// timeoutMs goes to WSAPoll as it is; a wake value of -1 leaves the wake socket out.
std::optional<ReadableSockets> WaitReadable(const Socket& first, const Socket& second,
                                            NativeSocket wake, int timeoutMs) {
    // Only sockets that exist take part in the wait.
    std::array<WSAPOLLFD, 3> waiting{};
    // slot[i] is the place of input i in waiting, or -1 when that input takes no part.
    std::array<int, 3> slot{-1, -1, -1};
    ULONG count = 0;
    const NativeSocket sockets[] = {first.native(), second.native(), wake};
    for (int index = 0; index < 3; ++index) {
        if (sockets[index] >= 0) {
            slot[index] = static_cast<int>(count);
            waiting[count++] = WSAPOLLFD{AsSocket(sockets[index]), POLLRDNORM, 0};
        }
    }
    // With nothing to wait on it sleeps the whole timeout, a negative one as 0, and reports
    // nothing readable.
    if (count == 0) {
        ::Sleep(static_cast<DWORD>(std::max(timeoutMs, 0)));
        return ReadableSockets{};
    }
    const int ready = ::WSAPoll(waiting.data(), count, timeoutMs);
    if (ready < 0) {
        return std::nullopt;
    }
    const auto events = [&](int index) -> SHORT {
        return slot[index] < 0 ? 0 : waiting[static_cast<std::size_t>(slot[index])].revents;
    };
    // A handle that is not a valid socket in either of the two fails the wait; the wake socket is
    // not checked.
    if (((events(0) | events(1)) & POLLNVAL) != 0) {
        return std::nullopt;
    }
    // A wake reports neither socket readable, even if one is, so the caller deals with the wake
    // first.
    if ((events(2) & POLLRDNORM) != 0) {
        return ReadableSockets{};
    }
    // An error or hang-up on a socket also wakes the wait; the read that follows reports it.
    constexpr SHORT kWakes = POLLRDNORM | POLLERR | POLLHUP;
    return ReadableSockets{(events(0) & kWakes) != 0, (events(1) & kWakes) != 0};
}

}  // namespace

// No wake socket: only the two sockets are waited on, for the clamped timeout.
std::optional<ReadableSockets> WaitReadable(const Socket& first, const Socket& second,
                                            std::chrono::milliseconds timeout) {
    return WaitReadable(first, second, -1, PollMilliseconds(timeout));
}

// The wake signal supplies both the socket that ends the wait and the timeout to use.
std::optional<ReadableSockets> WaitReadable(const Socket& first, const Socket& second,
                                            const WakeSignal& wake) {
    return WaitReadable(first, second, wake.native(), wake.PollTimeout());
}

}  // namespace oru::platform

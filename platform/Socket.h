#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace oru::platform {

class WakeSignal;

// The operating system's handle of a socket, as TLS libraries take it.
using NativeSocket = int;

// Owns one TCP socket and closes it.
class Socket {
  public:
    Socket() = default;
    explicit Socket(NativeSocket handle) : handle_(handle) {}
    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket();

    NativeSocket native() const { return handle_; }
    bool valid() const { return handle_ >= 0; }
    void reset();

  private:
    NativeSocket handle_ = -1;
};

enum class ConnectStatus {
    Connected,
    CreateFailed,    // no socket could be created
    InvalidAddress,  // not IPv4 dotted-decimal text
    Failed,          // refused, unreachable, or an error after the wait
    TimedOut,        // not connected within the connect time-out
};

struct TcpConnection {
    ConnectStatus status = ConnectStatus::CreateFailed;
    Socket socket;  // connected and blocking, with the I/O time-outs set
};

// Connects to `ipv4`:`port` without blocking longer than `connectTimeout`; afterwards
// sends and receives give up after `ioTimeout` (zero: never). Nagle's delay is left on.
TcpConnection ConnectTcp(std::string_view ipv4, std::uint16_t port,
                         std::chrono::milliseconds connectTimeout,
                         std::chrono::milliseconds ioTimeout);

// Whether `text` is an IPv4 address in dotted-decimal form.
bool IsIpv4Address(std::string_view text);

// Why no listening socket could be had.
enum class ListenFailure {
    NoSocket,  // the system gave no socket at all
    NotBound,  // the address is invalid, taken, or refused listening
};

// A listening TCP socket bound to `ipv4`:`port` (port 0: any free port) with address
// reuse. std::nullopt when it cannot be bound; `failure`, when given, then says why.
std::optional<Socket> ListenTcp(std::string_view ipv4, std::uint16_t port, int backlog,
                                ListenFailure* failure = nullptr);

// The port a bound socket got.
std::uint16_t LocalPort(const Socket& socket);

// Waits up to `timeout` for a connection; the accepted socket is blocking, with
// `ioTimeout` for sends and receives. std::nullopt on time-out or error.
std::optional<Socket> AcceptTcp(const Socket& listener, std::chrono::milliseconds timeout,
                                std::chrono::milliseconds ioTimeout);

// The peer's IPv4 address text of a connected socket; "" when unknown.
std::string PeerAddress(const Socket& socket);

// Sends small writes at once instead of holding them back to join later data (no Nagle).
// False when the option cannot be set.
bool DisableNagle(const Socket& socket);

// Ends both directions of a connected socket, so that the peer reads the end of the stream
// even while the socket is still open, and a read blocked on it in another thread returns.
void ShutdownBoth(const Socket& socket);

// The longest queue of pending connections the system allows a listener.
int MaxListenBacklog();

// --- One deadline for a whole exchange on a connected socket ---

// Switches a socket between blocking and non-blocking I/O; false when it cannot.
bool SetSocketBlocking(NativeSocket socket, bool blocking);

enum class SocketEvent { Readable, Writable };

// Waits until `socket` is ready for `event` or `deadline` has passed. Errors and hang-ups
// count as ready, so that the next call on the socket reports them; a signal does not cut the
// wait short. False at the deadline or when the wait itself fails.
bool WaitSocketUntil(NativeSocket socket, SocketEvent event,
                     std::chrono::steady_clock::time_point deadline);

// --- Datagrams, and waiting on a listener and a datagram socket together ---

// An IPv4 address in dotted-decimal text and a port.
struct UdpEndpoint {
    std::string address;
    std::uint16_t port = 0;
};

struct ReceivedDatagram {
    std::string bytes;
    UdpEndpoint source;
};

// A non-blocking UDP socket bound to `ipv4`:`port` (port 0: any free port) with address
// reuse. std::nullopt when it cannot be created or bound.
std::optional<Socket> BindUdp(std::string_view ipv4, std::uint16_t port);

// Takes one waiting datagram. std::nullopt when none is waiting, the receive fails, or the
// datagram is longer than `maxBytes`: such a datagram is taken off the queue and dropped
// whole, never handed on cut to that length.
std::optional<ReceivedDatagram> ReceiveDatagram(const Socket& socket, std::size_t maxBytes);

// Sends `bytes` as one datagram to `to`; false when it was not sent whole.
bool SendDatagram(const Socket& socket, std::string_view bytes, const UdpEndpoint& to);

struct ReadableSockets {
    bool first = false;
    bool second = false;
};

// Waits up to `timeout` until `first` or `second` has something to read (for a listener: a
// connection to accept). Both false after the time-out, or when a signal cut the wait short.
// std::nullopt when the wait itself fails.
std::optional<ReadableSockets> WaitReadable(const Socket& first, const Socket& second,
                                            std::chrono::milliseconds timeout);
// The same without a time-out: both false once `wake` is raised.
std::optional<ReadableSockets> WaitReadable(const Socket& first, const Socket& second,
                                            const WakeSignal& wake);

}  // namespace oru::platform

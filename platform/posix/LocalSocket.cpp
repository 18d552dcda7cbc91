/*
 * Wraps Unix-domain stream sockets for talking between local processes. It covers listening,
 * accepting with a timeout or a wake signal, connecting, sending and receiving exact byte counts,
 * and learning the peer's process and user ids. Accepted and connected sockets get the caller's
 * I/O timeouts through SetIoTimeouts. Failures come back as nullopt or false.
 */
#include "platform/LocalSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "platform/WakeSignal.h"
#include "platform/posix/SocketHelpers.h"

namespace oru::platform {

std::optional<Socket> ListenLocal(const std::filesystem::path& path, int backlog) {
    return posix::ListenUnix(path, SOCK_STREAM, backlog);
}

std::optional<Socket> AcceptLocal(const Socket& listener, std::chrono::milliseconds timeout,
                                  std::chrono::milliseconds ioTimeout) {
    if (!posix::WaitForEvents(listener.native(), POLLIN, timeout)) {
        return std::nullopt;
    }
    // Accepted sockets do not inherit the listener's O_NONBLOCK on Linux.
    Socket accepted(::accept4(listener.native(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!accepted.valid() || !posix::SetIoTimeouts(accepted.native(), ioTimeout)) {
        return std::nullopt;
    }
    return accepted;
}

std::optional<Socket> AcceptLocal(const Socket& listener, const WakeSignal& wake,
                                  std::chrono::milliseconds ioTimeout) {
    std::array<pollfd, 2> waiting{pollfd{listener.native(), POLLIN, 0},
                                  pollfd{wake.native(), POLLIN, 0}};
    int ready = 0;
    do {
        // The wait ends when either descriptor is readable or the wake signal's poll timeout runs
        // out; a signal interrupting poll restarts the wait.
        ready = ::poll(waiting.data(), waiting.size(), wake.PollTimeout());
    } while (ready < 0 && errno == EINTR);
    // A pending wake wins even when a client is also waiting. A timeout, a poll error or a
    // listener that is not readable also gives nullopt.
    if (ready <= 0 || (waiting[1].revents & POLLIN) != 0 || (waiting[0].revents & POLLIN) == 0) {
        return std::nullopt;
    }
    // The listener is already known to be readable, so a zero timeout lets the accept go ahead at
    // once.
    return AcceptLocal(listener, std::chrono::milliseconds(0), ioTimeout);
}

std::optional<Socket> ConnectLocal(const std::filesystem::path& path,
                                   std::chrono::milliseconds ioTimeout) {
    const auto address = posix::MakeUnixAddress(path);
    Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Any one failing step gives nullopt, and the socket is closed when it leaves scope.
    if (!address || !socket.valid() ||
        ::connect(socket.native(), reinterpret_cast<const sockaddr*>(&*address),
                  sizeof(*address)) != 0 ||
        !posix::SetIoTimeouts(socket.native(), ioTimeout)) {
        return std::nullopt;
    }
    return socket;
}

std::optional<PeerProcess> PeerOf(const Socket& socket) {
    ucred peer{};
    socklen_t size = sizeof(peer);
    // SO_PEERCRED gives the peer's process and user ids as they were when it connected.
    if (::getsockopt(socket.native(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
        return std::nullopt;
    }
    return PeerProcess{static_cast<std::uint32_t>(peer.pid), static_cast<std::uint32_t>(peer.uid)};
}

bool SendAll(const Socket& socket, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of SIGPIPE. A return of
        // zero is also treated as failure, so the loop cannot spin.
        const ssize_t sent = ::send(socket.native(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

std::optional<std::string> ReceiveExactly(const Socket& socket, std::size_t count) {
    // A count of zero returns an empty string without reading.
    std::string bytes(count, '\0');
    std::size_t used = 0;
    while (used < count) {
        const ssize_t got = ::recv(socket.native(), bytes.data() + used, count - used, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // Zero means the peer closed before count bytes arrived; the partial message is dropped,
        // not returned.
        if (got <= 0) {
            return std::nullopt;
        }
        used += static_cast<std::size_t>(got);
    }
    return bytes;
}

std::uint32_t CurrentUserId() noexcept {
    return static_cast<std::uint32_t>(::geteuid());
}

std::optional<std::filesystem::path> ProcessImage(std::uint32_t pid) {
    std::error_code error;
    // Reading another user's /proc entry can fail for lack of permission, which also gives
    // nullopt.
    auto image = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    if (error) {
        return std::nullopt;
    }
    return image;
}

}  // namespace oru::platform

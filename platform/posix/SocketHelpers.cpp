/*
 * Provides POSIX helpers for the socket code. They set send and receive timeouts, poll a
 * descriptor against a deadline while retrying on EINTR, and build Unix-domain listeners bound to
 * a filesystem path and restricted to the owner.
 */
#include "platform/posix/SocketHelpers.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace oru::platform::posix {

bool SetIoTimeouts(int fd, std::chrono::milliseconds timeout) {
    timeval value{};
    // Milliseconds are split into seconds and microseconds; for example, 2500 becomes 2 s and
    // 500000 µs. A zero value sets no timeout at all.
    value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof(value)) == 0 &&
           ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof(value)) == 0;
}

bool WaitForEvents(int fd, short events, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd waiting{fd, events, 0};
        const int ready =
            ::poll(&waiting, 1, static_cast<int>(std::max<long long>(0, left.count())));
        if (ready >= 0 || errno != EINTR) {
            // True only if the events arrived before the deadline; a timeout or error gives false.
            return ready > 0;
        }
    }
}

std::optional<sockaddr_un> MakeUnixAddress(const std::filesystem::path& path) {
    const std::string text = path.string();
    sockaddr_un address{};
    // The path must be shorter than sun_path to leave room for its terminating NUL; the memcpy
    // below copies that NUL.
    if (text.size() >= sizeof(address.sun_path)) {
        return std::nullopt;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

std::optional<Socket> ListenUnix(const std::filesystem::path& path, int type, int backlog) {
    const auto address = MakeUnixAddress(path);
    Socket listener(::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // The address and socket are checked first. Any file already at the path is then unlinked,
    // because bind fails while the path exists.
    if (!address || !listener.valid()) {
        return std::nullopt;
    }
    ::unlink(path.c_str());
    // The folder is the user's own (0700), so nobody can connect between bind and chmod.
    if (::bind(listener.native(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) !=
            0 ||
        ::chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0 ||
        ::listen(listener.native(), backlog) != 0) {
        // The socket file is made owner read/write only before listening starts.
        return std::nullopt;
    }
    return listener;
}

}  // namespace oru::platform::posix

/*
 * Keeps one Host per user. TryClaim takes an exclusive flock on a lock file in the runtime folder
 * and then listens on a Unix socket beside it. Later starts send a one-line "wake" or "close"
 * request to that socket. Wait polls the listener and an eventfd, so that Interrupt can end a wait
 * from another thread. Each connection is accepted, checked to come from the same user, and read
 * for at most half a second. The destructor removes the socket file before closing the lock
 * descriptor.
 */
#include "platform/SingleInstance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/Folders.h"
#include "platform/LocalSocket.h"
#include "platform/NamedLock.h"
#include "platform/posix/UniqueFd.h"

namespace oru::platform {
namespace {

constexpr std::string_view kWakeWord = "wake";
constexpr std::string_view kCloseWord = "close";
constexpr int kListenBacklog = 4;
// A request longer than this is cut at the buffer's end and then fails to parse.
constexpr std::size_t kLongestRequest = 16;
// A client that connects and then dawdles must not hold the Host's loop for long.
constexpr int kRequestReadMs = 500;
// sizeof(sockaddr_un::sun_path): the longest socket path, with its terminating NUL.
constexpr std::size_t kLongestSocketPath = sizeof(sockaddr_un::sun_path);

std::filesystem::path SocketPath() {
    return RuntimeFolder() / (std::string(kInstanceLockName) + ".sock");
}

std::optional<InstanceRequest> ParseRequest(std::string_view word) {
    // Trailing line ends are dropped, so "wake\r\n" and "wake" both parse as Wake.
    while (!word.empty() && (word.back() == '\n' || word.back() == '\r')) {
        word.remove_suffix(1);
    }
    if (word == kWakeWord) {
        return InstanceRequest::Wake;
    }
    if (word == kCloseWord) {
        return InstanceRequest::Close;
    }
    return std::nullopt;
}

std::optional<InstanceRequest> ReadRequest(const Socket& client) {
    const auto peer = PeerOf(client);
    // Connections from another user, or whose peer cannot be identified, are ignored.
    if (!peer || peer->uid != CurrentUserId()) {
        return std::nullopt;
    }
    const int fd = client.native();
    std::array<char, kLongestRequest> buffer{};
    std::size_t used = 0;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kRequestReadMs);
    // Reading stops when the buffer is full, a newline arrives, the peer closes, an error occurs
    // or the deadline passes; whatever was received is then parsed.
    while (used < buffer.size()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd waiting{fd, POLLIN, 0};
        // A poll timeout returns 0 and an error returns -1; both end the read.
        if (left.count() <= 0 || ::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        ssize_t got = ::recv(fd, buffer.data() + used, buffer.size() - used, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        used += static_cast<std::size_t>(got);
        if (std::string_view(buffer.data(), used).find('\n') != std::string_view::npos) {
            break;
        }
    }
    return ParseRequest(std::string_view(buffer.data(), used));
}

}  // namespace

InstanceLock::Claim InstanceLock::TryClaim() {
    Claim claim;
    // The failure helper marks the claim as failed, records the cause and returns the claim.
    const auto fail = [&claim](std::string cause) {
        claim.status = Status::Failed;
        claim.failure = std::move(cause);
        return std::move(claim);
    };
    try {
        const auto folder = RuntimeFolder();
        const auto lockFile = folder / (std::string(kInstanceLockName) + ".lock");
        // O_NOFOLLOW refuses a symbolic link at the lock path.
        UniqueFd lock(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!lock) {
            return fail("cannot open " + lockFile.string() + ": " + std::strerror(errno));
        }
        // LOCK_NB makes a lock held by a running Host fail at once with EWOULDBLOCK, which is
        // reported as AlreadyRunning rather than waited on.
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) {
                claim.status = Status::AlreadyRunning;
                return claim;
            }
            return fail("cannot lock " + lockFile.string() + ": " + std::strerror(errno));
        }
        // Holding the lock makes any socket file left behind a stale one of a dead Host.
        const auto socketPath = SocketPath();
        // The path must be strictly shorter than sun_path, because a path that fills it leaves no
        // room for the terminating NUL.
        if (socketPath.native().size() >= kLongestSocketPath) {
            return fail("the socket path " + socketPath.string() + " has " +
                        std::to_string(socketPath.native().size()) +
                        " bytes; a Unix socket address holds at most " +
                        std::to_string(kLongestSocketPath - 1) +
                        " (set XDG_RUNTIME_DIR to a shorter folder)");
        }
        auto listener = ListenLocal(socketPath, kListenBacklog);
        if (!listener) {
            return fail("cannot listen on " + socketPath.string() + ": " + std::strerror(errno));
        }
        // The eventfd is nonblocking, so draining it in Wait never blocks.
        UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!wake) {
            return fail(std::string("cannot make the instance listener's wake signal: ") +
                        std::strerror(errno));
        }
        claim.status = Status::Acquired;
        claim.lock.reset(new InstanceLock(lock.release(), wake.release(), std::move(*listener)));
    } catch (const std::exception& error) {
        return fail(std::string("the runtime folder is unusable: ") + error.what());
    }
    return claim;
}

InstanceLock::InstanceLock(int lockFd, int wakeFd, Socket listener)
    : lockFd_(lockFd), wakeFd_(wakeFd), listener_(std::move(listener)) {}

InstanceLock::~InstanceLock() {
    // The socket is unlinked while the lock is still held, so no newer Host can have created the
    // socket that this line deletes.
    try {
        ::unlink(SocketPath().c_str());
    } catch (const std::exception&) {
        // The folder went bad under us; the stale socket is replaced at the next start.
    }
    // The UniqueFd wrappers adopt the raw descriptors and close them when the destructor ends;
    // closing the lock descriptor releases the flock.
    UniqueFd wake(wakeFd_);
    UniqueFd lock(lockFd_);
}

std::optional<InstanceRequest> InstanceLock::WaitRequest(std::chrono::milliseconds timeout) {
    return Wait(timeout);
}

std::optional<InstanceRequest> InstanceLock::WaitRequest() {
    return Wait(std::nullopt);
}

void InstanceLock::Interrupt() {
    const std::uint64_t one = 1;
    // Each write adds one to the eventfd counter, and Wait's read resets it to zero.
    [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof(one));
}

std::optional<InstanceRequest> InstanceLock::Wait(
    std::optional<std::chrono::milliseconds> timeout) {
    // Without a timeout the deadline is never consulted.
    const auto deadline =
        std::chrono::steady_clock::now() + timeout.value_or(std::chrono::milliseconds(0));
    for (;;) {
        // A wait of -1 makes poll block until an event arrives.
        int wait = -1;
        if (timeout) {
            // Rounded up: a wait cut to whole milliseconds below the deadline would come back
            // early and spin through the last fraction of a millisecond.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // For example, 2.3 ms left becomes 3; a deadline already past becomes 0, which polls
            // without blocking.
            wait = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
        }
        std::array<pollfd, 2> waiting{pollfd{listener_.native(), POLLIN, 0},
                                      pollfd{wakeFd_, POLLIN, 0}};
        const int ready = ::poll(waiting.data(), waiting.size(), wait);
        if (ready < 0 && errno != EINTR) {
            return std::nullopt;
        }
        // An Interrupt takes precedence over a pending connection.
        if ((waiting[1].revents & POLLIN) != 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t taken = ::read(wakeFd_, &count, sizeof(count));
            return std::nullopt;
        }
        // A rejected, silent or malformed connection does not end the wait; the loop continues
        // until a valid request, an interrupt or the deadline.
        if ((waiting[0].revents & POLLIN) != 0) {
            auto client = AcceptLocal(listener_, std::chrono::milliseconds(0),
                                      std::chrono::milliseconds(kRequestReadMs));
            if (client) {
                if (auto request = ReadRequest(*client)) {
                    return request;
                }
            }
        }
        if (timeout && std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
    }
}

bool SendInstanceRequest(InstanceRequest request) {
    try {
        // A zero timeout means no waiting; with no Host listening the connection fails and false
        // is returned.
        const auto connection = ConnectLocal(SocketPath(), std::chrono::milliseconds(0));
        if (!connection) {
            return false;
        }
        std::string line(request == InstanceRequest::Wake ? kWakeWord : kCloseWord);
        line += '\n';
        return SendAll(*connection, line);
    } catch (const std::exception&) {
        return false;
    }
}

bool IsInstanceRunning() {
    try {
        // Any exception from the check counts as not running.
        return NamedLock::IsHeld(kInstanceLockName);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace oru::platform

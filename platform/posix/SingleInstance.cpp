#include "platform/SingleInstance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/Folders.h"
#include "platform/NamedLock.h"
#include "platform/System.h"
#include "platform/posix/UniqueFd.h"

namespace oru::platform {
namespace {

constexpr std::string_view kWakeWord = "wake";
constexpr std::string_view kCloseWord = "close";
constexpr int kListenBacklog = 4;
constexpr std::size_t kLongestRequest = 16;
// A client that connects and then dawdles must not hold the Host's loop for long.
constexpr int kRequestReadMs = 500;

std::filesystem::path SocketPath() {
    return RuntimeFolder() / (std::string(kInstanceLockName) + ".sock");
}

bool MakeAddress(const std::filesystem::path& path, sockaddr_un& address) {
    const std::string text = path.string();
    if (text.size() >= sizeof(address.sun_path)) {
        return false;
    }
    address = {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

std::optional<InstanceRequest> ParseRequest(std::string_view word) {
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

bool SameUser(int fd) {
    ucred peer{};
    socklen_t size = sizeof(peer);
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid();
}

std::optional<InstanceRequest> ReadRequest(int fd) {
    if (!SameUser(fd)) {
        return std::nullopt;
    }
    std::array<char, kLongestRequest> buffer{};
    std::size_t used = 0;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kRequestReadMs);
    while (used < buffer.size()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd waiting{fd, POLLIN, 0};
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
    try {
        const auto folder = RuntimeFolder();
        const auto lockFile = folder / (std::string(kInstanceLockName) + ".lock");
        UniqueFd lock(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!lock) {
            return claim;
        }
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
            claim.status = errno == EWOULDBLOCK ? Status::AlreadyRunning : Status::Failed;
            return claim;
        }
        // Holding the lock makes any socket file left behind a stale one of a dead Host.
        sockaddr_un address{};
        const auto socketPath = SocketPath();
        UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!listener || !MakeAddress(socketPath, address)) {
            return claim;
        }
        ::unlink(socketPath.c_str());
        if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) !=
                0 ||
            ::chmod(socketPath.c_str(), S_IRUSR | S_IWUSR) != 0 ||
            ::listen(listener.get(), kListenBacklog) != 0) {
            return claim;
        }
        claim.status = Status::Acquired;
        claim.lock.reset(new InstanceLock(lock.release(), listener.release()));
    } catch (const std::exception& error) {
        DebugOutput(std::string("Single-instance lock unavailable: ") + error.what());
    }
    return claim;
}

InstanceLock::InstanceLock(int lockFd, int listenFd) : lockFd_(lockFd), listenFd_(listenFd) {}

InstanceLock::~InstanceLock() {
    try {
        ::unlink(SocketPath().c_str());
    } catch (const std::exception&) {
        // The folder went bad under us; the stale socket is replaced at the next start.
    }
    UniqueFd listener(listenFd_);
    UniqueFd lock(lockFd_);
}

std::optional<InstanceRequest> InstanceLock::WaitRequest(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd waiting{listenFd_, POLLIN, 0};
        int ready = ::poll(&waiting, 1, static_cast<int>(std::max<long long>(0, left.count())));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return std::nullopt;
        }
        UniqueFd client(::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC));
        if (client) {
            if (auto request = ReadRequest(client.get())) {
                return request;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
    }
}

bool SendInstanceRequest(InstanceRequest request) {
    try {
        sockaddr_un address{};
        if (!MakeAddress(SocketPath(), address)) {
            return false;
        }
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address),
                             sizeof(address)) != 0) {
            return false;
        }
        std::string line(request == InstanceRequest::Wake ? kWakeWord : kCloseWord);
        line += '\n';
        return ::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(line.size());
    } catch (const std::exception&) {
        return false;
    }
}

bool IsInstanceRunning() {
    try {
        return NamedLock::IsHeld(kInstanceLockName);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace oru::platform

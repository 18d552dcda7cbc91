/*
 * Gives named exclusive locks between processes by taking flock on a file in the runtime folder,
 * one file per name. Acquire tries a non-blocking lock every 10 ms until it succeeds or the
 * timeout passes. The resulting NamedLock owns the descriptor, so moving it passes the lock on and
 * destroying it releases the lock.
 */
#include "platform/NamedLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "platform/Folders.h"
#include "platform/posix/UniqueFd.h"

namespace oru::platform {
namespace {

// Names may start with this prefix; it is dropped, so "Local\X" and "X" lock the same file.
constexpr std::string_view kSessionPrefix = "Local\\";
constexpr auto kPollInterval = std::chrono::milliseconds(10);

// "Local\ORU.Stream.TLS.Identity" -> <runtime>/ORU.Stream.TLS.Identity.lock
std::filesystem::path LockFile(std::string_view name) {
    if (name.starts_with(kSessionPrefix)) {
        name.remove_prefix(kSessionPrefix.size());
    }
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of("/\\") != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
        throw std::invalid_argument("Invalid lock name");
    }
    return RuntimeFolder() / (std::string(name) + ".lock");
}

UniqueFd OpenLockFile(const std::filesystem::path& file) {
    // O_NOFOLLOW refuses a symbolic link at the lock path, and mode 0600 keeps a new file to its
    // owner.
    UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) {
        throw std::runtime_error("Cannot open lock file " + file.string());
    }
    return fd;
}

bool TryLock(int fd) {
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK; only EINTR is retried.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<NamedLock> NamedLock::Acquire(std::string_view name,
                                            std::chrono::milliseconds timeout) {
    UniqueFd fd = OpenLockFile(LockFile(name));
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!TryLock(fd.get())) {
        // A zero timeout still makes one attempt before giving up.
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    return NamedLock(fd.release());
}

bool NamedLock::IsHeld(std::string_view name) {
    UniqueFd fd = OpenLockFile(LockFile(name));
    // A lock this process holds through another descriptor also counts as held, since flock locks
    // belong to each open file description.
    if (!TryLock(fd.get())) {
        return true;
    }
    ::flock(fd.get(), LOCK_UN);
    return false;
}

NamedLock::NamedLock(NamedLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

NamedLock& NamedLock::operator=(NamedLock&& other) noexcept {
    if (this != &other) {
        // The previous descriptor, and with it its lock, is closed when old leaves scope.
        UniqueFd old(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

NamedLock::~NamedLock() {
    // Closing the descriptor releases the lock; the file stays for the next holder, since
    // removing it would let two processes lock two different files of the same name.
    UniqueFd owned(fd_);
}

}  // namespace oru::platform

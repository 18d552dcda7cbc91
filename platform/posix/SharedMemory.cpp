/*
 * Creates or opens a named POSIX shared memory block of a fixed size and maps it read-write.
 * Create makes a fresh owner-only block and unlinks its name again on destruction; Open maps an
 * existing block of the same user and leaves the name in place. ReadAt and WriteAt go through
 * pread and pwrite on the descriptor rather than the mapping. Both first check the bounds and that
 * the object has not been shrunk below the expected size.
 */
#include "platform/SharedMemory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/posix/UniqueFd.h"

namespace oru::platform {
namespace {

constexpr mode_t kOwnerOnly = 0600;

// Returns null instead of MAP_FAILED, so callers test one sentinel.
std::byte* MapShared(int fd, std::size_t size) {
    void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return mapped == MAP_FAILED ? nullptr : static_cast<std::byte*>(mapped);
}

}  // namespace

std::unique_ptr<SharedMemory> SharedMemory::Create(const std::string& name, std::size_t size) {
    // A block left by a process that died would carry its stale contents.
    ::shm_unlink(name.c_str());
    // O_EXCL makes the call fail if the name was recreated between the unlink and this open. Mode
    // 0600 keeps other users out.
    UniqueFd fd(::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kOwnerOnly));
    if (!fd) {
        throw std::system_error(errno, std::generic_category(), "shm_open");
    }
    std::byte* data = nullptr;
    // A new shared memory object has length zero, so ftruncate must give it its size before it can
    // be mapped.
    if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0 ||
        (data = MapShared(fd.get(), size)) == nullptr) {
        // errno is saved first because shm_unlink may overwrite it.
        const int error = errno;
        ::shm_unlink(name.c_str());
        throw std::system_error(error, std::generic_category(), "shm_open");
    }
    return std::unique_ptr<SharedMemory>(new SharedMemory(name, fd.release(), data, size, true));
}

std::unique_ptr<SharedMemory> SharedMemory::Open(const std::string& name, std::size_t size) {
    UniqueFd fd(::shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0));
    struct stat status {};
    // A block owned by another user, or one shorter than the requested size, yields null rather
    // than an exception.
    if (!fd || ::fstat(fd.get(), &status) != 0 || status.st_uid != ::geteuid() ||
        status.st_size < 0 || static_cast<std::size_t>(status.st_size) < size) {
        return nullptr;
    }
    std::byte* data = MapShared(fd.get(), size);
    if (data == nullptr) {
        return nullptr;
    }
    return std::unique_ptr<SharedMemory>(new SharedMemory(name, fd.release(), data, size, false));
}

SharedMemory::SharedMemory(std::string name, int fd, std::byte* data, std::size_t size, bool owner)
    : name_(std::move(name)), fd_(fd), data_(data), size_(size), owner_(owner) {}

SharedMemory::~SharedMemory() {
    ::munmap(data_, size_);
    ::close(fd_);
    // Only the creator removes the name, so an opener's exit leaves the block in place for the
    // owner.
    if (owner_) {
        ::shm_unlink(name_.c_str());
    }
}

// Checks the object's current length against size_, because any process with the name open can
// ftruncate it shorter.
bool SharedMemory::HoldsWholeBlock() const {
    struct stat status {};
    return ::fstat(fd_, &status) == 0 && status.st_size >= 0 &&
           static_cast<std::size_t>(status.st_size) >= size_;
}

bool SharedMemory::ReadAt(std::size_t offset, std::span<std::byte> into) const {
    // The bound is written as a subtraction so it cannot overflow. For example, with size_ 100,
    // offset 90 and 20 bytes, 20 > 10 refuses the read.
    if (offset > size_ || into.size() > size_ - offset || !HoldsWholeBlock()) {
        return false;
    }
    while (!into.empty()) {
        // pread may return fewer bytes than asked, so the loop advances the span and offset until
        // all are read; EINTR retries.
        const ssize_t got = ::pread(fd_, into.data(), into.size(), static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;  // an error, or the end of an object shrunk meanwhile
        }
        into = into.subspan(static_cast<std::size_t>(got));
        offset += static_cast<std::size_t>(got);
    }
    return true;
}

bool SharedMemory::WriteAt(std::size_t offset, std::span<const std::byte> from) {
    if (offset > size_ || from.size() > size_ - offset || !HoldsWholeBlock()) {
        return false;
    }
    while (!from.empty()) {
        const ssize_t put = ::pwrite(fd_, from.data(), from.size(), static_cast<off_t>(offset));
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        from = from.subspan(static_cast<std::size_t>(put));
        offset += static_cast<std::size_t>(put);
    }
    return true;
}

}  // namespace oru::platform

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

std::byte* MapShared(int fd, std::size_t size) {
    void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return mapped == MAP_FAILED ? nullptr : static_cast<std::byte*>(mapped);
}

}  // namespace

std::unique_ptr<SharedMemory> SharedMemory::Create(const std::string& name, std::size_t size) {
    // A block left by a process that died would carry its stale contents.
    ::shm_unlink(name.c_str());
    UniqueFd fd(::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kOwnerOnly));
    if (!fd) {
        throw std::system_error(errno, std::generic_category(), "shm_open");
    }
    std::byte* data = nullptr;
    if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0 ||
        (data = MapShared(fd.get(), size)) == nullptr) {
        const int error = errno;
        ::shm_unlink(name.c_str());
        throw std::system_error(error, std::generic_category(), "shm_open");
    }
    return std::unique_ptr<SharedMemory>(new SharedMemory(name, data, size, true));
}

std::unique_ptr<SharedMemory> SharedMemory::Open(const std::string& name, std::size_t size) {
    UniqueFd fd(::shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0));
    struct stat status {};
    if (!fd || ::fstat(fd.get(), &status) != 0 || status.st_uid != ::geteuid() ||
        status.st_size < 0 || static_cast<std::size_t>(status.st_size) < size) {
        return nullptr;
    }
    std::byte* data = MapShared(fd.get(), size);
    if (data == nullptr) {
        return nullptr;
    }
    return std::unique_ptr<SharedMemory>(new SharedMemory(name, data, size, false));
}

SharedMemory::SharedMemory(std::string name, std::byte* data, std::size_t size, bool owner)
    : name_(std::move(name)), data_(data), size_(size), owner_(owner) {}

SharedMemory::~SharedMemory() {
    ::munmap(data_, size_);
    if (owner_) {
        ::shm_unlink(name_.c_str());
    }
}

}  // namespace oru::platform

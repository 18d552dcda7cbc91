/*
 * Wraps a POSIX named semaphore that one process owns and others signal by name. The owner creates
 * it with a count of zero and waits on it with a timeout. Other processes open it by name to post
 * once or to test that it exists, and the owner's destructor closes and unlinks it.
 */
#include "platform/NamedSemaphore.h"

#include <fcntl.h>
#include <semaphore.h>

#include <cerrno>
#include <ctime>
#include <system_error>

namespace oru::platform {
namespace {

constexpr mode_t kOwnerOnly = 0600;

sem_t* Handle(void* semaphore) {
    return static_cast<sem_t*>(semaphore);
}

// sem_timedwait takes an absolute CLOCK_REALTIME deadline, so a change to the wall clock moves the
// wait's end.
timespec RealtimeDeadline(std::chrono::milliseconds timeout) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    constexpr long kNanosPerSecond = 1000000000L;
    // Example: tv_nsec 900000000 and a 1500 ms timeout give nanos 1400000000, so tv_sec grows by 1
    // plus a carry of 1 and tv_nsec becomes 400000000.
    const long long nanos = now.tv_nsec + (timeout.count() % 1000) * 1000000LL;
    now.tv_sec += static_cast<time_t>(timeout.count() / 1000 + nanos / kNanosPerSecond);
    now.tv_nsec = static_cast<long>(nanos % kNanosPerSecond);
    return now;
}

}  // namespace

NamedSemaphore::NamedSemaphore(std::string name) : name_(std::move(name)) {
    // A name left behind by a process that died would carry its stale count.
    ::sem_unlink(name_.c_str());
    // O_EXCL after the unlink means this call made the object itself, with a count of zero.
    sem_t* created = ::sem_open(name_.c_str(), O_CREAT | O_EXCL, kOwnerOnly, 0U);
    if (created == SEM_FAILED) {
        throw std::system_error(errno, std::generic_category(), "sem_open");
    }
    semaphore_ = created;
}

NamedSemaphore::~NamedSemaphore() {
    ::sem_close(Handle(semaphore_));
    ::sem_unlink(name_.c_str());
}

bool NamedSemaphore::WaitFor(std::chrono::milliseconds timeout) {
    const timespec deadline = RealtimeDeadline(timeout);
    for (;;) {
        if (::sem_timedwait(Handle(semaphore_), &deadline) == 0) {
            return true;
        }
        if (errno != EINTR) {
            // ETIMEDOUT or any other error gives false.
            return false;
        }
    }
}

bool PostNamedSemaphore(std::string_view name) noexcept {
    const std::string text(name);
    sem_t* opened = ::sem_open(text.c_str(), 0);
    if (opened == SEM_FAILED) {
        return false;
    }
    const bool posted = ::sem_post(opened) == 0;
    ::sem_close(opened);
    return posted;
}

bool NamedSemaphoreExists(std::string_view name) noexcept {
    sem_t* opened = ::sem_open(std::string(name).c_str(), 0);
    if (opened == SEM_FAILED) {
        return false;
    }
    ::sem_close(opened);
    return true;
}

void RemoveNamedSemaphore(std::string_view name) noexcept {
    ::sem_unlink(std::string(name).c_str());
}

}  // namespace oru::platform

/*
 * Implements a cross-process lock on a named Windows mutex in the session's "Local\" namespace.
 * Acquire first reserves the name in a process-wide set, waiting on a condition variable while
 * another thread of this process holds it, then waits on the system mutex for whatever time is
 * left. The handle is kept as an integer in the NamedLock and mapped back to its name, so the
 * destructor can release and close the mutex, drop the name and wake waiting threads. IsHeld
 * checks the set first and then tries the mutex without waiting.
 */
#include "platform/NamedLock.h"

#include <windows.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/win32/Wide.h"

// A named Windows mutex. The system frees it, marked abandoned, when its holder dies; the
// next waiter takes it then. A Windows mutex lets its owning thread take it again, so holders
// in this process also wait on the set of names the process holds.
//
// A mutex belongs to the thread that took it: a NamedLock is released on that thread.
namespace oru::platform {
namespace {

// Accepted on input and stripped, since MutexName always adds it back: "Local\\jobs" and "jobs"
// name the same mutex.
constexpr std::string_view kSessionPrefix = "Local\\";

// Guards both containers below; g_heldChanged is notified after every removal from g_heldNames.
std::mutex g_heldMutex;
std::condition_variable g_heldChanged;
// Names this process holds or is acquiring; a second thread asking for one of them waits here
// instead of taking the owned mutex again.
std::set<std::wstring> g_heldNames;
// Handle value to name, so the destructor, which has only the handle, can find which name to free.
std::map<std::intptr_t, std::wstring> g_handleNames;

// Example: "Local\\jobs" becomes "jobs" and then L"Local\\jobs". Empty, ".", "..", any slash or
// backslash, an embedded NUL, or text Widen cannot convert throws invalid_argument; "Local\\"
// alone is empty after stripping and throws too.
std::wstring MutexName(std::string_view name) {
    std::string_view plain = name;
    if (plain.starts_with(kSessionPrefix)) {
        plain.remove_prefix(kSessionPrefix.size());
    }
    if (plain.empty() || plain == "." || plain == ".." ||
        plain.find_first_of("/\\") != std::string_view::npos ||
        plain.find('\0') != std::string_view::npos) {
        throw std::invalid_argument("Invalid lock name");
    }
    auto wide = win32::Widen(plain);
    if (!wide) {
        throw std::invalid_argument("Invalid lock name");
    }
    return L"Local\\" + *wide;
}

win32::UniqueHandle OpenMutex(const std::wstring& name) {
    // FALSE creates or opens the mutex without owning it; ownership comes only from a later wait.
    win32::UniqueHandle mutex(::CreateMutexW(nullptr, FALSE, name.c_str()));
    if (!mutex) {
        throw std::runtime_error("Cannot open the named mutex");
    }
    return mutex;
}

DWORD WaitMilliseconds(std::chrono::steady_clock::time_point deadline) {
    // Rounded up, so 0.4 ms left waits 1 ms rather than 0; a deadline already past gives 0, a
    // single non-blocking try.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
        return 0;
    }
    // INFINITE is one more than the longest finite wait.
    return static_cast<DWORD>(std::min<std::chrono::milliseconds::rep>(left.count(), INFINITE - 1));
}

void Forget(const std::wstring& name) {
    {
        std::lock_guard lock(g_heldMutex);
        g_heldNames.erase(name);
    }
    // Notified after the lock is released, so woken waiters do not block straight away on
    // g_heldMutex.
    g_heldChanged.notify_all();
}

}  // namespace

std::optional<NamedLock> NamedLock::Acquire(std::string_view name,
                                            std::chrono::milliseconds timeout) {
    const std::wstring wide = MutexName(name);
    // One deadline covers both waits, so the whole call never takes much longer than timeout.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    {
        std::unique_lock lock(g_heldMutex);
        if (!g_heldChanged.wait_until(lock, deadline,
                                      [&] { return !g_heldNames.contains(wide); })) {
            return std::nullopt;
        }
        g_heldNames.insert(wide);
    }
    win32::UniqueHandle mutex;
    // If opening throws, the reservation must be dropped, or other threads wait on the name until
    // their own timeout.
    try {
        mutex = OpenMutex(wide);
    } catch (...) {
        Forget(wide);
        throw;
    }
    const DWORD result = ::WaitForSingleObject(mutex.get(), WaitMilliseconds(deadline));
    // WAIT_ABANDONED means the last holder died; this thread owns the mutex all the same. A
    // timeout or failure gives the name back.
    if (result != WAIT_OBJECT_0 && result != WAIT_ABANDONED) {
        Forget(wide);
        return std::nullopt;
    }
    // The handle leaves its UniqueHandle so it survives this scope; from here the NamedLock's
    // destructor owns it.
    const auto handle = reinterpret_cast<std::intptr_t>(mutex.release());
    std::lock_guard lock(g_heldMutex);
    g_handleNames[handle] = wide;
    return NamedLock(handle);
}

bool NamedLock::IsHeld(std::string_view name) {
    const std::wstring wide = MutexName(name);
    {
        std::lock_guard lock(g_heldMutex);
        if (g_heldNames.contains(wide)) {
            return true;
        }
    }
    // Taken for an instant and released at once, so the answer holds only for that moment.
    auto mutex = OpenMutex(wide);
    const DWORD result = ::WaitForSingleObject(mutex.get(), 0);
    if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) {
        ::ReleaseMutex(mutex.get());
        return false;
    }
    return true;
}

// The moved-from lock gets -1, which its destructor skips.
NamedLock::NamedLock(NamedLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

NamedLock& NamedLock::operator=(NamedLock&& other) noexcept {
    if (this != &other) {
        // The temporary takes this lock's former handle and releases it when it goes out of scope.
        NamedLock old(std::exchange(fd_, std::exchange(other.fd_, -1)));
    }
    return *this;
}

NamedLock::~NamedLock() {
    if (fd_ == -1) {
        return;
    }
    // ReleaseMutex succeeds only on the thread that took the mutex, which is why the lock must be
    // destroyed there.
    auto* mutex = reinterpret_cast<HANDLE>(fd_);
    ::ReleaseMutex(mutex);
    ::CloseHandle(mutex);
    std::wstring name;
    {
        std::lock_guard lock(g_heldMutex);
        auto found = g_handleNames.find(fd_);
        if (found != g_handleNames.end()) {
            name = std::move(found->second);
            g_handleNames.erase(found);
        }
        g_heldNames.erase(name);
    }
    g_heldChanged.notify_all();
}

}  // namespace oru::platform

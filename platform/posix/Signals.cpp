/*
 * Turns SIGTERM, SIGINT and SIGHUP into a process-wide session-end flag. While a SessionEndWatcher
 * exists, they also become calls to its callback on the watcher's own thread. The handler sets the
 * flag and writes a byte to the watcher's signal pipe. The thread polls that pipe together with a
 * stop pipe. The destructor unpublishes the signal pipe, writes to the stop pipe and joins the
 * thread.
 */
#include "platform/Signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <thread>

#include "platform/posix/UniqueFd.h"

namespace oru::platform {
namespace {

constexpr int kSessionEndSignals[] = {SIGTERM, SIGINT, SIGHUP};

std::atomic<bool> g_sessionEnd{false};
// The write end of the running watcher's pipe, -1 while none runs. A signal handler may
// only write to it.
std::atomic<int> g_wakeFd{-1};

void OnSessionEnd(int) {
    // The write below can change errno, so it is restored for the code the signal interrupted.
    const int saved = errno;
    g_sessionEnd.store(true);
    const int fd = g_wakeFd.load();
    if (fd >= 0) {
        const char byte = 1;
        [[maybe_unused]] const auto written = ::write(fd, &byte, 1);
    }
    errno = saved;
}

void InstallHandlers() {
    struct sigaction action {};
    action.sa_handler = OnSessionEnd;
    sigemptyset(&action.sa_mask);
    // SA_RESTART lets system calls interrupted elsewhere resume instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    for (int signal : kSessionEndSignals) {
        ::sigaction(signal, &action, nullptr);
    }
}

}  // namespace

void WatchSessionEndSignals() {
    InstallHandlers();
}

bool SessionEndRequested() noexcept {
    return g_sessionEnd.load();
}

struct SessionEndWatcher::State {
    UniqueFd signalRead;
    UniqueFd signalWrite;
    UniqueFd stopRead;
    UniqueFd stopWrite;
    std::thread thread;
};

SessionEndWatcher::SessionEndWatcher(std::function<void()> ended) : state_(new State) {
    int signalPipe[2];
    int stopPipe[2];
    // The signal pipe is nonblocking, so the handler's write never blocks on a full pipe and the
    // drain loop below ends once the pipe is empty.
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::runtime_error("Session end watcher unavailable");
    }
    state_->signalRead = UniqueFd(signalPipe[0]);
    state_->signalWrite = UniqueFd(signalPipe[1]);
    if (::pipe2(stopPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("Session end watcher unavailable");
    }
    state_->stopRead = UniqueFd(stopPipe[0]);
    state_->stopWrite = UniqueFd(stopPipe[1]);
    // The descriptor is published before the handlers are installed, so a signal arriving right
    // away can already reach this watcher.
    g_wakeFd.store(state_->signalWrite.get());
    InstallHandlers();
    state_->thread = std::thread([state = state_.get(), ended = std::move(ended)] {
        pollfd fds[2] = {{state->signalRead.get(), POLLIN, 0}, {state->stopRead.get(), POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            // The stop pipe is checked first, so a shutdown ends the thread even if signals are
            // pending.
            if ((fds[1].revents & (POLLIN | POLLHUP)) != 0) {
                return;
            }
            if ((fds[0].revents & POLLIN) != 0) {
                char bytes[16];
                // Each non-empty read of up to 16 bytes calls the callback once, so signals that
                // arrive close together may produce a single call.
                while (::read(state->signalRead.get(), bytes, sizeof bytes) > 0) {
                    ended();
                }
            }
        }
    });
}

SessionEndWatcher::~SessionEndWatcher() {
    // The descriptor is cleared before the stop and join, so the handler stops writing to a pipe
    // that is about to close.
    g_wakeFd.store(-1);
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(state_->stopWrite.get(), &byte, 1);
    state_->thread.join();
}

// With SIGPIPE ignored, a write to a closed pipe or socket fails with EPIPE instead of ending the
// process.
void IgnoreBrokenPipes() {
    ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace oru::platform

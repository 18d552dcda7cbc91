/*
 * Implements pipe ends and owned child processes on POSIX. CreatePipe wraps a close-on-exec pipe
 * in two PipeEnd objects, each of which closes its descriptor when destroyed; a move leaves
 * kNoPipe in the source. OwnedChild::Launch uses posix_spawn to start a program in its own process
 * group, with chosen pipe ends as stdin, stdout and stderr. HasEnded reaps the child without
 * blocking and caches its exit code, and WaitFor loops on it until a deadline. Terminate kills the
 * whole group, and Release, called by the destructor and by move assignment, kills and waits for a
 * child that is still running.
 */
#include "platform/ChildLauncher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

#include "platform/posix/ChildWait.h"
#include "platform/posix/Spawn.h"

extern char** environ;

namespace oru::platform {
namespace {

std::error_code LastError() {
    // Must run straight after the failing call, before anything else can overwrite errno.
    return {errno, std::generic_category()};
}

// A write to a pipe whose reader is gone must fail with EPIPE on this thread instead of
// ending the process: SIGPIPE is blocked for the write and a signal it raised is consumed.
class BrokenPipeGuard {
  public:
    BrokenPipeGuard() {
        sigemptyset(&pipeOnly_);
        sigaddset(&pipeOnly_, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        ::sigpending(&pending);
        // A SIGPIPE that was already pending before the guard belongs to someone else, so the
        // destructor leaves it in place.
        alreadyPending_ = sigismember(&pending, SIGPIPE) == 1;
        ::pthread_sigmask(SIG_BLOCK, &pipeOnly_, &previous_);
    }
    ~BrokenPipeGuard() {
        if (raised_ && !alreadyPending_) {
            const timespec none{};
            // A zero timeout consumes the pending SIGPIPE without blocking. This runs before the
            // mask is restored, because unblocking first would deliver the signal and end the
            // process.
            while (::sigtimedwait(&pipeOnly_, nullptr, &none) < 0 && errno == EINTR) {
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    BrokenPipeGuard(const BrokenPipeGuard&) = delete;
    BrokenPipeGuard& operator=(const BrokenPipeGuard&) = delete;
    void NoteRaised() { raised_ = true; }

  private:
    sigset_t pipeOnly_{};
    sigset_t previous_{};
    bool alreadyPending_ = false;
    bool raised_ = false;
};

}  // namespace

// The source is left holding kNoPipe, so its destructor closes nothing.
PipeEnd::PipeEnd(PipeEnd&& other) noexcept : native_(std::exchange(other.native_, kNoPipe)) {}

PipeEnd& PipeEnd::operator=(PipeEnd&& other) noexcept {
    // Without this check, a self-move would close the descriptor it is about to keep.
    if (this != &other) {
        Close();
        native_ = std::exchange(other.native_, kNoPipe);
    }
    return *this;
}

PipeEnd::~PipeEnd() {
    Close();
}

void PipeEnd::Close() noexcept {
    if (native_ != kNoPipe) {
        ::close(static_cast<int>(std::exchange(native_, kNoPipe)));
    }
}

PipeEnd::Peek PipeEnd::PeekRead() const {
    Peek peek;
    const int fd = static_cast<int>(native_);
    if (native_ == kNoPipe) {
        peek.error = std::make_error_code(std::errc::bad_file_descriptor);
        return peek;
    }
    int waiting = 0;
    // FIONREAD gives the number of bytes that can be read without blocking.
    if (::ioctl(fd, FIONREAD, &waiting) < 0) {
        peek.error = LastError();
        return peek;
    }
    if (waiting > 0) {
        peek.available = static_cast<std::size_t>(waiting);
        return peek;
    }
    // Nothing waiting: the pipe has ended when poll reports a hang-up without data.
    pollfd entry{fd, POLLIN, 0};
    // A zero timeout makes poll return at once. An EINTR below returns an empty peek with no
    // error, which reads as "nothing yet".
    const int ready = ::poll(&entry, 1, 0);
    if (ready < 0) {
        if (errno != EINTR) {
            peek.error = LastError();
        }
        return peek;
    }
    if (ready > 0 && (entry.revents & (POLLHUP | POLLERR)) != 0 && (entry.revents & POLLIN) == 0) {
        peek.ended = true;
    }
    return peek;
}

std::string PipeEnd::Read(std::size_t limit, std::error_code& error) {
    error.clear();
    // The buffer is sized to the limit and then shrunk to what read returned. A result of zero
    // bytes means the writer has closed its end.
    std::string bytes(limit, '\0');
    for (;;) {
        // pipe2 is given only O_CLOEXEC, so this blocks until data or end of file arrives.
        // PeekRead can be used first to avoid that.
        const ssize_t got = ::read(static_cast<int>(native_), bytes.data(), limit);
        if (got >= 0) {
            bytes.resize(static_cast<std::size_t>(got));
            return bytes;
        }
        if (errno != EINTR) {
            error = LastError();
            return {};
        }
    }
}

bool PipeEnd::WriteAll(std::string_view bytes, std::error_code& error) {
    error.clear();
    BrokenPipeGuard guard;
    while (!bytes.empty()) {
        const ssize_t wrote = ::write(static_cast<int>(native_), bytes.data(), bytes.size());
        if (wrote < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EPIPE) {
                // Marked only for EPIPE, so the guard consumes just the SIGPIPE that this failing
                // write raised.
                guard.NoteRaised();
            }
            error = LastError();
            return false;
        }
        // Partial writes loop on the remainder: 10 bytes with 4 written leaves 6 to send.
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return true;
}

// Both ends are close-on-exec: a launch hands a child its ends by dup2, so neither end needs
// to be told apart here.
Pipe CreatePipe(HostEnd /*hostEnd*/) {
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) < 0) {
        throw std::system_error(LastError(), "pipe");
    }
    return Pipe{PipeEnd(ends[0]), PipeEnd(ends[1])};
}

OwnedChild OwnedChild::Launch(const std::vector<std::string>& argv, const ChildStdio& stdio,
                              const std::filesystem::path& workingDirectory) {
    // Stdout is required. Stdin falls back to /dev/null and stderr to the output end.
    if (argv.empty() || stdio.output == nullptr || !stdio.output->IsOpen()) {
        throw std::system_error(std::make_error_code(std::errc::invalid_argument), "launch");
    }
    posix::SpawnActions actions;
    // The spawn actions run in the child after the fork, so dup2 onto 0, 1 and 2 hands over
    // exactly the chosen ends; every other descriptor of ours is close-on-exec.
    if (stdio.input != nullptr) {
        ::posix_spawn_file_actions_adddup2(actions.get(), static_cast<int>(stdio.input->native()),
                                           0);
    } else {
        ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    }
    ::posix_spawn_file_actions_adddup2(actions.get(), static_cast<int>(stdio.output->native()), 1);
    const PipeEnd* error = stdio.error != nullptr ? stdio.error : stdio.output;
    ::posix_spawn_file_actions_adddup2(actions.get(), static_cast<int>(error->native()), 2);
    // Descriptors that were opened without close-on-exec, by us or by whoever started us, are
    // not the child's business either.
    ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
    if (!workingDirectory.empty()) {
        ::posix_spawn_file_actions_addchdir_np(actions.get(), workingDirectory.c_str());
    }

    posix::SpawnAttributes attributes;
    ::posix_spawnattr_setpgroup(attributes.get(), 0);
    sigset_t defaults;
    sigemptyset(&defaults);
    // SIGPIPE is reset to its default action and the mask is emptied, so a guard blocking SIGPIPE
    // on this thread does not carry over into the child.
    sigaddset(&defaults, SIGPIPE);
    ::posix_spawnattr_setsigdefault(attributes.get(), &defaults);
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigmask(attributes.get(), &none);
    ::posix_spawnattr_setflags(
        attributes.get(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& argument : argv) {
        // posix_spawn takes char* const*; the strings in argv outlive the call.
        args.push_back(const_cast<char*>(argument.c_str()));
    }
    args.push_back(nullptr);

    pid_t pid = -1;
    const int failed =
        ::posix_spawn(&pid, args[0], actions.get(), attributes.get(), args.data(), environ);
    if (failed != 0) {
        // posix_spawn returns the error number instead of setting errno.
        throw std::system_error(std::error_code(failed, std::generic_category()), "spawn");
    }
    return OwnedChild(pid);
}

OwnedChild::OwnedChild(OwnedChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      ended_(other.ended_),
      exitCode_(other.exitCode_),
      terminationCode_(other.terminationCode_) {}

OwnedChild& OwnedChild::operator=(OwnedChild&& other) noexcept {
    if (this != &other) {
        // Whatever child this object already owns is released first, which may kill it and wait
        // for it.
        Release();
        pid_ = std::exchange(other.pid_, -1);
        ended_ = other.ended_;
        exitCode_ = other.exitCode_;
        terminationCode_ = other.terminationCode_;
    }
    return *this;
}

OwnedChild::~OwnedChild() {
    Release();
}

bool OwnedChild::HasEnded() {
    // A pid of zero or less means no child is owned, for example after a move or Release, and that
    // counts as ended.
    if (pid_ <= 0 || ended_) {
        return true;
    }
    int status = 0;
    pid_t got = 0;
    do {
        got = ::waitpid(pid_, &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == 0) {
        return false;
    }
    ended_ = true;
    if (got < 0) {
        return true;  // collected elsewhere: nothing more to learn
    }
    if (WIFEXITED(status)) {
        exitCode_ = static_cast<std::uint32_t>(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
        // A SIGKILL that follows Terminate reports the code given to Terminate; any other signal
        // gives 128 plus its number, so signal 15 gives 143. A status that is neither an exit nor
        // a signal leaves exitCode_ unchanged.
        exitCode_ = terminationCode_.has_value() && WTERMSIG(status) == SIGKILL
                        ? *terminationCode_
                        : 128U + static_cast<std::uint32_t>(WTERMSIG(status));
    }
    return true;
}

bool OwnedChild::WaitFor(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!HasEnded()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        // Each pass rechecks HasEnded, so an early return from the wait just loops until the
        // deadline.
        posix::AwaitChildEnd(pid_, left);
    }
    return true;
}

void OwnedChild::Terminate(std::uint32_t exitCode) {
    if (pid_ <= 0 || ended_) {
        return;
    }
    // Stored before the kill so that HasEnded can report this code rather than 128 plus SIGKILL.
    terminationCode_ = exitCode;
    // The child leads its own group; its own children go with it.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
}

void OwnedChild::Release() noexcept {
    if (pid_ <= 0) {
        return;
    }
    if (!HasEnded()) {
        Terminate(kReleaseTerminationCode);
        WaitFor(kReleaseWait);
    }
    // Cleared even if the wait timed out, so a later Release or destructor does nothing.
    pid_ = -1;
}

}  // namespace oru::platform

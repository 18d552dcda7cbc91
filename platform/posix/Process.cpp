#include "platform/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/posix/ChildWait.h"
#include "platform/posix/Spawn.h"
#include "platform/posix/UniqueFd.h"

extern char** environ;

namespace oru::platform {
namespace {

int ExitCode(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int WaitExit(pid_t child) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return ExitCode(status);
}

// The exit code once the child has ended; std::nullopt when it still runs at `deadline`.
// A child can close its standard output long before it ends, so the end of the output does
// not end the wait.
std::optional<int> WaitExitUntil(pid_t child, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        int status = 0;
        const pid_t ended = ::waitpid(child, &status, WNOHANG);
        if (ended == child) {
            return ExitCode(status);
        }
        if (ended < 0 && errno != EINTR) {
            return -1;
        }
        if (ended == 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return std::nullopt;
            }
            posix::AwaitChildEnd(child, left);
        }
    }
}

// Arguments for exec: the program path, then `arguments`, then the terminating null.
std::vector<char*> ExecArguments(const std::string& program,
                                 const std::vector<std::string>& arguments) {
    std::vector<char*> args{const_cast<char*>(program.c_str())};
    for (const auto& argument : arguments) {
        args.push_back(const_cast<char*>(argument.c_str()));
    }
    args.push_back(nullptr);
    return args;
}

enum class PipeState { Drained, Closed, Overflow };

// Reads everything the pipe holds now, in pieces of the size of `piece`, keeping at most
// `outputLimit` bytes in `output`.
PipeState ReadAvailable(int fd, std::vector<char>& piece, std::size_t outputLimit,
                        std::string& output) {
    for (;;) {
        const ssize_t got = ::read(fd, piece.data(), piece.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return PipeState::Drained;
        }
        if (got <= 0) {
            return PipeState::Closed;
        }
        const std::size_t room = outputLimit - output.size();
        if (static_cast<std::size_t>(got) > room) {
            output.append(piece.data(), room);
            return PipeState::Overflow;
        }
        output.append(piece.data(), static_cast<std::size_t>(got));
    }
}

// The exit code when the child has ended, without waiting.
std::optional<int> EndedExitCode(pid_t child) {
    int status = 0;
    pid_t ended = 0;
    do {
        ended = ::waitpid(child, &status, WNOHANG);
    } while (ended < 0 && errno == EINTR);
    if (ended == child) {
        return ExitCode(status);
    }
    return ended < 0 ? std::optional<int>(-1) : std::nullopt;
}

// Where a group leader's standard output and error go.
struct LeaderOutput {
    int outputFd = -1;  // -1: /dev/null
    bool discardErrors = true;
};

// Starts `program` as the leader of a new process group, standard input from /dev/null, in
// `workingDirectory` unless it is empty. 0 with `child` set, or the error number.
int SpawnGroupLeader(const std::filesystem::path& program,
                     const std::vector<std::string>& arguments, LeaderOutput output,
                     const std::filesystem::path& workingDirectory, pid_t& child) {
    posix::SpawnActions actions;
    ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (output.outputFd >= 0) {
        ::posix_spawn_file_actions_adddup2(actions.get(), output.outputFd, STDOUT_FILENO);
    } else {
        ::posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    if (output.discardErrors) {
        ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    const std::string folder = workingDirectory.string();
    if (!folder.empty()) {
        ::posix_spawn_file_actions_addchdir_np(actions.get(), folder.c_str());
    }
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    ::posix_spawnattr_setpgroup(&attributes, 0);
    const std::string path = program.string();
    std::vector<char*> args = ExecArguments(path, arguments);
    const int failed =
        ::posix_spawn(&child, path.c_str(), actions.get(), &attributes, args.data(), environ);
    ::posix_spawnattr_destroy(&attributes);
    return failed;
}

// Kills the child's whole group, so helpers it started do not keep running (or keep the
// pipe open) after it, and collects the child.
void TerminateGroup(pid_t child, BoundedRun& run) {
    ::kill(-child, SIGKILL);
    WaitExit(child);
    run.terminated = true;
}

// Programs started by LaunchDetached that nobody has waited for yet. Only their own pids are
// ever waited for, so RunAndCapture's children stay its own.
std::mutex g_launchedMutex;
std::vector<pid_t> g_launched;

}  // namespace

bool LaunchDetached(const std::filesystem::path& program,
                    const std::vector<std::string>& arguments) {
    ReapLaunchedPrograms();
    posix::SpawnActions actions;
    ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    const std::string path = program.string();
    std::vector<char*> args = ExecArguments(path, arguments);
    pid_t child = 0;
    const int failed =
        ::posix_spawn(&child, path.c_str(), actions.get(), &attributes, args.data(), environ);
    ::posix_spawnattr_destroy(&attributes);
    if (failed != 0) {
        return false;
    }
    std::lock_guard lock(g_launchedMutex);
    g_launched.push_back(child);
    return true;
}

void ReapLaunchedPrograms() {
    std::lock_guard lock(g_launchedMutex);
    std::erase_if(g_launched, [](pid_t child) {
        int status = 0;
        const pid_t ended = ::waitpid(child, &status, WNOHANG);
        return ended == child || (ended < 0 && errno == ECHILD);
    });
}

BoundedRun RunWithLimits(const std::filesystem::path& program,
                         const std::vector<std::string>& arguments, const RunLimits& limits) {
    BoundedRun run;
    std::array<int, 2> pipeFds{};
    if (::pipe2(pipeFds.data(), O_CLOEXEC) != 0) {
        return run;
    }
    UniqueFd readEnd(pipeFds[0]);
    UniqueFd writeEnd(pipeFds[1]);
    // Only our end polls; the child's end stays blocking, as programs expect of their output.
    ::fcntl(readEnd.get(), F_SETFL, ::fcntl(readEnd.get(), F_GETFL) | O_NONBLOCK);

    pid_t leader = 0;
    const std::optional<pid_t> spawned =
        SpawnGroupLeader(program, arguments, {.outputFd = writeEnd.get()}, {}, leader) == 0
            ? std::optional<pid_t>(leader)
            : std::nullopt;
    if (!spawned) {
        return run;
    }
    const pid_t child = *spawned;
    run.started = true;
    writeEnd.reset();

    std::vector<char> piece(std::max<std::size_t>(limits.readSize, 1));
    const auto readPipe = [&] {
        return ReadAvailable(readEnd.get(), piece, limits.outputLimit, run.output);
    };
    const auto deadline = std::chrono::steady_clock::now() + limits.timeout;
    bool pipeOpen = true;
    for (;;) {
        if (pipeOpen) {
            const PipeState state = readPipe();
            if (state == PipeState::Overflow) {
                TerminateGroup(child, run);
                return run;
            }
            pipeOpen = state != PipeState::Closed;
        }
        if (const std::optional<int> exitCode = EndedExitCode(child)) {
            // What the child wrote just before it ended is still in the pipe. Too much of it
            // cuts the run as if the child had still been running; the child is collected
            // already, so its group id may belong to someone else now and is not signalled.
            run.terminated = pipeOpen && readPipe() == PipeState::Overflow;
            run.exitCode = run.terminated ? -1 : *exitCode;
            return run;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            TerminateGroup(child, run);
            return run;
        }
        if (pipeOpen) {
            pollfd waiting{readEnd.get(), POLLIN, 0};
            ::poll(&waiting, 1, static_cast<int>(limits.pollInterval.count()));
        } else {
            std::this_thread::sleep_for(limits.pollInterval);
        }
    }
}

std::optional<CapturedRun> RunAndCapture(const std::vector<std::string>& argv,
                                         std::chrono::milliseconds timeout) {
    if (argv.empty()) {
        return std::nullopt;
    }
    std::array<int, 2> pipeFds{};
    if (::pipe2(pipeFds.data(), O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    UniqueFd readEnd(pipeFds[0]);
    UniqueFd writeEnd(pipeFds[1]);

    posix::SpawnActions actions;
    ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDOUT_FILENO);
    ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);

    pid_t child = 0;
    if (::posix_spawnp(&child, args[0], actions.get(), nullptr, args.data(), environ) != 0) {
        return std::nullopt;
    }
    writeEnd.reset();

    CapturedRun run;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool timedOut = false;
    std::array<char, 4096> buffer{};
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd waiting{readEnd.get(), POLLIN, 0};
        int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            timedOut = ready == 0;
            break;
        }
        ssize_t got = ::read(readEnd.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        const auto room = kCaptureLimit - run.output.size();
        run.output.append(buffer.data(), std::min(room, static_cast<std::size_t>(got)));
    }
    if (!timedOut) {
        if (auto exitCode = WaitExitUntil(child, deadline)) {
            run.exitCode = *exitCode;
            return run;
        }
    }
    ::kill(child, SIGKILL);
    WaitExit(child);
    return std::nullopt;
}

ChildProcess::ChildProcess(const std::filesystem::path& program,
                           const std::vector<std::string>& arguments,
                           const std::filesystem::path& workingDirectory) {
    pid_t child = 0;
    // The engine's own complaints go where the Host's go.
    const int failed =
        SpawnGroupLeader(program, arguments, {.discardErrors = false}, workingDirectory, child);
    if (failed != 0) {
        throw std::system_error(failed, std::generic_category(), "posix_spawn");
    }
    pid_ = child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), ended_(std::exchange(other.ended_, false)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        Release();
        pid_ = std::exchange(other.pid_, -1);
        ended_ = std::exchange(other.ended_, false);
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    Release();
}

void ChildProcess::Release() noexcept {
    if (pid_ > 0 && !ended_) {
        ::kill(-pid_, SIGKILL);
        WaitExit(pid_);
    }
    pid_ = -1;
}

unsigned long ChildProcess::pid() const noexcept {
    return static_cast<unsigned long>(pid_);
}

bool ChildProcess::IsRunning() {
    if (pid_ <= 0 || ended_) {
        return false;
    }
    ended_ = EndedExitCode(pid_).has_value();
    return !ended_;
}

bool ChildProcess::WaitFor(std::chrono::milliseconds timeout) {
    if (pid_ <= 0 || ended_) {
        return true;
    }
    ended_ = WaitExitUntil(pid_, std::chrono::steady_clock::now() + timeout).has_value();
    return ended_;
}

void ChildProcess::Terminate() {
    if (pid_ <= 0 || ended_) {
        return;
    }
    ::kill(-pid_, SIGKILL);
    WaitExit(pid_);
    ended_ = true;
}

int RunToEnd(const std::filesystem::path& program, const std::vector<std::string>& arguments,
             const std::filesystem::path& workingDirectory) {
    pid_t child = 0;
    const int failed = SpawnGroupLeader(program, arguments, {}, workingDirectory, child);
    if (failed != 0) {
        throw std::system_error(failed, std::generic_category(), "posix_spawn");
    }
    return WaitExit(child);
}

unsigned long CurrentProcessId() noexcept {
    return static_cast<unsigned long>(::getpid());
}

bool IsProcessAlive(std::uint32_t pid) {
    // Ids beyond pid_t would turn into process-group targets of kill().
    if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
        return false;
    }
    if (::kill(static_cast<pid_t>(pid), 0) != 0) {
        return errno == EPERM;
    }
    // A zombie still answers kill(); its state letter in /proc tells it has ended.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

}  // namespace oru::platform

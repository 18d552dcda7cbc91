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
#include <mutex>
#include <thread>

#include "platform/posix/UniqueFd.h"

extern char** environ;

namespace oru::platform {
namespace {

class SpawnActions {
  public:
    SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_{};
};

constexpr auto kExitPollInterval = std::chrono::milliseconds(5);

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
            if (std::chrono::steady_clock::now() >= deadline) {
                return std::nullopt;
            }
            std::this_thread::sleep_for(kExitPollInterval);
        }
    }
}

// Programs started by LaunchDetached that nobody has waited for yet. Only their own pids are
// ever waited for, so RunAndCapture's children stay its own.
std::mutex g_launchedMutex;
std::vector<pid_t> g_launched;

}  // namespace

bool LaunchDetached(const std::filesystem::path& program,
                    const std::vector<std::string>& arguments) {
    ReapLaunchedPrograms();
    SpawnActions actions;
    ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    const std::string path = program.string();
    std::vector<char*> args{const_cast<char*>(path.c_str())};
    for (const auto& argument : arguments) {
        args.push_back(const_cast<char*>(argument.c_str()));
    }
    args.push_back(nullptr);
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

    SpawnActions actions;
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

unsigned long CurrentProcessId() noexcept {
    return static_cast<unsigned long>(::getpid());
}

}  // namespace oru::platform

/*
 * Starts programs, or shell commands through /bin/sh -c, each as the leader of a fresh process
 * group, and tracks the group by the leader's pid. The exit status is read with WNOWAIT, so the
 * ended leader stays uncollected, and its pid (which is also the group id) cannot be reused while
 * a ProcessGroup holds it. Terminate signals the whole group, polls /proc until no member runs,
 * then collects the leader. Release hands a still-running leader to a shared list that later Start
 * and Release calls reap.
 */
#include "platform/ProcessGroup.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/posix/X11Windows.h"

extern char** environ;

namespace oru::platform {
namespace {

constexpr const char* kShell = "/bin/sh";
constexpr auto kExitPollInterval = std::chrono::milliseconds(10);
constexpr auto kKilledExitWait = std::chrono::milliseconds(1000);

// Owns the spawn file actions and attributes so both are destroyed on every return path. Copying
// is deleted because a copy would destroy them twice.
struct SpawnSetup {
    SpawnSetup() {
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        ::posix_spawnattr_destroy(&attributes);
        ::posix_spawn_file_actions_destroy(&actions);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};
};

// The new group id is the child's pid (pgid 0). The Host may block or catch signals in its
// own threads; the child starts with none blocked and every handler at its default, so that
// a group termination reaches it.
void PrepareSpawn(SpawnSetup& setup, const std::filesystem::path& workingDirectory) {
    ::posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // An empty path keeps the Host's working directory for the child.
    if (!workingDirectory.empty()) {
        ::posix_spawn_file_actions_addchdir_np(&setup.actions, workingDirectory.c_str());
    }
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    ::posix_spawnattr_setflags(
        &setup.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    ::posix_spawnattr_setpgroup(&setup.attributes, 0);
    ::posix_spawnattr_setsigmask(&setup.attributes, &none);
    ::posix_spawnattr_setsigdefault(&setup.attributes, &all);
}

// Blocks until `child` is collected, retrying only on EINTR. Any other error, such as ECHILD, ends
// the wait without a report.
void CollectBlocking(pid_t child) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

// Leaders released while still running; collected once they end, so none stays a zombie.
std::mutex g_releasedMutex;
std::vector<pid_t> g_released;

void CollectReleased() {
    std::lock_guard lock(g_releasedMutex);
    std::erase_if(g_released, [](pid_t child) {
        int status = 0;
        const pid_t ended = ::waitpid(child, &status, WNOHANG);
        // A leader that is still running (waitpid returns 0) stays listed. ECHILD means there is
        // nothing left to collect, so that pid is dropped too.
        return ended == child || (ended < 0 && errno == ECHILD);
    });
}

struct StatFields {
    char state = 0;
    int group = 0;
};

// One line of /proc/<pid>/stat looks like
//
//   4242 (sleep) S 4240 4240 3817 34816 4240 4194304 ...
//
// The command name in parentheses may itself hold ") " and blanks, so the fields are read
// after the last ')': the state, the parent's pid, the process group.
std::optional<StatFields> ParseStat(std::string_view line) {
    const std::size_t close = line.rfind(')');
    // The shortest acceptable tail is ") S " followed by the parent's pid. The state sits at
    // close+2 and the parent's pid starts at close+4.
    if (close == std::string_view::npos || close + 4 > line.size()) {
        return std::nullopt;
    }
    StatFields fields;
    fields.state = line[close + 2];
    std::string_view rest = line.substr(close + 4);
    const std::size_t parentEnd = rest.find(' ');
    if (parentEnd == std::string_view::npos) {
        return std::nullopt;
    }
    rest.remove_prefix(parentEnd + 1);
    // In the sample line, rest starts as "4240 4240 3817 ...". Skipping the first word leaves
    // from_chars to read the group 4240, and it stops at the next blank.
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), fields.group);
    if (error != std::errc{}) {
        return std::nullopt;
    }
    return fields;
}

std::optional<StatFields> ReadStat(std::string_view pidText) {
    std::ifstream file("/proc/" + std::string(pidText) + "/stat");
    std::string line;
    if (!std::getline(file, line)) {
        return std::nullopt;
    }
    return ParseStat(line);
}

bool IsRunning(char state) {
    // Zombie (Z) and dead (X, x) count as ended. Every other letter counts as running, including
    // sleeping and stopped processes.
    return state != 'Z' && state != 'X' && state != 'x';
}

bool IsPidText(std::string_view name) {
    return !name.empty() &&
           std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// A pid whose stat line cannot be read or parsed, or whose process has ended, has no group.
std::optional<int> LiveProcessGroupOf(int pid) {
    const std::optional<StatFields> fields = ReadStat(std::to_string(pid));
    if (!fields || !IsRunning(fields->state)) {
        return std::nullopt;
    }
    return fields->group;
}

std::optional<ProcessGroup> ProcessGroup::Start(const std::filesystem::path& program,
                                                const std::vector<std::string>& arguments,
                                                const std::filesystem::path& workingDirectory) {
    CollectReleased();
    SpawnSetup setup;
    PrepareSpawn(setup, workingDirectory);
    const std::string path = program.string();
    std::vector<char*> args{const_cast<char*>(path.c_str())};
    for (const std::string& argument : arguments) {
        args.push_back(const_cast<char*>(argument.c_str()));
    }
    args.push_back(nullptr);
    pid_t child = 0;
    if (::posix_spawn(&child, path.c_str(), &setup.actions, &setup.attributes, args.data(),
                      environ) != 0) {
        return std::nullopt;
    }
    return ProcessGroup(child);
}

std::optional<ProcessGroup> ProcessGroup::StartCommand(
    const std::string& command, const std::filesystem::path& workingDirectory,
    CommandFailure& failure) {
    // Only a failed spawn sets kNotStarted, and `failure` is left untouched on success. A command
    // the shell itself cannot run still starts, and shows only in its exit code.
    std::optional<ProcessGroup> group = Start(kShell, {"-c", command}, workingDirectory);
    if (!group) {
        failure = CommandFailure::kNotStarted;
    }
    return group;
}

std::optional<CommandFailure> StartDetachedCommand(const std::string& command,
                                                   const std::filesystem::path& workingDirectory) {
    // A group of its own all the same, so that nothing the Host does to its own process group
    // reaches it; its leader is collected once it ends.
    CommandFailure failure{};
    std::optional<ProcessGroup> group =
        ProcessGroup::StartCommand(command, workingDirectory, failure);
    if (!group) {
        return failure;
    }
    // Release keeps the running leader in the shared list, so it is collected once it ends.
    group->Release();
    return std::nullopt;
}

std::string UrlOpenCommand() {
    return "xdg-open";
}

// A moved-from group has leader 0, which every member treats as empty. Its destructor therefore
// does nothing.
ProcessGroup::ProcessGroup(ProcessGroup&& other) noexcept
    : leader_(std::exchange(other.leader_, 0)), exitCode_(std::exchange(other.exitCode_, {})) {}

ProcessGroup& ProcessGroup::operator=(ProcessGroup&& other) noexcept {
    if (this != &other) {
        // Releasing first keeps the group this object already held from being leaked or left a
        // zombie.
        Release();
        leader_ = std::exchange(other.leader_, 0);
        exitCode_ = std::exchange(other.exitCode_, {});
    }
    return *this;
}

ProcessGroup::~ProcessGroup() {
    Release();
}

std::optional<int> ProcessGroup::ExitCode() {
    // Once known, the code is cached. With leader 0, only a code cached earlier is returned.
    if (exitCode_ || leader_ == 0) {
        return exitCode_;
    }
    // WNOWAIT leaves the ended leader uncollected: it keeps the group id reserved.
    siginfo_t info{};
    int result = 0;
    do {
        result = ::waitid(P_PID, static_cast<id_t>(leader_), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (result < 0 && errno == EINTR);
    if (result < 0) {
        exitCode_ = -1;  // collected by someone else: it has ended, how is unknown
    } else if (info.si_pid == leader_) {
        exitCode_ = info.si_code == CLD_EXITED ? info.si_status : -1;
    }
    return exitCode_;
}

// Polls ExitCode every 10 ms. It checks at least once, even with a zero timeout, and can pass the
// deadline by up to one interval.
std::optional<int> ProcessGroup::WaitExit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (const std::optional<int> code = ExitCode()) {
            return code;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(kExitPollInterval);
    }
}

// Scans every /proc entry and counts processes whose group equals the leader's pid and that are
// not ended. The leader's own zombie is therefore not counted. Unreadable entries, or a directory
// scan that fails, only lower the count.
std::size_t ProcessGroup::LiveMembers() const {
    if (leader_ == 0) {
        return 0;
    }
    std::size_t count = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator entry("/proc", error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (!IsPidText(name)) {
            continue;
        }
        const std::optional<StatFields> fields = ReadStat(name);
        if (fields && fields->group == leader_ && IsRunning(fields->state)) {
            ++count;
        }
    }
    return count;
}

std::size_t ProcessGroup::RequestWindowsClose() const {
    if (leader_ == 0) {
        return 0;
    }
    const int group = leader_;
    // The window helper gets a filter that accepts a window's pid only while that process runs in
    // this group.
    return RequestCloseOfWindows([group](int pid) { return LiveProcessGroupOf(pid) == group; });
}

// Sends SIGTERM to the group and allows up to `grace` for members to leave. It then sends SIGKILL
// and waits up to one more second for the kernel to finish them. Finally it collects the leader,
// which frees the group id and leaves leader_ at 0.
void ProcessGroup::Terminate(std::chrono::milliseconds grace) {
    if (leader_ == 0) {
        return;
    }
    ::kill(-leader_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (LiveMembers() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kExitPollInterval);
    }
    ::kill(-leader_, SIGKILL);
    // A killed process is gone once the kernel has run its exit; wait for that, so that the
    // caller finds the group empty.
    const auto killDeadline = std::chrono::steady_clock::now() + kKilledExitWait;
    while (LiveMembers() > 0 && std::chrono::steady_clock::now() < killDeadline) {
        std::this_thread::sleep_for(kExitPollInterval);
    }
    CollectBlocking(std::exchange(leader_, 0));
}

// The exit code is ignored; ending always terminates the group with Terminate's default grace.
void ProcessGroup::End(int /*exitCode*/) {
    Terminate();
}

void ProcessGroup::Release() {
    if (leader_ == 0) {
        return;
    }
    const pid_t leader = std::exchange(leader_, 0);
    // The leader is known to have ended, so collecting it returns at once, and the group id is
    // freed here.
    if (exitCode_) {
        CollectBlocking(leader);
        return;
    }
    {
        std::lock_guard lock(g_releasedMutex);
        g_released.push_back(leader);
    }
    // Collects the leader right away if it has ended meanwhile. Otherwise a later Start or Release
    // collects it.
    CollectReleased();
}

}  // namespace oru::platform

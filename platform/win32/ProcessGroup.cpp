#include "platform/ProcessGroup.h"

#include <windows.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/win32/Spawn.h"
#include "platform/win32/Wide.h"

// A group is a job object: the leader starts suspended, joins it and only then runs, so
// everything it starts belongs to the job as well. Windows has no termination request for a
// process, so ending a group asks its windows to close, gives the grace, then ends the job.
namespace oru::platform {
namespace {

using win32::UniqueHandle;

constexpr auto kExitPollInterval = std::chrono::milliseconds(10);

struct Group {
    UniqueHandle leader;
    UniqueHandle job;
};

// The groups this process tracks, by leader id. The leader's handle keeps its id from being
// reused while the group is tracked.
std::mutex g_groupsMutex;
std::map<int, Group> g_groups;

HANDLE JobOf(int leader) {
    std::lock_guard lock(g_groupsMutex);
    auto found = g_groups.find(leader);
    return found == g_groups.end() ? nullptr : found->second.job.get();
}

HANDLE LeaderOf(int leader) {
    std::lock_guard lock(g_groupsMutex);
    auto found = g_groups.find(leader);
    return found == g_groups.end() ? nullptr : found->second.leader.get();
}

std::size_t ActiveProcesses(HANDLE job) {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
    if (job == nullptr || !::QueryInformationJobObject(job, JobObjectBasicAccountingInformation,
                                                       &accounting, sizeof(accounting), nullptr)) {
        return 0;
    }
    return accounting.ActiveProcesses;
}

bool InJob(HANDLE job, DWORD pid) {
    // The job's own list of its running members.
    struct {
        JOBOBJECT_BASIC_PROCESS_ID_LIST list;
        ULONG_PTR more[255];
    } members{};
    members.list.NumberOfAssignedProcesses = 256;
    if (!::QueryInformationJobObject(job, JobObjectBasicProcessIdList, &members, sizeof(members),
                                     nullptr)) {
        return false;
    }
    const ULONG_PTR* ids = members.list.ProcessIdList;
    return std::find(ids, ids + members.list.NumberOfProcessIdsInList, pid) !=
           ids + members.list.NumberOfProcessIdsInList;
}

struct CloseRequest {
    HANDLE job;
    std::size_t asked = 0;
};

// Every top-level window whose process belongs to the job, asked as closing it by hand would
// ask; a window whose process cannot be opened for a look is left alone.
BOOL CALLBACK AskToClose(HWND window, LPARAM context) {
    auto* request = reinterpret_cast<CloseRequest*>(context);
    DWORD pid = 0;
    ::GetWindowThreadProcessId(window, &pid);
    UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    BOOL inJob = FALSE;
    if (process && ::IsProcessInJob(process.get(), request->job, &inJob) && inJob &&
        ::PostMessageW(window, WM_CLOSE, 0, 0)) {
        ++request->asked;
    }
    return TRUE;
}

// Starts `command` through the command processor of the system folder, suspended, joins it
// to `job` when there is one, and only then lets it run. /d skips the processor's AutoRun
// commands, /s takes the text between the outer quotes as written (inner quotes included),
// /c ends the processor with the command. The Host's environment, no inherited handle.
std::optional<win32::Started> RunCommand(const std::string& command,
                                         const std::filesystem::path& workingDirectory, HANDLE job,
                                         CommandFailure& failure) {
    const std::optional<std::filesystem::path> systemFolder = win32::SystemFolder();
    if (!systemFolder) {
        failure = CommandFailure::kNoCommandProcessor;
        return std::nullopt;
    }
    const std::wstring program = (*systemFolder / L"cmd.exe").wstring();
    const std::optional<std::wstring> text = win32::Widen(command);
    if (!text) {
        failure = CommandFailure::kNotStarted;
        return std::nullopt;
    }
    std::wstring line = L"\"" + program + L"\" /d /s /c \"" + *text + L"\"";
    const std::wstring folder = workingDirectory.wstring();
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION started{};
    if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE,
                          CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr,
                          folder.empty() ? nullptr : folder.c_str(), &startup, &started)) {
        failure = CommandFailure::kNotStarted;
        return std::nullopt;
    }
    UniqueHandle process(started.hProcess);
    UniqueHandle thread(started.hThread);
    // A command that cannot be tracked or run is ended before anything of it runs.
    if (job != nullptr && !::AssignProcessToJobObject(job, process.get())) {
        ::TerminateProcess(process.get(), 1);
        failure = CommandFailure::kNotTracked;
        return std::nullopt;
    }
    if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
        ::TerminateProcess(process.get(), 1);
        failure = CommandFailure::kNotResumed;
        return std::nullopt;
    }
    return win32::Started{std::move(process), started.dwProcessId};
}

// Ends the job's members with `exitCode`, waits for the leader and for the job to empty, and
// forgets the group.
void EndJob(int leader, UINT exitCode) {
    HANDLE job = JobOf(leader);
    ::TerminateJobObject(job, exitCode);
    ::WaitForSingleObject(LeaderOf(leader), INFINITE);
    // The job's count drops once each killed member has finished ending.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (ActiveProcesses(job) > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kExitPollInterval);
    }
    std::lock_guard lock(g_groupsMutex);
    g_groups.erase(leader);
}

// Keeps a started leader and its job; the group is named by the leader's id.
int Register(win32::Started started, UniqueHandle job) {
    const int leader = static_cast<int>(started.pid);
    std::lock_guard lock(g_groupsMutex);
    g_groups[leader] = Group{std::move(started.process), std::move(job)};
    return leader;
}

}  // namespace

std::optional<int> LiveProcessGroupOf(int pid) {
    std::lock_guard lock(g_groupsMutex);
    for (const auto& [leader, group] : g_groups) {
        if (InJob(group.job.get(), static_cast<DWORD>(pid))) {
            UniqueHandle process(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
            if (process && ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT) {
                return leader;
            }
        }
    }
    return std::nullopt;
}

std::optional<ProcessGroup> ProcessGroup::Start(const std::filesystem::path& program,
                                                const std::vector<std::string>& arguments,
                                                const std::filesystem::path& workingDirectory) {
    UniqueHandle job = win32::NewJob(false);
    if (!job) {
        return std::nullopt;
    }
    DWORD error = 0;
    auto started = win32::Spawn(
        program, arguments,
        {.output = nullptr, .job = job.get(), .flags = 0, .workingDirectory = workingDirectory},
        error);
    if (!started) {
        return std::nullopt;
    }
    return ProcessGroup(Register(std::move(*started), std::move(job)));
}

std::optional<ProcessGroup> ProcessGroup::StartCommand(
    const std::string& command, const std::filesystem::path& workingDirectory,
    CommandFailure& failure) {
    UniqueHandle job = win32::NewJob(false);
    if (!job) {
        failure = CommandFailure::kNoGroup;
        return std::nullopt;
    }
    std::optional<win32::Started> started =
        RunCommand(command, workingDirectory, job.get(), failure);
    if (!started) {
        return std::nullopt;
    }
    return ProcessGroup(Register(std::move(*started), std::move(job)));
}

std::optional<CommandFailure> StartDetachedCommand(const std::string& command,
                                                   const std::filesystem::path& workingDirectory) {
    CommandFailure failure{};
    // The process handle closes at once: the command is never waited for.
    if (!RunCommand(command, workingDirectory, nullptr, failure)) {
        return failure;
    }
    return std::nullopt;
}

std::string UrlOpenCommand() {
    return "start \"\" /wait";
}

ProcessGroup::ProcessGroup(ProcessGroup&& other) noexcept
    : leader_(std::exchange(other.leader_, 0)), exitCode_(std::exchange(other.exitCode_, {})) {}

ProcessGroup& ProcessGroup::operator=(ProcessGroup&& other) noexcept {
    if (this != &other) {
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
    if (exitCode_ || leader_ == 0) {
        return exitCode_;
    }
    HANDLE leader = LeaderOf(leader_);
    if (leader == nullptr || ::WaitForSingleObject(leader, 0) != WAIT_OBJECT_0) {
        return std::nullopt;
    }
    DWORD code = 0;
    exitCode_ = ::GetExitCodeProcess(leader, &code) ? static_cast<int>(code) : -1;
    return exitCode_;
}

std::optional<int> ProcessGroup::WaitExit(std::chrono::milliseconds timeout) {
    if (HANDLE leader = leader_ != 0 ? LeaderOf(leader_) : nullptr) {
        ::WaitForSingleObject(leader,
                              static_cast<DWORD>(std::clamp<long long>(
                                  timeout.count(), 0, static_cast<long long>(INFINITE) - 1)));
    }
    return ExitCode();
}

std::size_t ProcessGroup::LiveMembers() const {
    return leader_ == 0 ? 0 : ActiveProcesses(JobOf(leader_));
}

std::size_t ProcessGroup::RequestWindowsClose() const {
    HANDLE job = leader_ == 0 ? nullptr : JobOf(leader_);
    if (job == nullptr) {
        return 0;
    }
    CloseRequest request{job};
    ::EnumWindows(AskToClose, reinterpret_cast<LPARAM>(&request));
    return request.asked;
}

void ProcessGroup::Terminate(std::chrono::milliseconds grace) {
    if (leader_ == 0) {
        return;
    }
    if (RequestWindowsClose() > 0) {
        const auto deadline = std::chrono::steady_clock::now() + grace;
        while (LiveMembers() > 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(kExitPollInterval);
        }
    }
    // A leader ended from outside has no exit code of its own, as after a kill signal.
    const bool leaderRan = !ExitCode();
    EndJob(std::exchange(leader_, 0), 1);
    if (leaderRan) {
        exitCode_ = -1;
    }
}

void ProcessGroup::End(int exitCode) {
    if (leader_ == 0) {
        return;
    }
    EndJob(std::exchange(leader_, 0), static_cast<UINT>(exitCode));
}

void ProcessGroup::Release() {
    if (leader_ == 0) {
        return;
    }
    // Closing the handles leaves the job and its members running.
    std::lock_guard lock(g_groupsMutex);
    g_groups.erase(std::exchange(leader_, 0));
}

}  // namespace oru::platform

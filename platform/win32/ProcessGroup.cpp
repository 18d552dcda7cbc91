#include "platform/ProcessGroup.h"

#include <windows.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/win32/Spawn.h"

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

BOOL CALLBACK AskToClose(HWND window, LPARAM context) {
    auto* request = reinterpret_cast<CloseRequest*>(context);
    DWORD pid = 0;
    ::GetWindowThreadProcessId(window, &pid);
    if (::IsWindowVisible(window) && ::GetWindow(window, GW_OWNER) == nullptr &&
        InJob(request->job, pid) && ::PostMessageW(window, WM_CLOSE, 0, 0)) {
        ++request->asked;
    }
    return TRUE;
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
    const int leader = static_cast<int>(started->pid);
    std::lock_guard lock(g_groupsMutex);
    g_groups[leader] = Group{std::move(started->process), std::move(job)};
    return ProcessGroup(leader);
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
    HANDLE job = JobOf(leader_);
    if (RequestWindowsClose() > 0) {
        const auto deadline = std::chrono::steady_clock::now() + grace;
        while (LiveMembers() > 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(kExitPollInterval);
        }
    }
    // A leader ended from outside has no exit code of its own, as after a kill signal.
    const bool leaderRan = !ExitCode();
    ::TerminateJobObject(job, 1);
    ::WaitForSingleObject(LeaderOf(leader_), INFINITE);
    if (leaderRan) {
        exitCode_ = -1;
    }
    // The job's count drops once each killed member has finished ending.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (LiveMembers() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kExitPollInterval);
    }
    std::lock_guard lock(g_groupsMutex);
    g_groups.erase(std::exchange(leader_, 0));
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

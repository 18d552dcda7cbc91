/*
 * Starts Windows child processes in three ways: a bounded run whose output comes back through a
 * pipe under a deadline and a size limit, a detached launch whose handle is kept only until it is
 * reaped, and ChildProcess objects whose process and job handles live in a process-wide map keyed
 * by process id. All go through win32::Spawn, which quotes the arguments into one command line,
 * connects standard streams the caller does not supply to NUL and lets the child inherit only a
 * listed set of handles. Jobs made with kill-on-close end their members when their last handle
 * closes, which is how terminated runs and released children are cleaned up.
 */
#include "platform/Process.h"

#include <windows.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/win32/Spawn.h"
#include "platform/win32/Wide.h"

// Children start suspended, join a job object and only then run, so the job holds everything
// they start from their first instruction on; ending the job ends them all. Each child
// inherits exactly the handles of its standard streams (a handle list), never another
// thread's pipes that happen to be inheritable at that moment.
namespace oru::platform {
namespace {

using win32::UniqueHandle;

// One argument as the C runtime's command-line parser reads it back.
void AppendQuoted(std::wstring& line, const std::wstring& argument) {
    // Only a non-empty argument with no blank, tab, newline or quote goes in bare; an empty
    // argument becomes "".
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += argument;
        return;
    }
    line += L'"';
    // Backslashes are doubled only before a quote or the closing quote. Example: a\"b becomes
    // "a\\\"b", and "C:\my dir\" becomes "C:\my dir\\".
    for (auto it = argument.begin();; ++it) {
        std::size_t backslashes = 0;
        while (it != argument.end() && *it == L'\\') {
            ++it;
            ++backslashes;
        }
        if (it == argument.end()) {
            line.append(backslashes * 2, L'\\');
            break;
        }
        if (*it == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        line += *it;
    }
    line += L'"';
}

std::optional<std::wstring> CommandLine(const std::wstring& program,
                                        const std::vector<std::string>& arguments) {
    std::wstring line;
    // The program path is quoted like any argument; the call fails only when an argument cannot be
    // widened.
    AppendQuoted(line, program);
    for (const auto& argument : arguments) {
        auto wide = win32::Widen(argument);
        if (!wide) {
            return std::nullopt;
        }
        line += L' ';
        AppendQuoted(line, *wide);
    }
    return line;
}

UniqueHandle OpenNul(DWORD access) {
    // Inheritable, since the handle list accepts only inheritable handles.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return UniqueHandle(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                      OPEN_EXISTING, 0, nullptr));
}

}  // namespace

namespace win32 {

// Returns a null handle if the job cannot be created. With killOnClose, closing the job's last
// handle ends every process in it.
UniqueHandle NewJob(bool killOnClose) {
    UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
    if (!job) {
        return job;
    }
    if (!killOnClose) {
        return job;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                              sizeof(limits));
    return job;
}

std::optional<Started> Spawn(const std::filesystem::path& program,
                             const std::vector<std::string>& arguments, const SpawnOptions& options,
                             DWORD& error) {
    // error is set on every return path, to ERROR_SUCCESS when the child starts.
    auto line = CommandLine(program.wstring(), arguments);
    if (!line) {
        error = ERROR_INVALID_PARAMETER;
        return std::nullopt;
    }
    UniqueHandle input = OpenNul(GENERIC_READ);
    UniqueHandle nul = OpenNul(GENERIC_WRITE);
    if (!input || !nul) {
        error = ::GetLastError();
        return std::nullopt;
    }
    HANDLE output = options.output != nullptr ? options.output : nul.get();
    HANDLE inherited[] = {input.get(), output, nul.get()};
    // When no output handle is given, stdout and stderr are both NUL, so the list is cut to two
    // and names each handle once.
    const DWORD inheritedCount = output == nul.get() ? 2 : 3;

    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<std::uint8_t> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
        error = ::GetLastError();
        return std::nullopt;
    }
    ::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                inheritedCount * sizeof(HANDLE), nullptr, nullptr);

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input.get();
    startup.StartupInfo.hStdOutput = output;
    startup.StartupInfo.hStdError = nul.get();
    startup.lpAttributeList = attributes;

    const std::wstring folder = options.workingDirectory.wstring();
    PROCESS_INFORMATION process{};
    // Inheritance must be TRUE for the handle list to take effect, and it then limits inheritance
    // to the listed handles. CREATE_SUSPENDED keeps the child from running before it joins the
    // job.
    const BOOL created = ::CreateProcessW(
        program.c_str(), line->data(), nullptr, nullptr, TRUE,
        options.flags | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW, nullptr,
        folder.empty() ? nullptr : folder.c_str(), &startup.StartupInfo, &process);
    // Read before DeleteProcThreadAttributeList, which could change the last error.
    error = created ? ERROR_SUCCESS : ::GetLastError();
    ::DeleteProcThreadAttributeList(attributes);
    if (!created) {
        return std::nullopt;
    }
    // The thread handle is owned here, so it closes on every return; started owns the process
    // handle.
    UniqueHandle thread(process.hThread);
    Started started{UniqueHandle(process.hProcess), process.dwProcessId};
    // A child that cannot join the job is killed before its first instruction, and its handle
    // closes with started.
    if (options.job != nullptr && !::AssignProcessToJobObject(options.job, process.hProcess)) {
        error = ::GetLastError();
        ::TerminateProcess(process.hProcess, 1);
        return std::nullopt;
    }
    ::ResumeThread(thread.get());
    return started;
}

}  // namespace win32

namespace {

// A pipe whose write end the child inherits and whose read end stays here.
bool NewPipe(UniqueHandle& readEnd, UniqueHandle& writeEnd) {
    // Both ends start inheritable; only the read end is then made non-inheritable, so the child
    // cannot keep its own read side open.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE reader = nullptr;
    HANDLE writer = nullptr;
    if (!::CreatePipe(&reader, &writer, &inherit, 0)) {
        return false;
    }
    readEnd.reset(reader);
    writeEnd.reset(writer);
    return ::SetHandleInformation(reader, HANDLE_FLAG_INHERIT, 0) != 0;
}

// Drained: nothing to read now; Closed: every write end is gone or the read failed; Overflow: the
// output limit was reached.
enum class PipeState { Drained, Closed, Overflow };

// Peeks first so ReadFile never blocks on an empty pipe, then reads at most piece.size() bytes per
// pass until the pipe is empty. Output never grows past outputLimit: with a limit of 10, 8 bytes
// held and 5 read, 2 are kept and Overflow is returned.
PipeState ReadAvailable(HANDLE pipe, std::vector<char>& piece, std::size_t outputLimit,
                        std::string& output) {
    for (;;) {
        DWORD available = 0;
        if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
            return PipeState::Closed;
        }
        if (available == 0) {
            return PipeState::Drained;
        }
        DWORD got = 0;
        const auto want = static_cast<DWORD>(std::min<std::size_t>(available, piece.size()));
        if (!::ReadFile(pipe, piece.data(), want, &got, nullptr) || got == 0) {
            return PipeState::Closed;
        }
        const std::size_t room = outputLimit - output.size();
        if (got > room) {
            output.append(piece.data(), room);
            return PipeState::Overflow;
        }
        output.append(piece.data(), got);
    }
}

// nullopt while the process runs; -1 if it has ended but its code cannot be read.
std::optional<int> EndedExitCode(HANDLE process) {
    if (::WaitForSingleObject(process, 0) != WAIT_OBJECT_0) {
        return std::nullopt;
    }
    DWORD code = 0;
    return ::GetExitCodeProcess(process, &code) ? static_cast<int>(code) : -1;
}

std::optional<std::filesystem::path> FindOnPath(const std::string& name) {
    auto wide = win32::Widen(name);
    if (!wide || wide->empty()) {
        return std::nullopt;
    }
    std::wstring found(MAX_PATH, L'\0');
    // Searches the system's default path order, adding ".exe" when the name has no extension.
    const DWORD length = ::SearchPathW(nullptr, wide->c_str(), L".exe",
                                       static_cast<DWORD>(found.size()), found.data(), nullptr);
    // A length at least the buffer size means the buffer was too small; that path is reported as
    // not found.
    if (length == 0 || length >= found.size()) {
        return std::nullopt;
    }
    found.resize(length);
    return std::filesystem::path(found);
}

// The children a ChildProcess owns, by process id: their process handle and their job.
struct Owned {
    UniqueHandle process;
    UniqueHandle job;
};
// A ChildProcess holds only its pid; its handles are looked up here under g_ownedMutex.
std::mutex g_ownedMutex;
std::map<int, Owned> g_owned;

std::mutex g_launchedMutex;
// Handles of detached children, closed once ReapLaunchedPrograms sees them ended.
std::vector<UniqueHandle> g_launched;

}  // namespace

std::optional<CapturedRun> RunAndCapture(const std::vector<std::string>& argv,
                                         std::chrono::milliseconds timeout) {
    if (argv.empty()) {
        return std::nullopt;
    }
    auto program = FindOnPath(argv[0]);
    if (!program) {
        return std::nullopt;
    }
    const std::vector<std::string> arguments(argv.begin() + 1, argv.end());
    BoundedRun run = RunWithLimits(*program, arguments,
                                   {.timeout = timeout,
                                    .outputLimit = kCaptureLimit,
                                    .readSize = 4096,
                                    .pollInterval = std::chrono::milliseconds(5)});
    // A run stopped with less than kCaptureLimit bytes was stopped by the deadline and yields
    // nothing; one stopped for overflow keeps its first kCaptureLimit bytes.
    if (!run.started || (run.terminated && run.output.size() < kCaptureLimit)) {
        return std::nullopt;
    }
    return CapturedRun{run.exitCode, std::move(run.output)};
}

BoundedRun RunWithLimits(const std::filesystem::path& program,
                         const std::vector<std::string>& arguments, const RunLimits& limits) {
    BoundedRun run;
    UniqueHandle readEnd;
    UniqueHandle writeEnd;
    UniqueHandle job = win32::NewJob(true);
    if (!job || !NewPipe(readEnd, writeEnd)) {
        return run;
    }
    DWORD error = 0;
    auto child = win32::Spawn(
        program, arguments,
        {.output = writeEnd.get(), .job = job.get(), .flags = 0, .workingDirectory = {}}, error);
    // The parent's copy of the write end must close, or the pipe never reports Closed after the
    // child exits; it also closes when Spawn fails.
    writeEnd.reset();
    if (!child) {
        return run;
    }
    run.started = true;
    // Ends the whole job, so processes the child started die too, and waits only for the child
    // itself.
    const auto terminate = [&] {
        ::TerminateJobObject(job.get(), 1);
        ::WaitForSingleObject(child->process.get(), INFINITE);
        run.terminated = true;
    };

    // A readSize of 0 becomes 1-byte reads.
    std::vector<char> piece(std::max<std::size_t>(limits.readSize, 1));
    const auto readPipe = [&] {
        return ReadAvailable(readEnd.get(), piece, limits.outputLimit, run.output);
    };
    const auto deadline = std::chrono::steady_clock::now() + limits.timeout;
    bool pipeOpen = true;
    // Each pass drains the pipe, checks for exit, checks the deadline, then naps; once the pipe is
    // Closed it is not read again.
    for (;;) {
        if (pipeOpen) {
            const PipeState state = readPipe();
            if (state == PipeState::Overflow) {
                terminate();
                return run;
            }
            pipeOpen = state != PipeState::Closed;
        }
        if (const std::optional<int> exitCode = EndedExitCode(child->process.get())) {
            // One last drain picks up output written between the previous read and the exit; an
            // overflow there marks the run terminated with exit code -1.
            run.terminated = pipeOpen && readPipe() == PipeState::Overflow;
            run.exitCode = run.terminated ? -1 : *exitCode;
            return run;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            terminate();
            return run;
        }
        // An anonymous pipe cannot be waited on; the child's end or the interval ends the nap.
        ::WaitForSingleObject(child->process.get(), static_cast<DWORD>(std::max<long long>(
                                                        limits.pollInterval.count(), 1)));
    }
}

bool LaunchDetached(const std::filesystem::path& program,
                    const std::vector<std::string>& arguments) {
    // Reaped first, so the list holds only children still running or ended since the last launch.
    ReapLaunchedPrograms();
    DWORD error = 0;
    // No job: the child outlives this process. DETACHED_PROCESS gives it no console, and it gets
    // its own process group.
    auto child = win32::Spawn(program, arguments,
                              {.output = nullptr,
                               .job = nullptr,
                               .flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP,
                               .workingDirectory = {}},
                              error);
    if (!child) {
        return false;
    }
    std::lock_guard lock(g_launchedMutex);
    g_launched.push_back(std::move(child->process));
    return true;
}

void ReapLaunchedPrograms() {
    std::lock_guard lock(g_launchedMutex);
    // Erasing a handle closes it; children still running stay in the list.
    std::erase_if(g_launched, [](const UniqueHandle& process) {
        return ::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0;
    });
}

// Throws system_error if the job or the child cannot be created. With no output given, the child's
// stdout and stderr go to NUL.
ChildProcess::ChildProcess(const std::filesystem::path& program,
                           const std::vector<std::string>& arguments,
                           const std::filesystem::path& workingDirectory) {
    UniqueHandle job = win32::NewJob(true);
    if (!job) {
        throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                                "CreateJobObject");
    }
    DWORD error = 0;
    auto child = win32::Spawn(
        program, arguments,
        {.output = nullptr, .job = job.get(), .flags = 0, .workingDirectory = workingDirectory},
        error);
    if (!child) {
        throw std::system_error(static_cast<int>(error), std::system_category(),
                                "CreateProcess " + program.string());
    }
    pid_ = static_cast<int>(child->pid);
    std::lock_guard lock(g_ownedMutex);
    g_owned[pid_] = Owned{std::move(child->process), std::move(job)};
}

// The moved-from object gets pid -1, so its destructor and Release do nothing.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), ended_(std::exchange(other.ended_, false)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // The child this object already owns is released, and so ended, before it takes over the
        // other's.
        Release();
        pid_ = std::exchange(other.pid_, -1);
        ended_ = std::exchange(other.ended_, false);
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    Release();
}

unsigned long ChildProcess::pid() const noexcept {
    return static_cast<unsigned long>(pid_);
}

bool ChildProcess::IsRunning() {
    return !WaitFor(std::chrono::milliseconds(0));
}

// A pid of -1 counts as ended, and once ended_ is true later calls return without touching the
// map.
bool ChildProcess::WaitFor(std::chrono::milliseconds timeout) {
    if (pid_ < 0 || ended_) {
        return true;
    }
    HANDLE process = nullptr;
    {
        std::lock_guard lock(g_ownedMutex);
        process = g_owned.at(pid_).process.get();
    }
    const auto wait = static_cast<DWORD>(
        std::clamp<long long>(timeout.count(), 0, static_cast<long long>(INFINITE) - 1));
    ended_ = ::WaitForSingleObject(process, wait) == WAIT_OBJECT_0;
    return ended_;
}

void ChildProcess::Terminate() {
    if (pid_ < 0) {
        return;
    }
    std::lock_guard lock(g_ownedMutex);
    Owned& owned = g_owned.at(pid_);
    ::TerminateJobObject(owned.job.get(), 1);
    ::WaitForSingleObject(owned.process.get(), INFINITE);
    ended_ = true;
}

void ChildProcess::Release() noexcept {
    if (pid_ < 0) {
        return;
    }
    // Closing the job's last handle ends whatever still runs in it.
    std::lock_guard lock(g_ownedMutex);
    // Erasing destroys the Owned entry, closing the process handle and the job handle.
    g_owned.erase(pid_);
    // -1 makes a second Release, and every later call, return at once.
    pid_ = -1;
}

unsigned long CurrentProcessId() noexcept {
    return ::GetCurrentProcessId();
}

bool IsProcessAlive(std::uint32_t pid) {
    // Process id 0 is always reported as not alive.
    if (pid == 0) {
        return false;
    }
    // SYNCHRONIZE is the only right needed to wait on the handle.
    UniqueHandle process(::OpenProcess(SYNCHRONIZE, FALSE, pid));
    if (!process) {
        // Another user's process exists all the same.
        return ::GetLastError() == ERROR_ACCESS_DENIED;
    }
    // WAIT_TIMEOUT means still running; a signalled handle belongs to a process that has exited.
    return ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

}  // namespace oru::platform

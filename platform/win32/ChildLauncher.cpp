/*
 * Wraps Win32 anonymous pipes and child processes for the Host. PipeEnd owns one pipe handle, kept
 * as a NativePipe, and closes it on destruction or move-assignment; it peeks, reads and writes
 * through PeekNamedPipe, ReadFile and WriteFile. CreatePipe hands out both ends, and Launch passes
 * the child's ends as its stdio. OwnedChild holds the child's process handle, remembers once a
 * wait has seen the child end, and on release terminates a child that is still running before
 * closing the handle.
 */
#include "platform/ChildLauncher.h"

#include <windows.h>

#include <algorithm>
#include <utility>

#include "platform/win32/Wide.h"

// Anonymous pipes are created with inheritable handles and the Host's end is made
// non-inheritable at once; a launch then names exactly the child's handles in a handle list,
// so a child started on another thread at the same moment never receives them.
namespace oru::platform {
namespace {

using win32::UniqueHandle;

// These two casts turn a HANDLE into a NativePipe and back without changing its value.
HANDLE AsHandle(NativePipe native) {
    return reinterpret_cast<HANDLE>(native);
}

NativePipe AsNative(HANDLE handle) {
    return reinterpret_cast<NativePipe>(handle);
}

// Must run before any other API call can overwrite the thread's last error, which is why failures
// below capture it first.
std::error_code LastError() {
    return {static_cast<int>(::GetLastError()), std::system_category()};
}

// A reader that went away shows as one of these to the writer.
bool IsReaderGone(DWORD error) {
    return error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA;
}

// One argument by the Windows rules, always quoted: a run of n backslashes before a quote
// becomes 2n+1 backslashes and the quote, a run of n at the end 2n.
void AppendQuoted(std::wstring& line, std::wstring_view argument) {
    line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes count as literal unless a quote follows, so the whole run is doubled plus
        // one to escape that quote: a\"b becomes "a\\\"b".
        line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

[[noreturn]] void ThrowLastError(const char* what) {
    throw std::system_error(LastError(), what);
}

}  // namespace

// The moved-from end is left as kNoPipe, so its destructor closes nothing.
PipeEnd::PipeEnd(PipeEnd&& other) noexcept : native_(std::exchange(other.native_, kNoPipe)) {}

PipeEnd& PipeEnd::operator=(PipeEnd&& other) noexcept {
    if (this != &other) {
        // Releases the handle this end already owned before taking the other's.
        Close();
        native_ = std::exchange(other.native_, kNoPipe);
    }
    return *this;
}

PipeEnd::~PipeEnd() {
    Close();
}

void PipeEnd::Close() noexcept {
    // native_ becomes kNoPipe before the close, so a second Close does nothing.
    if (native_ != kNoPipe) {
        ::CloseHandle(AsHandle(std::exchange(native_, kNoPipe)));
    }
}

// Reports, without blocking, one of three outcomes: an error, the end of output, or how many bytes
// are waiting (0 while a writer is still open but silent).
PipeEnd::Peek PipeEnd::PeekRead() const {
    Peek peek;
    if (native_ == kNoPipe) {
        peek.error = std::make_error_code(std::errc::bad_file_descriptor);
        return peek;
    }
    DWORD available = 0;
    if (!::PeekNamedPipe(AsHandle(native_), nullptr, 0, nullptr, &available, nullptr)) {
        // Every writer has closed and nothing is left: the ordinary end of the output.
        if (::GetLastError() == ERROR_BROKEN_PIPE) {
            peek.ended = true;
        } else {
            peek.error = LastError();
        }
        return peek;
    }
    peek.available = available;
    return peek;
}

// Blocks until data arrives and returns at most `limit` bytes. An empty result with no error means
// the writers have closed; an empty result with an error means the read failed.
std::string PipeEnd::Read(std::size_t limit, std::error_code& error) {
    error.clear();
    std::string bytes(limit, '\0');
    DWORD got = 0;
    // A limit above MAXDWORD is cut to MAXDWORD for this one call.
    const auto want = static_cast<DWORD>(std::min<std::size_t>(limit, MAXDWORD));
    if (!::ReadFile(AsHandle(native_), bytes.data(), want, &got, nullptr)) {
        if (::GetLastError() != ERROR_BROKEN_PIPE) {
            error = LastError();
        }
        return {};
    }
    bytes.resize(got);
    return bytes;
}

bool PipeEnd::WriteAll(std::string_view bytes, std::error_code& error) {
    error.clear();
    // WriteFile may take fewer bytes than offered; each pass drops what was written and offers at
    // most MAXDWORD more.
    while (!bytes.empty()) {
        DWORD wrote = 0;
        const auto size = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), MAXDWORD));
        if (!::WriteFile(AsHandle(native_), bytes.data(), size, &wrote, nullptr)) {
            // Both codes of a vanished reader become errc::broken_pipe, so callers test a single
            // value.
            error = IsReaderGone(::GetLastError()) ? std::make_error_code(std::errc::broken_pipe)
                                                   : LastError();
            return false;
        }
        bytes.remove_prefix(wrote);
    }
    return true;
}

Pipe CreatePipe(HostEnd hostEnd) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE reader = nullptr;
    HANDLE writer = nullptr;
    if (!::CreatePipe(&reader, &writer, &inherit, 0)) {
        ThrowLastError("CreatePipe");
    }
    // Both ends are owned before the call below, so if it throws they are closed during unwinding.
    Pipe pipe{PipeEnd(AsNative(reader)), PipeEnd(AsNative(writer))};
    // The Host's end loses inheritance; the other end stays inheritable for the child.
    if (!::SetHandleInformation(hostEnd == HostEnd::Read ? reader : writer, HANDLE_FLAG_INHERIT,
                                0)) {
        throw PipeInheritanceError(LastError(), "SetHandleInformation");
    }
    return pipe;
}

OwnedChild OwnedChild::Launch(const std::vector<std::string>& argv, const ChildStdio& stdio,
                              const std::filesystem::path& workingDirectory) {
    // argv must hold at least the program and the output end must be open; input and error are
    // optional.
    if (argv.empty() || stdio.output == nullptr || !stdio.output->IsOpen()) {
        throw std::system_error(std::make_error_code(std::errc::invalid_argument), "launch");
    }
    std::wstring line;
    for (const auto& argument : argv) {
        const auto wide = win32::Widen(argument);
        if (!wide) {
            throw std::system_error(ERROR_NO_UNICODE_TRANSLATION, std::system_category(), "launch");
        }
        // With a null application name, CreateProcessW takes the program from the first token;
        // quoting it keeps a path with spaces whole.
        if (!line.empty()) {
            line += L' ';
        }
        AppendQuoted(line, *wide);
    }

    // The child reads the null device unless it is given a pipe of its own.
    UniqueHandle nul;
    HANDLE input = nullptr;
    if (stdio.input != nullptr) {
        input = AsHandle(stdio.input->native());
    } else {
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        // The NUL handle is owned by `nul` and closed when Launch returns, after the child has its
        // own copy.
        nul.reset(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                &inheritable, OPEN_EXISTING, 0, nullptr));
        if (!nul) {
            ThrowLastError("NUL");
        }
        input = nul.get();
    }
    HANDLE output = AsHandle(stdio.output->native());
    // Without an error end, stderr shares the output handle.
    HANDLE error = stdio.error != nullptr ? AsHandle(stdio.error->native()) : output;
    std::vector<HANDLE> inherited{input, output};
    // Each handle is listed once, so the list holds two or three entries.
    if (error != output) {
        inherited.push_back(error);
    }

    // This first call only reports the size the list needs and fails by design, so its result is
    // not checked.
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<std::uint8_t> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
        ThrowLastError("InitializeProcThreadAttributeList");
    }
    // The attribute refers to the `inherited` vector, which lives until the list is deleted after
    // CreateProcessW.
    if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                     inherited.data(), inherited.size() * sizeof(HANDLE), nullptr,
                                     nullptr)) {
        const auto failure = LastError();
        ::DeleteProcThreadAttributeList(attributes);
        throw std::system_error(failure, "UpdateProcThreadAttribute");
    }

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    // STARTF_USESTDHANDLES makes the three handles the child's stdio; SW_HIDE and CREATE_NO_WINDOW
    // keep it from showing a window.
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    startup.StartupInfo.wShowWindow = SW_HIDE;
    startup.StartupInfo.hStdInput = input;
    startup.StartupInfo.hStdOutput = output;
    startup.StartupInfo.hStdError = error;
    startup.lpAttributeList = attributes;

    const std::wstring folder = workingDirectory.wstring();
    PROCESS_INFORMATION process{};
    // bInheritHandles must be TRUE for the handle list to take effect; an empty working directory
    // keeps the Host's own.
    const BOOL created =
        ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                         CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                         folder.empty() ? nullptr : folder.c_str(), &startup.StartupInfo, &process);
    // The error is saved before DeleteProcThreadAttributeList can change it; the list is deleted
    // on both paths.
    const auto failure = created ? std::error_code() : LastError();
    ::DeleteProcThreadAttributeList(attributes);
    if (!created) {
        throw std::system_error(failure, "CreateProcess");
    }
    ::CloseHandle(process.hThread);
    // The thread handle is not needed; the process handle is kept in process_ for waits and
    // termination.
    OwnedChild child(static_cast<int>(process.dwProcessId));
    child.process_ = reinterpret_cast<std::intptr_t>(process.hProcess);
    return child;
}

// The source is left with pid -1 and no handle, so its Release does nothing.
OwnedChild::OwnedChild(OwnedChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      process_(std::exchange(other.process_, 0)),
      ended_(other.ended_),
      exitCode_(other.exitCode_),
      terminationCode_(other.terminationCode_) {}

OwnedChild& OwnedChild::operator=(OwnedChild&& other) noexcept {
    if (this != &other) {
        // The child this object already owns is released first, which may terminate it.
        Release();
        pid_ = std::exchange(other.pid_, -1);
        process_ = std::exchange(other.process_, 0);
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
    return WaitFor(std::chrono::milliseconds(0));
}

// An empty or moved-from object counts as ended.
bool OwnedChild::WaitFor(std::chrono::milliseconds timeout) {
    if (pid_ <= 0 || ended_) {
        return true;
    }
    // The timeout is clamped to 0 through INFINITE - 1, so -5 ms polls once and no value waits
    // without limit.
    const auto wait = static_cast<DWORD>(
        std::clamp<long long>(timeout.count(), 0, static_cast<long long>(INFINITE) - 1));
    const HANDLE process = reinterpret_cast<HANDLE>(process_);
    const DWORD waited = ::WaitForSingleObject(process, wait);
    if (waited == WAIT_TIMEOUT) {
        return false;
    }
    // Any result but a timeout, a failed wait included, marks the child ended; the exit code is
    // read only when the handle was signalled.
    ended_ = true;
    DWORD code = 0;
    if (waited == WAIT_OBJECT_0 && ::GetExitCodeProcess(process, &code)) {
        exitCode_ = code;
    }
    return true;
}

void OwnedChild::Terminate(std::uint32_t exitCode) {
    if (pid_ <= 0 || ended_) {
        return;
    }
    // ended_ stays false here; only a later wait records the end.
    terminationCode_ = exitCode;
    ::TerminateProcess(reinterpret_cast<HANDLE>(process_), exitCode);
}

// A child still running when its owner lets go is terminated with kReleaseTerminationCode and
// given up to kReleaseWait to end; the handle is closed either way.
void OwnedChild::Release() noexcept {
    if (pid_ <= 0) {
        return;
    }
    if (!HasEnded()) {
        Terminate(kReleaseTerminationCode);
        WaitFor(kReleaseWait);
    }
    ::CloseHandle(reinterpret_cast<HANDLE>(std::exchange(process_, 0)));
    pid_ = -1;
}

}  // namespace oru::platform

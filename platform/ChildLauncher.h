#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

// Children the Host starts and owns while they run: the adb client for one command, or a
// long-lived helper program on a device that the Host talks to through two pipes.
namespace oru::platform {

// Exit code given to a child that its owner ends because the owner is released while the
// child still runs.
inline constexpr std::uint32_t kReleaseTerminationCode = 1223;
// How long a release waits for the ended child to be collected.
inline constexpr std::chrono::milliseconds kReleaseWait{2000};

// The system's value for an open pipe end: a descriptor here, a handle on Windows, where
// kNoPipe (-1) is INVALID_HANDLE_VALUE and never a pipe either.
using NativePipe = std::intptr_t;
inline constexpr NativePipe kNoPipe = -1;

// One end of a pipe, owned by the Host. A child gets only the ends a launch hands it
// explicitly, whatever other pipes exist at that moment.
class PipeEnd {
  public:
    PipeEnd() = default;
    explicit PipeEnd(NativePipe native) : native_(native) {}
    PipeEnd(PipeEnd&& other) noexcept;
    PipeEnd& operator=(PipeEnd&& other) noexcept;
    PipeEnd(const PipeEnd&) = delete;
    PipeEnd& operator=(const PipeEnd&) = delete;
    ~PipeEnd();

    bool IsOpen() const { return native_ != kNoPipe; }
    NativePipe native() const { return native_; }
    void Close() noexcept;

    // What a read end holds right now, without blocking.
    struct Peek {
        std::size_t available = 0;  // bytes that a read returns at once
        bool ended = false;         // nothing waiting and every write end is closed
        std::error_code error;      // the peek itself failed
    };
    Peek PeekRead() const;

    // Reads at most `limit` bytes that are waiting (call after PeekRead reported some).
    // Empty with `error` set on failure; empty without error at the end of the pipe.
    std::string Read(std::size_t limit, std::error_code& error);

    // Writes all of `bytes` (blocking); false with `error` set when the reader is gone
    // (std::errc::broken_pipe, never a signal) or the write fails.
    bool WriteAll(std::string_view bytes, std::error_code& error);

  private:
    NativePipe native_ = kNoPipe;
};

struct Pipe {
    PipeEnd readEnd;
    PipeEnd writeEnd;
};

// Which end of a new pipe the Host keeps; the other one is for a child.
enum class HostEnd { Read, Write };

// CreatePipe made the pipe but could not keep the Host's end from being inherited.
class PipeInheritanceError : public std::system_error {
  public:
    using std::system_error::system_error;
};

// A new pipe. The Host's end is never inherited; the child's end goes only to a launch that
// names it. Throws std::system_error when there is no pipe, PipeInheritanceError when the
// Host's end cannot be kept to itself.
Pipe CreatePipe(HostEnd hostEnd);

// The pipe ends a child starts with. Standard input is the null device unless `input` is given;
// standard error is `output` unless `error` is given. Nothing else is inherited.
struct ChildStdio {
    const PipeEnd* input = nullptr;
    const PipeEnd* output = nullptr;  // required
    const PipeEnd* error = nullptr;
};

// A child started by its argv (argv[0] is the program's path; no PATH search, no shell), in
// a process group of its own, hidden, with the Host's environment. The owner decides when it
// ends: releasing the owner while the child still runs kills its whole group (exit code
// kReleaseTerminationCode) and waits up to kReleaseWait for it to be collected.
//
// On Windows the command line is the arguments, each quoted by the Windows rules, and a kill
// ends the child alone: the adb client starts adb's server as its own child when none runs,
// and that server has to outlive the client that a time-out or a cancellation ends.
class OwnedChild {
  public:
    // Throws std::system_error with the reason when the program cannot start.
    static OwnedChild Launch(const std::vector<std::string>& argv, const ChildStdio& stdio,
                             const std::filesystem::path& workingDirectory = {});

    OwnedChild() = default;
    OwnedChild(OwnedChild&& other) noexcept;
    OwnedChild& operator=(OwnedChild&& other) noexcept;
    OwnedChild(const OwnedChild&) = delete;
    OwnedChild& operator=(const OwnedChild&) = delete;
    ~OwnedChild();

    bool IsValid() const { return pid_ > 0; }
    int pid() const { return pid_; }

    // Whether the child has ended (an ended child is collected once).
    bool HasEnded();
    // Waits up to `timeout` for the child to end; true when it has.
    bool WaitFor(std::chrono::milliseconds timeout);
    // The exit code once ended: the child's own, the code given to Terminate when the owner
    // killed it, or 128 + the signal number when something else did.
    std::optional<std::uint32_t> ExitCode() const { return exitCode_; }

    // Kills the child and its process group (Windows: the child); `exitCode` is what ExitCode
    // reports once the kill has taken effect. Does not wait.
    void Terminate(std::uint32_t exitCode);

    // Kills a still-running child (kReleaseTerminationCode), waits up to kReleaseWait and
    // drops the child.
    void Release() noexcept;

  private:
    explicit OwnedChild(int pid) : pid_(pid) {}

    int pid_ = -1;
    // Where the system names a child by a handle too (Windows): its process handle.
    std::intptr_t process_ = 0;
    bool ended_ = false;
    std::optional<std::uint32_t> exitCode_;
    std::optional<std::uint32_t> terminationCode_;
};

}  // namespace oru::platform

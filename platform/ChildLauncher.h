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

// One end of a pipe, owned by the Host. Every end is close-on-exec, so a child gets only the
// ends a launch hands it explicitly.
class PipeEnd {
  public:
    PipeEnd() = default;
    explicit PipeEnd(int descriptor) : fd_(descriptor) {}
    PipeEnd(PipeEnd&& other) noexcept;
    PipeEnd& operator=(PipeEnd&& other) noexcept;
    PipeEnd(const PipeEnd&) = delete;
    PipeEnd& operator=(const PipeEnd&) = delete;
    ~PipeEnd();

    bool IsOpen() const { return fd_ >= 0; }
    int descriptor() const { return fd_; }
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
    int fd_ = -1;
};

struct Pipe {
    PipeEnd readEnd;
    PipeEnd writeEnd;
};

// A new pipe with both ends close-on-exec. Throws std::system_error.
Pipe CreatePipe();

// The descriptors a child starts with. Standard input is /dev/null unless `input` is given;
// standard error is `output` unless `error` is given. Nothing else is inherited.
struct ChildStdio {
    const PipeEnd* input = nullptr;
    const PipeEnd* output = nullptr;  // required
    const PipeEnd* error = nullptr;
};

// A child started by its argv (argv[0] is the program's path; no PATH search, no shell), in
// a process group of its own, with the Host's environment. The owner decides when it ends:
// releasing the owner while the child still runs kills its whole group (exit code
// kReleaseTerminationCode) and waits up to kReleaseWait for it to be collected.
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

    // Kills the child and its process group; `exitCode` is what ExitCode reports once the
    // kill has taken effect. Does not wait.
    void Terminate(std::uint32_t exitCode);

    // Kills a still-running child (kReleaseTerminationCode), waits up to kReleaseWait and
    // drops the child.
    void Release() noexcept;

  private:
    explicit OwnedChild(int pid) : pid_(pid) {}

    int pid_ = -1;
    bool ended_ = false;
    std::optional<std::uint32_t> exitCode_;
    std::optional<std::uint32_t> terminationCode_;
};

}  // namespace oru::platform

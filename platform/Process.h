#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace oru::platform {

struct CapturedRun {
    int exitCode = -1;   // -1 when the child ended by a signal
    std::string output;  // standard output, at most kCaptureLimit bytes
};

inline constexpr std::size_t kCaptureLimit = 64 * 1024;

// Runs a program found on PATH without a shell, standard input from /dev/null and standard
// error discarded, and collects its standard output. std::nullopt when it cannot be started
// or does not finish within `timeout` (it is then killed).
std::optional<CapturedRun> RunAndCapture(const std::vector<std::string>& argv,
                                         std::chrono::milliseconds timeout);

// How long a bounded run may take and how much it may write.
struct RunLimits {
    std::chrono::milliseconds timeout{};
    std::size_t outputLimit = 0;               // bytes of standard output kept
    std::size_t readSize = 0;                  // bytes taken from the pipe per read
    std::chrono::milliseconds pollInterval{};  // how often an idle child is checked
};

struct BoundedRun {
    bool started = false;     // false when the program could not be started
    bool terminated = false;  // cut off: past the timeout or more output than outputLimit
    int exitCode = -1;        // the child's own exit code; -1 after a signal or when cut off
    std::string output;       // standard output, at most outputLimit bytes
};

// Runs a program by its path without a shell, in a process group of its own, standard input
// from /dev/null and standard error discarded, and reads its standard output while it runs.
// A child still running at the timeout, or writing more than outputLimit bytes, is killed
// together with its process group. The run ends when the child does; output that children of
// the child write after that is not waited for.
BoundedRun RunWithLimits(const std::filesystem::path& program,
                         const std::vector<std::string>& arguments, const RunLimits& limits);

// Starts a program by its path, without a shell and without waiting for it: standard input
// from /dev/null, in a session of its own so that it outlives the Host's terminal. False
// when it cannot be started. Children that have ended are reaped at the next launch and by
// ReapLaunchedPrograms.
bool LaunchDetached(const std::filesystem::path& program,
                    const std::vector<std::string>& arguments);
// Collects the exit status of launched programs that have ended; call it now and then.
void ReapLaunchedPrograms();

// A program the caller starts and owns until it ends: started by its path without a shell,
// in a process group of its own, with standard input and output on /dev/null and `workingDirectory`
// as its current folder. Whatever still runs of its group when the owner is destroyed is
// killed, so no child outlives the object that started it.
class ChildProcess {
  public:
    // Throws std::system_error carrying the system's reason when the program cannot start.
    ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                 const std::filesystem::path& workingDirectory);
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    unsigned long pid() const noexcept;
    // Whether the program still runs (an ended one is collected).
    bool IsRunning();
    // Waits up to `timeout` for the program to end; true when it has ended.
    bool WaitFor(std::chrono::milliseconds timeout);
    // Kills the program and its group and collects it.
    void Terminate();

  private:
    void Release() noexcept;
    int pid_ = -1;
    bool ended_ = false;
};

// Runs a program by its path without a shell, standard input from /dev/null, its output and
// errors discarded, in `workingDirectory`, and waits for its end however long it takes (an
// elevation prompt waits for the user). Its exit code; -1 when it ended by a signal. Throws
// std::system_error carrying the system's reason when the program cannot start.
int RunToEnd(const std::filesystem::path& program, const std::vector<std::string>& arguments,
             const std::filesystem::path& workingDirectory);

// The id of this process.
unsigned long CurrentProcessId() noexcept;

// Whether a process with this id still runs (a zombie counts as ended).
bool IsProcessAlive(std::uint32_t pid);

}  // namespace oru::platform

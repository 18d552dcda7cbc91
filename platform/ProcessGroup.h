#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace oru::platform {

// How long the members of a group get to end after SIGTERM before they are killed.
inline constexpr std::chrono::milliseconds kGroupTerminateGrace{500};

// Why a command text could not be started through the system's command processor.
enum class CommandFailure {
    kNoCommandProcessor,  // the command processor cannot be located
    kNoGroup,             // no group can be made to hold the command
    kNotStarted,          // the command processor cannot be started
    kNotTracked,          // it started but cannot join its group; it was ended
    kNotResumed,          // it started but cannot be let run; it was ended
};

// A program started as the leader of a new process group, so that it and everything it starts
// can be counted, asked to close and ended together. The group exists before the program's
// first instruction runs, so no child it starts can slip past the tracking.
//
// The leader is not collected when it ends (its exit code is only looked at), so its pid, and
// with it the group id, cannot be handed to an unrelated process while this object holds it.
// Destruction neither signals nor waits: the group runs on untracked and the leader is
// collected in the background once it ends.
class ProcessGroup {
  public:
    // Starts `program` (a path, no PATH search) with `arguments`, standard input from
    // /dev/null, in `workingDirectory` unless it is empty. std::nullopt when it cannot start.
    static std::optional<ProcessGroup> Start(const std::filesystem::path& program,
                                             const std::vector<std::string>& arguments,
                                             const std::filesystem::path& workingDirectory);

    // Runs the command text `command` through the system's command processor (/bin/sh -c;
    // on Windows cmd.exe /d /s /c from the system folder, with the text kept as written), as
    // the leader of a new group, in `workingDirectory` unless it is empty. `failure` says why
    // when it returns std::nullopt.
    static std::optional<ProcessGroup> StartCommand(const std::string& command,
                                                    const std::filesystem::path& workingDirectory,
                                                    CommandFailure& failure);

    ProcessGroup(ProcessGroup&& other) noexcept;
    ProcessGroup& operator=(ProcessGroup&& other) noexcept;
    ProcessGroup(const ProcessGroup&) = delete;
    ProcessGroup& operator=(const ProcessGroup&) = delete;
    ~ProcessGroup();

    // The group id, which is also the leader's pid.
    int id() const { return leader_; }

    // The leader's exit code once it has ended (-1 when a signal ended it); std::nullopt while
    // it runs.
    std::optional<int> ExitCode();
    // Waits at most `timeout` for the leader to end; its exit code, or std::nullopt.
    std::optional<int> WaitExit(std::chrono::milliseconds timeout);

    // The number of members still running (ended members waiting to be collected do not count).
    std::size_t LiveMembers() const;

    // Asks every X11 top-level window that belongs to a member to close, as a user closing it
    // would (an EWMH close request handled by the window manager). Returns how many windows
    // were asked; 0 without a display.
    std::size_t RequestWindowsClose() const;

    // Sends SIGTERM to the whole group, gives its members `grace` to end, kills whatever is
    // left and collects the leader. The object holds no group afterwards.
    void Terminate(std::chrono::milliseconds grace = kGroupTerminateGrace);

    // Ends the group of a command that has had its chance to end by itself. Here that is
    // Terminate: POSIX processes end by signal, so `exitCode` cannot be theirs. On Windows the
    // job ends at once and every member with `exitCode`. The object holds no group afterwards.
    void End(int exitCode);

    // Stops tracking without touching the group.
    void Release();

  private:
    explicit ProcessGroup(int leader) : leader_(leader) {}

    int leader_ = 0;  // 0 once terminated or released
    std::optional<int> exitCode_;
};

// Starts the command text `command` as StartCommand does, but tracked by nothing and never
// waited for (on Windows in no job object). std::nullopt once it runs, else why it does not.
std::optional<CommandFailure> StartDetachedCommand(const std::string& command,
                                                   const std::filesystem::path& workingDirectory);

// The command a URL is appended to (after one blank) to open it with the desktop's handler
// through StartCommand: xdg-open here; on Windows "start" with an empty title, waiting for
// the program that handles it.
std::string UrlOpenCommand();

// The process group of process `pid`, read from /proc; std::nullopt when it is gone or has
// ended.
std::optional<int> LiveProcessGroupOf(int pid);

}  // namespace oru::platform

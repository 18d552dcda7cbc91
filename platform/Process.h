#pragma once

#include <chrono>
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

// Starts a program by its path, without a shell and without waiting for it: standard input
// from /dev/null, in a session of its own so that it outlives the Host's terminal. False
// when it cannot be started. Children that have ended are reaped at the next launch and by
// ReapLaunchedPrograms.
bool LaunchDetached(const std::filesystem::path& program,
                    const std::vector<std::string>& arguments);
// Collects the exit status of launched programs that have ended; call it now and then.
void ReapLaunchedPrograms();

// The id of this process.
unsigned long CurrentProcessId() noexcept;

}  // namespace oru::platform

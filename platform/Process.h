#pragma once

#include <chrono>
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

// The id of this process.
unsigned long CurrentProcessId() noexcept;

}  // namespace oru::platform

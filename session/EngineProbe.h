#pragma once

#include <filesystem>
#include <string>
#include <vector>

// Probes ask the streaming engine a question (its encoder capabilities, audio outputs,
// gamepad support) by running it with a switch and reading what it prints. They run the
// engine beside the Host's executable, never the copy that streams, and each run is bounded
// in time and output so that a hanging or chattering engine cannot hold up the Host.
namespace oru {

inline constexpr const char* kEngineProgramStem = "oru-engine-host";
inline constexpr const char* kEngineUnavailable = "Streaming engine unavailable";

struct EngineProbeResult {
    int exitCode = -1;   // 1 when the run was cut off; -1 when the engine ended by a signal
    std::string output;  // standard output, at most 1048576 bytes
    bool started = false;
};

// The engine's file name on this system: the stem, with the system's program extension.
std::string EngineExecutableName();

// The engine that probes run: the one in the Host's app directory.
std::filesystem::path ProbeEngine();

// Runs `engine` with exactly `arguments` (no shell) and collects its standard output. An
// engine still running after 5 s, or writing more than 1048576 bytes, is terminated and the
// run reports exit code 1. `started` is false when the engine could not be started.
EngineProbeResult RunEngineProbe(const std::filesystem::path& engine,
                                 const std::vector<std::string>& arguments);

}  // namespace oru

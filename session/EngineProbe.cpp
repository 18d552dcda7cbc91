/*
 * Locates the engine beside the Host's executable and runs it once with a switch under fixed time
 * and output bounds. A run that is cut off becomes an ordinary result with exit code 1.
 */
#include "session/EngineProbe.h"

#include <chrono>

#include "platform/Folders.h"
#include "platform/Process.h"
#include "platform/System.h"

namespace oru {
namespace {

using namespace std::chrono_literals;

constexpr platform::RunLimits kProbeLimits{
    .timeout = 5000ms,
    .outputLimit = 1048576,
    .readSize = 4096,
    .pollInterval = 5ms,
};
// The exit code the engine is terminated with when a probe cuts it off.
constexpr int kCutOffExitCode = 1;

}  // namespace

std::string EngineExecutableName() {
    return platform::ExecutableFileName(kEngineProgramStem);
}

std::filesystem::path ProbeEngine() {
    return platform::ExecutableDirectory() / EngineExecutableName();
}

EngineProbeResult RunEngineProbe(const std::filesystem::path& engine,
                                 const std::vector<std::string>& arguments) {
    platform::BoundedRun run = platform::RunWithLimits(engine, arguments, kProbeLimits);
    // A terminated run reports 1 whatever code the platform returned, so a cut-off looks like an
    // engine that exited with 1.
    return EngineProbeResult{
        .exitCode = run.terminated ? kCutOffExitCode : run.exitCode,
        .output = std::move(run.output),
        .started = run.started,
    };
}

}  // namespace oru

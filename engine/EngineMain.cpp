// oru-engine-host: the streaming engine. The Host starts it with the switches of a stream or
// of one of its questions; see EngineOptions.h.
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/EngineOptions.h"
#include "engine/EngineProbes.h"
#include "engine/EngineStatus.h"
#include "engine/StreamEngine.h"

namespace {

constexpr int kUsageExitCode = 2;
constexpr int kFailureExitCode = 1;

// A refused command line still reaches the Host through the status file when one was named.
void ReportRefusal(const std::vector<std::string>& arguments, const std::string& message) {
    std::fprintf(stderr, "oru-engine-host: %s\n", message.c_str());
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == "--status-file") {
            oru::engine::EngineStatus status;
            status.state = "error";
            status.message = message;
            oru::engine::WriteEngineStatus(arguments[i + 1], status);
        }
    }
}

int Answer(const std::string& line) {
    std::printf("%s\n", line.c_str());
    return std::fflush(stdout) == 0 ? 0 : kFailureExitCode;
}

}  // namespace

// x265 keeps allocations of its own until the process ends. Leak checking builds read this;
// other builds never call it.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libx265.so\n";
}

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    oru::engine::EngineOptions options;
    try {
        options = oru::engine::ParseEngineSwitches(arguments);
    } catch (const std::invalid_argument& error) {
        ReportRefusal(arguments, error.what());
        return kUsageExitCode;
    }
    try {
        switch (options.task) {
            case oru::engine::EngineTask::RestoreDisplay:
                // This engine never changes a display mode, so there is nothing to restore.
                return 0;
            case oru::engine::EngineTask::EncoderCapabilities:
                return Answer(oru::engine::EncoderCapabilities(options));
            case oru::engine::EngineTask::ListAudioDevices:
                return Answer(oru::engine::AudioDeviceList());
            case oru::engine::EngineTask::ProbeGamepad:
                return Answer(oru::engine::GamepadProbe(options));
            case oru::engine::EngineTask::Stream:
                return oru::engine::RunStream(options);
        }
    } catch (const std::runtime_error& error) {
        std::fprintf(stderr, "oru-engine-host: %s\n", error.what());
    }
    return kFailureExitCode;
}

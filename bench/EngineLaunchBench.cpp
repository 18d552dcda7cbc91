// How long a stream waits for its engine: from LaunchEngine to the engine reporting "ready",
// against the stand-in engine, which writes "ready" as soon as it has started. The peer in the
// same run is the bare start and end of the same program without the supervisor, so the
// difference is what supervision adds (the runtime copy, "control.json", the readiness poll).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/Process.h"
#include "session/EngineSupervisor.h"
#include "tests/support/TestEnvironment.h"

namespace {

namespace fs = std::filesystem;

// The stand-in engine installed in an app directory of its own, and a supervisor for it.
struct StandInEngine {
    StandInEngine() {
        fs::create_directories(dir.path() / "app");
        fs::copy_file(ORU_FAKE_ENGINE, dir.path() / "app" / "oru-engine-host");
        oru::test::WriteFileText(dir.path() / "encoder-settings.ini", "[video]\nencoder=auto\n");
    }

    oru::test::TempDir dir;
    oru::EngineSupervisor supervisor{{
        .dataDirectory = dir.path() / "data",
        .runtimeDirectory = dir.path() / "app",
        .encoderSettingsFile = dir.path() / "encoder-settings.ini",
        .text = [](std::string_view key) { return std::string(key); },
        .connectionCode = [] { return std::string("K7QX"); },
    }};
};

void LaunchToReady(benchmark::State& state) {
    // The stand-in reports "ready" at once and stays there.
    ::setenv("ORU_FAKE_ENGINE_SCENARIO", "ready", 1);
    ::setenv("ORU_FAKE_ENGINE_STEP_MS", "60000", 1);
    StandInEngine engine;
    oru::EngineStreamSettings settings;
    settings.captureOutput = "HDMI-1";
    std::string mode = "desktop";
    for (auto _ : state) {
        // A different launch mode each round: the running engine is replaced, never kept.
        mode = mode == "desktop" ? "steam_big_picture" : "desktop";
        if (!engine.supervisor.LaunchEngine(settings, true, mode)) {
            state.SkipWithError(engine.supervisor.LastEngineError().c_str());
            break;
        }
        state.PauseTiming();
        engine.supervisor.StopEngine();
        state.ResumeTiming();
    }
}
BENCHMARK(LaunchToReady)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// An engine that ends before it is ready: the time until LaunchEngine reports it. Set against
// BareStartAndEnd, the difference is how long the exit goes unnoticed.
void EarlyExitReported(benchmark::State& state) {
    ::setenv("ORU_FAKE_ENGINE_MISBEHAVE", "exit-before-ready", 1);
    ::setenv("ORU_FAKE_ENGINE_STEP_MS", "0", 1);
    StandInEngine engine;
    for (auto _ : state) {
        if (engine.supervisor.LaunchEngine({}, false, "desktop")) {
            state.SkipWithError("the engine was reported ready");
            break;
        }
    }
    ::unsetenv("ORU_FAKE_ENGINE_MISBEHAVE");
}
BENCHMARK(EarlyExitReported)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BareStartAndEnd(benchmark::State& state) {
    ::setenv("ORU_FAKE_ENGINE_SCENARIO", "ready", 1);
    for (auto _ : state) {
        oru::platform::ChildProcess engine(ORU_FAKE_ENGINE, {"--list-audio-devices"}, "/");
        engine.WaitFor(std::chrono::milliseconds(5000));
    }
}
BENCHMARK(BareStartAndEnd)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();

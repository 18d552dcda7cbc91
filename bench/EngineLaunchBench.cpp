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

void LaunchToReady(benchmark::State& state) {
    oru::test::TempDir dir;
    const fs::path app = dir.path() / "app";
    fs::create_directories(app);
    fs::copy_file(ORU_FAKE_ENGINE, app / "oru-engine-host");
    oru::test::WriteFileText(dir.path() / "encoder-settings.ini", "[video]\nencoder=auto\n");
    // The stand-in reports "ready" at once and stays there.
    ::setenv("ORU_FAKE_ENGINE_SCENARIO", "ready", 1);
    ::setenv("ORU_FAKE_ENGINE_STEP_MS", "60000", 1);
    oru::EngineSupervisor supervisor({
        .dataDirectory = dir.path() / "data",
        .runtimeDirectory = app,
        .encoderSettingsFile = dir.path() / "encoder-settings.ini",
        .text = [](std::string_view key) { return std::string(key); },
        .connectionCode = [] { return std::string("K7QX"); },
    });
    oru::EngineStreamSettings settings;
    settings.captureOutput = "HDMI-1";
    std::string mode = "desktop";
    for (auto _ : state) {
        // A different launch mode each round: the running engine is replaced, never kept.
        mode = mode == "desktop" ? "steam_big_picture" : "desktop";
        if (!supervisor.LaunchEngine(settings, true, mode)) {
            state.SkipWithError(supervisor.LastEngineError().c_str());
            break;
        }
        state.PauseTiming();
        supervisor.StopEngine();
        state.ResumeTiming();
    }
}
BENCHMARK(LaunchToReady)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// An engine that ends before it is ready: the time until LaunchEngine reports it. Set against
// BareStartAndEnd, the difference is how long the exit goes unnoticed.
void EarlyExitReported(benchmark::State& state) {
    oru::test::TempDir dir;
    const fs::path app = dir.path() / "app";
    fs::create_directories(app);
    fs::copy_file(ORU_FAKE_ENGINE, app / "oru-engine-host");
    oru::test::WriteFileText(dir.path() / "encoder-settings.ini", "[video]\nencoder=auto\n");
    ::setenv("ORU_FAKE_ENGINE_MISBEHAVE", "exit-before-ready", 1);
    ::setenv("ORU_FAKE_ENGINE_STEP_MS", "0", 1);
    oru::EngineSupervisor supervisor({
        .dataDirectory = dir.path() / "data",
        .runtimeDirectory = app,
        .encoderSettingsFile = dir.path() / "encoder-settings.ini",
        .text = [](std::string_view key) { return std::string(key); },
        .connectionCode = [] { return std::string("K7QX"); },
    });
    for (auto _ : state) {
        if (supervisor.LaunchEngine({}, false, "desktop")) {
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

// A whole cast over loopback: from the start of the worker to the receiver's answer to
// "/v1/oru-cast", against the receiver simulator and the stand-in engine. Beside it, in the
// same run, the engine's own launch-to-ready time inside each cast ("launch_ms"), so that the
// difference is what the cast itself costs: four TLS round trips to the receiver, the
// settings checks and the body.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "app/SettingsStore.h"
#include "app/Text.h"
#include "net/CastSession.h"
#include "net/ControlClient.h"
#include "net/DeviceAuthorization.h"
#include "platform/Registry.h"
#include "platform/Signals.h"
#include "session/EngineSupervisor.h"
#include "tests/support/TestEnvironment.h"
#include "tools/receiver-sim/SimulatorProcess.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kLoopback = "127.0.0.1";
constexpr const char* kScenario = R"({
  "receiver": {"product": "ORU Stream Receiver", "protocolVersion": 2},
  "routes": {
    "GET /v1/info": [{"body": {"protocolVersion": 2, "device": "Bench TV", "deviceId": "bench-1"}}],
    "GET /v1/capabilities": [{"body": {
      "streamSettings": {"width": 1920, "height": 1080, "fps": 60, "bitrate": 20,
        "automaticBitrate": false, "codec": "auto", "framePacing": "balanced", "hdr": false,
        "touchscreenTrackpad": false, "audioChannels": 2, "unlockFps": false,
        "fullRange": false, "stretch": false, "playAudioOnPc": false, "desktopMouse": true},
      "display": {"maxRefreshRate": 60.0}, "sessionRefreshRate": 60.0,
      "h264": {"p1080_60": true}}}],
    "GET /v1/status": [{"session": true}],
    "POST /v1/oru-cast": [{"session": true}]
  }
})";

oru::EngineStreamSettings EngineSettingsOf(const oru::StreamSettings& settings) {
    oru::EngineStreamSettings engine;
    engine.width = settings.width;
    engine.height = settings.height;
    engine.fps = settings.fps;
    engine.bitrateMbps = settings.bitrate;
    engine.codec = settings.codec;
    engine.audioChannels = settings.audioChannels;
    engine.captureOutput = "HDMI-1";
    return engine;
}

// Each iteration is one whole cast against the simulator, timed in wall-clock time. The engine's
// launch time inside those casts is collected separately as "launch_ms", so the two figures can be
// compared.
void CastOverLoopback(benchmark::State& state) {
    // Broken pipes are ignored because the benchmark writes to sockets and to a child process that
    // may close its end first.
    oru::platform::IgnoreBrokenPipes();
    ::setenv("ORU_FAKE_ENGINE_SCENARIO", "ready", 1);
    ::setenv("ORU_FAKE_ENGINE_STEP_MS", "60000", 1);
    oru::test::UserFolders folders;
    fs::create_directories(folders.root() / "app");
    fs::copy_file(ORU_FAKE_ENGINE, folders.root() / "app" / "oru-engine-host");
    oru::test::WriteFileText(folders.root() / "encoder-settings.ini", "[video]\nencoder=auto\n");
    // The simulator reads this scenario file. It answers each route with the canned bodies in
    // kScenario, keyed by method and path.
    oru::test::WriteFileText(folders.root() / "scenario.json", kScenario);
    const fs::path dataDirectory = folders.data() / "ORU Stream Host" / "oru-engine";

    oru::platform::Registry registry(oru::platform::Registry::DefaultDatabasePath());
    oru::SettingsStore settings(registry);
    oru::test::SimulatorProcess simulator(folders.root(), folders.root() / "scenario.json");
    // A port of 0 means the simulator process did not come up, so the benchmark is skipped rather
    // than timing failed connects.
    if (simulator.port() == 0) {
        state.SkipWithError("the receiver simulator did not start");
        return;
    }
    oru::ControlClientContext context(settings, dataDirectory);
    context.port = simulator.port();
    // A GET /v1/pin with the same token is sent before any cast. If the answer carries an identity
    // change, it is accepted into dataDirectory. The cast request further down reads its epoch
    // from that directory only after this step.
    const oru::ControlResponse pinned = oru::SendControlRequest(
        context, {.address = kLoopback, .token = "K7M2", .method = "GET", .path = "/v1/pin"});
    if (pinned.hasIdentityChange) {
        oru::AcceptReceiverIdentity(dataDirectory, pinned.identityChange);
    }

    oru::EngineSupervisor supervisor({
        .dataDirectory = dataDirectory,
        .runtimeDirectory = folders.root() / "app",
        .encoderSettingsFile = folders.root() / "encoder-settings.ini",
        .text = [](std::string_view key) { return std::string(oru::Text(key)); },
        .connectionCode = [] { return std::string("K7M2"); },
    });
    // This sums the time spent inside LaunchEngine over every iteration. For example, 20 casts
    // that spend 3000 ms in total launching give a launch_ms of 150.
    Clock::duration launching{};
    const oru::CastServices services{
        .send = oru::SenderFor(context),
        .readEpoch = [&] { return oru::ReadEpoch(dataDirectory); },
        .clientId = settings.GetHostClientId(),
        .hostName = "BENCH",
        .localAddress = {},
        .askTakeover = [](const std::string&, const std::string&) { return false; },
        .launchEngine =
            [&](const oru::StreamSettings& stream, bool replace, std::string_view mode) {
                // Only the supervisor's launch is timed here, so launching excludes the TLS round
                // trips and checks that CastToReceiver performs around it.
                const Clock::time_point start = Clock::now();
                const bool launched =
                    supervisor.LaunchEngine(EngineSettingsOf(stream), replace, mode);
                launching += Clock::now() - start;
                return launched;
            },
        .lastEngineError = [&] { return supervisor.LastEngineError(); },
        .sessionToken = [&] { return supervisor.SessionToken(); },
        .stopEngine = [&] { supervisor.StopEngine(); },
    };
    // One request is built once and reused for every iteration. Its epoch is read once, before the
    // timing loop.
    const oru::CastRequest request{.address = kLoopback,
                                   .token = "K7M2",
                                   .epoch = oru::ReadEpoch(dataDirectory),
                                   .launchMode = "desktop"};
    for (auto _ : state) {
        const oru::CastResult result = oru::CastToReceiver(request, services);
        // A failed cast ends the loop and reports the receiver's message as the skip reason.
        if (!result.success) {
            state.SkipWithError(result.message.c_str());
            break;
        }
        // The next cast launches anew instead of keeping the running engine.
        state.PauseTiming();
        // The engine is stopped with the timer paused, so each timed cast includes a fresh launch
        // but not the teardown of the previous one.
        supervisor.StopEngine();
        state.ResumeTiming();
    }
    // The counter is the total launch time divided by the number of iterations that ran.
    state.counters["launch_ms"] =
        benchmark::Counter(std::chrono::duration<double, std::milli>(launching).count() /
                           static_cast<double>(state.iterations()));
    simulator.Stop();
}
// The iteration count is fixed at 20 because each cast starts an engine process. UseRealTime
// reports wall-clock time, which is what matters when most of the time is spent waiting on other
// processes and sockets.
BENCHMARK(CastOverLoopback)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();

// "Start streaming" in the Host's window to the receiver getting "/v1/oru-cast": the window's
// command on its own thread, the connect (three calls), the cast (four calls and the engine's
// launch), over loopback against the receiver simulator and the stand-in engine. Beside it,
// in the same run, the engine's own launch-to-ready time ("launch_ms"), measured by a
// supervisor of its own on the same program; the difference is the Host's own cost. The
// receiver's record gives the moment "/v1/oru-cast" arrived, to the millisecond. Run it with
// ORU_SOURCE_DIR naming the source tree (the simulator is a script there).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>

#include "app/HostApplication.h"
#include "app/SettingsStore.h"
#include "app/Text.h"
#include "app/UiLanguage.h"
#include "base/JsonFields.h"
#include "net/ControlClient.h"
#include "net/DeviceAuthorization.h"
#include "platform/HeadlessWindow.h"
#include "platform/Registry.h"
#include "platform/Signals.h"
#include "resources/Resources.h"
#include "screens/HostUi.h"
#include "session/EngineSupervisor.h"
#include "tests/support/TestEnvironment.h"
#include "tools/receiver-sim/SimulatorProcess.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SystemClock = std::chrono::system_clock;
using Clock = std::chrono::steady_clock;

// A receiver name that decideStreamRequest recognises as a request to run onMainThread instead of
// a real stream request.
constexpr const char* kProbe = "(bench probe)";
constexpr int kStartCommand = 1007;
constexpr int kStopCommand = 1008;

// Every route the connect and cast calls reach has an answer here, so a run needs no real
// receiver.
constexpr const char* kScenario = R"({
  "receiver": {"product": "ORU Stream Receiver", "protocolVersion": 2},
  "routes": {
    "GET /v1/info": [{"body": {"protocolVersion": 2, "device": "Bench TV"}}],
    "POST /v1/pair/automatic": [{"body": {"accessCode": "K7M2"}}],
    "GET /v1/capabilities": [{"body": {
      "streamSettings": {"width": 1920, "height": 1080, "fps": 60, "bitrate": 20,
        "automaticBitrate": false, "codec": "auto", "framePacing": "balanced", "hdr": false,
        "touchscreenTrackpad": false, "audioChannels": 2, "unlockFps": false,
        "fullRange": false, "stretch": false, "playAudioOnPc": false, "desktopMouse": true},
      "display": {"maxRefreshRate": 60.0}, "sessionRefreshRate": 60.0,
      "h264": {"p1080_60": true}}}],
    "GET /v1/status": [{"session": true}],
    "POST /v1/oru-cast": [{"session": true}],
    "POST /v1/stop": [{"session": true}]
  }
})";

// The wall-clock times (seconds) at which the receiver got "/v1/oru-cast", in order.
std::vector<double> CastTimes(const oru::test::SimulatorProcess& simulator) {
    std::vector<double> times;
    for (const std::string& line : simulator.RecordLines()) {
        // Each record line is a JSON object; only lines whose path is the cast route count, and
        // their order is the order in which the simulator recorded them.
        if (oru::JsonFieldText(line, "path") == "/v1/oru-cast") {
            times.push_back(std::stod(oru::JsonFieldText(line, "time")));
        }
    }
    return times;
}

// Converts to seconds since the system clock's epoch, the same scale as the record's "time" field,
// so the two can be subtracted.
double Seconds(SystemClock::time_point time) {
    return std::chrono::duration<double>(time.time_since_epoch()).count();
}

// Polls every 1 ms, so a wait ends at most about a millisecond after the condition holds; it
// returns false once the limit has passed.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

void StartToCast(benchmark::State& state) {
    oru::platform::IgnoreBrokenPipes();
    oru::ExchangeUiLanguage(oru::kUiLanguageEnglish);
    ::setenv("ORU_FAKE_ENGINE_SCENARIO", "ready", 1);
    ::setenv("ORU_FAKE_ENGINE_STEP_MS", "60000", 1);
    oru::test::UserFolders folders;
    const fs::path app = folders.root() / "app";
    const fs::path dataDirectory = folders.data() / "engine";
    fs::create_directories(app);
    fs::create_directories(dataDirectory);
    // Both the Host's engine and this file's own supervisor launch this copy, so the launch_ms
    // peer runs the same program.
    fs::copy_file(ORU_FAKE_ENGINE, app / "oru-engine-host");
    oru::test::WriteFileText(dataDirectory / "encoder-settings.ini", "[video]\nencoder=auto\n");
    oru::test::WriteFileText(folders.root() / "scenario.json", kScenario);

    oru::platform::Registry registry(oru::platform::Registry::DefaultDatabasePath());
    oru::SettingsStore settings(registry);
    oru::test::SimulatorProcess simulator(folders.root(), folders.root() / "scenario.json", true);
    if (simulator.port() == 0) {
        state.SkipWithError("the receiver simulator did not start");
        return;
    }
    oru::ControlClientContext context(settings, dataDirectory);
    context.port = simulator.port();
    const oru::ControlResponse pinned = oru::SendControlRequest(
        context, {.address = "127.0.0.1", .token = "K7M2", .method = "GET", .path = "/v1/pin"});
    if (pinned.hasIdentityChange) {
        oru::AcceptReceiverIdentity(dataDirectory, pinned.identityChange);
    }
    // Makes the simulator the one saved receiver and the current address, so the start command has
    // a receiver to connect to.
    settings.WriteString("SavedReceivers", "Bench TV\t127.0.0.1\t");
    settings.WriteString("TvAddress", "127.0.0.1");

    std::unique_ptr<oru::HostApplication> application;
    std::function<void()> onMainThread;
    oru::HostEnvironment environment;
    environment.createWindow = [](const oru::platform::WindowOptions& options) {
        return std::make_unique<oru::platform::HeadlessWindow>(options);
    };
    environment.resources = [](std::string_view name) { return oru::resources::Find(name); };
    environment.listAudioDevices = [] { return std::vector<oru::AudioDevice>{}; };
    // Probe requests carry the work for the window's thread: the hook runs onMainThread and
    // answers 1, and every other request is passed to the application.
    environment.decideStreamRequest = [&](oru::StreamRequest& request) -> std::int64_t {
        if (request.receiverName == kProbe) {
            onMainThread();
            return 1;
        }
        return application->DecideStreamRequest(request);
    };
    environment.executableDirectory = app;
    environment.engineDataDirectory = dataDirectory;
    environment.watchSessionEnd = false;
    environment.receiverControlPort = simulator.port();
    // Reports a network as found, so the local-network check never stops the start.
    environment.checkLocalNetwork = [](std::string_view) {
        oru::LocalNetworkStatus status;
        status.found = true;
        return status;
    };
    application = std::make_unique<oru::HostApplication>(settings, nullptr, environment);
    // Run blocks until the exit command, so it gets a thread of its own and this thread drives the
    // window from outside.
    auto run = std::async(std::launch::async, [&] { return application->Run(0); });
    // Runs `work` on the window's thread and waits for it.
    auto onWindowThread = [&](std::function<void()> work) {
        onMainThread = std::move(work);
        oru::StreamRequest probe;
        probe.receiverName = kProbe;
        // True only if the probe was answered within 4 s, which happens only after the work has
        // run.
        return application->SendStreamRequest(probe, 4000ms).has_value();
    };
    // Probes are retried until one is answered, which shows the window's loop is taking requests.
    if (!WaitFor([&] { return onWindowThread([] {}); }, 10s)) {
        state.SkipWithError("the window did not come up");
        return;
    }
    auto status = [&] {
        std::string text;
        onWindowThread([&] { text = application->hostUi()->status(); });
        return text;
    };

    // Its data directory is separate from the Host's engine directory, so the two engines never
    // share state.
    oru::EngineSupervisor supervisor({
        .dataDirectory = folders.data() / "own-engine",
        .runtimeDirectory = app,
        .encoderSettingsFile = dataDirectory / "encoder-settings.ini",
        .text = [](std::string_view key) { return std::string(oru::Text(key)); },
        .connectionCode = [] { return std::string("K7M2"); },
    });
    Clock::duration launching{};
    for (auto _ : state) {
        // Taken before pressing, so one more record line than this count marks this round's cast.
        const std::size_t casts = CastTimes(simulator).size();
        SystemClock::time_point pressed;
        onWindowThread([&] {
            // The press time is read on the window's thread just before the command, so queueing
            // the probe is not counted.
            pressed = SystemClock::now();
            application->HandleCommand(kStartCommand, 0);
        });
        if (!WaitFor([&] { return CastTimes(simulator).size() > casts; }, 30s)) {
            state.SkipWithError(("no cast reached the receiver: " + status()).c_str());
            break;
        }
        // Manual time: for example, a press at 100.000 s and a cast recorded at 100.230 s give
        // 0.230 s for the round.
        state.SetIterationTime(CastTimes(simulator).back() - Seconds(pressed));

        // The window takes its result; then Stop ends both sides for the next round.
        if (!WaitFor([&] { return status() == oru::Text("host_message_105"); }, 30s)) {
            state.SkipWithError(("the cast did not finish: " + status()).c_str());
            break;
        }
        onWindowThread([&] { application->HandleCommand(kStopCommand, 0); });
        if (!WaitFor([&] { return status() == "Streaming dihentikan."; }, 30s)) {
            state.SkipWithError("the stop did not finish");
            break;
        }
        // The own launch runs only after the stop has finished, so the two engines never run at
        // the same time.
        oru::EngineStreamSettings engine;
        const Clock::time_point start = Clock::now();
        if (!supervisor.LaunchEngine(engine, false, "desktop")) {
            state.SkipWithError(supervisor.LastEngineError().c_str());
            break;
        }
        launching += Clock::now() - start;
        supervisor.StopEngine();
    }
    // The mean launch time in milliseconds; the max keeps the division defined when no round
    // completed.
    state.counters["launch_ms"] =
        benchmark::Counter(std::chrono::duration<double, std::milli>(launching).count() /
                           static_cast<double>(std::max<std::int64_t>(1, state.iterations())));
    // The exit command ends Run; waiting on it before reset keeps the application alive for as
    // long as its own thread uses it.
    application->Post(oru::kCommandMessage,
                      std::make_unique<oru::CommandPayload>(oru::kTrayCommandExit, 0));
    run.wait();
    application.reset();
    simulator.Stop();
}
BENCHMARK(StartToCast)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();

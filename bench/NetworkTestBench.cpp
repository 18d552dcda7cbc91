// The network test's own cost: its measured rate against the receiver simulator on loopback,
// unthrottled, beside a plain TLS upload of the same 4 MiB request by `openssl s_client` to
// the same simulator in the same run. Both are reported as "rate_mbps", computed the same
// way (the payload's bits over the wall time of the whole exchange, connection included).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/SettingsStore.h"
#include "net/ControlClient.h"
#include "net/DeviceAuthorization.h"
#include "net/NetworkTest.h"
#include "platform/Registry.h"
#include "platform/Signals.h"
#include "tests/support/TestEnvironment.h"
#include "tools/receiver-sim/SimulatorProcess.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Receiver and StartToCast address the simulator by this loopback address, and the Receiver
// constructor pins it, so the certificate accepted there is the one every later request meets.
constexpr const char* kLoopback = "127.0.0.1";
// The network-test route answers with the size of the body it received, and
// OpensslUploadOverLoopback looks for that figure in the answer to tell that the whole upload
// arrived.
constexpr const char* kScenario = R"({
  "receiver": {"product": "ORU Stream Receiver", "protocolVersion": 2},
  "routes": {
    "GET /v1/info": [{"body": {"protocolVersion": 2, "device": "Bench TV", "deviceId": "bench-1"}}],
    "GET /v1/capabilities": [{"body": {"network": {"transport": "ethernet"}}}],
    "POST /v1/network-test": [{"body": {"receivedBytes": "${requestBodyBytes}"}}]
  }
})";

// One simulator and a trusting client for every benchmark of the run.
struct Receiver {
    // Members are built in declaration order, so the scenario file is written by Prepared before
    // the simulator is handed its path, and the context is made after the settings and data
    // directory it takes.
    Receiver()
        : registry(oru::platform::Registry::DefaultDatabasePath()),
          settings(registry),
          dataDirectory(folders.data() / "ORU Stream Host" / "oru-engine"),
          simulator(Prepared(folders), folders.root() / "scenario.json"),
          context(settings, dataDirectory) {
        // The simulator's port is only known once it has started, so the context is pointed at it
        // here rather than in the initializer list.
        context.port = simulator.port();
        // A first request picks up the simulator's identity; accepting a change into the data
        // directory lets the benchmarks' later requests through this context go ahead against that
        // identity.
        const oru::ControlResponse pinned = oru::SendControlRequest(
            context, {.address = kLoopback, .token = "K7M2", .method = "GET", .path = "/v1/pin"});
        if (pinned.hasIdentityChange) {
            oru::AcceptReceiverIdentity(dataDirectory, pinned.identityChange);
        }
    }

    // Static because it runs inside the initializer list, before the object's own members are
    // ready; it returns the root so the call can stand in the simulator's argument list.
    static const fs::path& Prepared(const oru::test::UserFolders& folders) {
        oru::test::WriteFileText(folders.root() / "scenario.json", kScenario);
        return folders.root();
    }

    oru::test::UserFolders folders;
    oru::platform::Registry registry;
    oru::SettingsStore settings;
    fs::path dataDirectory;
    oru::test::SimulatorProcess simulator;
    oru::ControlClientContext context;
};

// A function-local static, so the simulator starts on first use by whichever benchmark runs first
// and is shared by all three until the program ends.
Receiver& Shared() {
    static Receiver receiver;
    return receiver;
}

// The constant is the 4 MiB payload in bits (4,194,304 × 8); for example, an exchange taking 0.5 s
// gives 33,554,432 / 0.5 / 1,000,000 ≈ 67.1 Mbps.
double RateMbps(Clock::duration spent) {
    return 33'554'432.0 / std::chrono::duration<double>(spent).count() / 1'000'000.0;
}

void NetworkTestOverLoopback(benchmark::State& state) {
    // Keeps a connection closed mid-write from ending the whole benchmark process, so a failed
    // exchange shows up as a skipped run instead.
    oru::platform::IgnoreBrokenPipes();
    Receiver& receiver = Shared();
    if (receiver.simulator.port() == 0) {
        state.SkipWithError("the receiver simulator did not start");
        return;
    }
    oru::LocalNetworkStatus network;
    network.adapterName = "lo";
    network.address = kLoopback;
    network.prefixLength = 8;
    const oru::NetworkTestServices services{.send = oru::SenderFor(receiver.context), .now = {}};
    double rates = 0;
    for (auto _ : state) {
        const oru::NetworkTestResult result =
            oru::RunNetworkTest(kLoopback, "K7M2", network, services);
        if (!result.success) {
            state.SkipWithError(result.message.c_str());
            break;
        }
        // The test reports its rate only inside its message text; std::stod reads the number that
        // follows this label and stops at the unit after it.
        const std::string label = "PC → Receiver: ";
        rates += std::stod(result.message.substr(result.message.find(label) + label.size()));
    }
    // The counter is the mean of the per-round rates, not a rate over the total time.
    state.counters["rate_mbps"] = rates / static_cast<double>(state.iterations());
}
BENCHMARK(NetworkTestOverLoopback)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// The same request bytes, written by the openssl command's own TLS client and read to the
// simulator's close.
void OpensslUploadOverLoopback(benchmark::State& state) {
    oru::platform::IgnoreBrokenPipes();
    Receiver& receiver = Shared();
    if (receiver.simulator.port() == 0) {
        state.SkipWithError("the receiver simulator did not start");
        return;
    }
    oru::ControlRequest upload{.address = kLoopback,
                               .token = "K7M2",
                               .method = "POST",
                               .path = std::string(oru::kNetworkTestPath)};
    // The body is built from the same constants the network test uses, so both sides upload
    // identical bytes.
    upload.body.assign(oru::kNetworkTestPayloadBytes, oru::kNetworkTestPayloadByte);
    const fs::path requestFile = receiver.folders.root() / "request.bin";
    // The whole request, headers included, goes into a file so openssl can send it from its
    // standard input without this process in the data path.
    oru::test::WriteFileText(requestFile,
                             oru::ComposeControlRequest(upload, "{BENCH}", "BENCH", "{BENCH}"));
    const std::string command =
        "openssl s_client -quiet -connect 127.0.0.1:" + std::to_string(receiver.simulator.port()) +
        " < '" + requestFile.string() + "' 2>/dev/null";
    double rates = 0;
    for (auto _ : state) {
        // The clock starts before popen, so the process start and the TLS handshake count, just as
        // the connection counts in the network test's own figure.
        const Clock::time_point start = Clock::now();
        std::FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr) {
            state.SkipWithError("openssl did not start");
            break;
        }
        std::string answer;
        char chunk[4096];
        // fread returns 0 only at end of stream, which comes when openssl exits after the
        // simulator has answered and closed.
        for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) {
            answer.append(chunk, got);
        }
        ::pclose(pipe);
        const Clock::duration spent = Clock::now() - start;
        // 4194304 is the payload size; anything less in the echoed count means the upload was cut
        // short.
        if (answer.find("\"receivedBytes\":4194304") == std::string::npos) {
            state.SkipWithError(("the upload did not arrive whole: " + answer).c_str());
            break;
        }
        rates += RateMbps(spent);
    }
    state.counters["rate_mbps"] = rates / static_cast<double>(state.iterations());
}
BENCHMARK(OpensslUploadOverLoopback)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// The openssl command's fixed cost: its start, handshake and one small answer, to read the
// upload's time against.
void OpensslSmallRequestOverLoopback(benchmark::State& state) {
    Receiver& receiver = Shared();
    if (receiver.simulator.port() == 0) {
        state.SkipWithError("the receiver simulator did not start");
        return;
    }
    const fs::path requestFile = receiver.folders.root() / "info.bin";
    oru::test::WriteFileText(
        requestFile,
        oru::ComposeControlRequest({.address = kLoopback, .method = "GET", .path = "/v1/info"},
                                   "{BENCH}", "BENCH", "{BENCH}"));
    const std::string command =
        "openssl s_client -quiet -connect 127.0.0.1:" + std::to_string(receiver.simulator.port()) +
        " < '" + requestFile.string() + "' > /dev/null 2>&1";
    for (auto _ : state) {
        // A nonzero status from the shell means openssl did not complete; its output is discarded
        // because only the time matters here.
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("openssl failed");
            break;
        }
    }
}
BENCHMARK(OpensslSmallRequestOverLoopback)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

}  // namespace

BENCHMARK_MAIN();

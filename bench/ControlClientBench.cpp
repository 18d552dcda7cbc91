// Control round trips per second against the receiver simulator on loopback. A whole
// SendControlRequest loads the TLS identity and builds a client context for every call; the
// same request over a context loaded once shows what that costs, and the load by itself is
// measured beside them. Everything runs in a private scratch folder (HOME and XDG folders),
// and the simulator is stopped when the run ends.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/SettingsStore.h"
#include "base/RandomGuid.h"
#include "net/ControlClient.h"
#include "net/TlsIdentity.h"
#include "platform/Registry.h"
#include "platform/Signals.h"
#include "platform/Socket.h"
#include "platform/System.h"
#include "tools/receiver-sim/SimulatorProcess.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Requests to the simulator always go to loopback. Each benchmark below performs kRoundTrips round
// trips. kIoTimeout bounds each read and write, and kConnectTimeout bounds the TCP connect.
constexpr const char* kLoopback = "127.0.0.1";
constexpr int kRoundTrips = 200;
constexpr auto kIoTimeout = 5000ms;
constexpr auto kConnectTimeout = 3000ms;

// A private HOME with every XDG folder inside it, removed at the end.
class Scratch {
  public:
    // mkdtemp replaces the XXXXXX with a unique suffix and creates the folder. Each variable then
    // points at its own subfolder, so the settings store, registry and simulator write only inside
    // root_.
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "oru-bench-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        for (const auto& [name, folder] :
             {std::pair{"HOME", "home"}, std::pair{"XDG_CONFIG_HOME", "config"},
              std::pair{"XDG_DATA_HOME", "data"}, std::pair{"XDG_RUNTIME_DIR", "runtime"},
              std::pair{"XDG_CACHE_HOME", "cache"}}) {
            fs::create_directories(root_ / folder);
            ::setenv(name, (root_ / folder).c_str(), 1);
        }
        // The runtime folder is made owner-only (0700), as the XDG base directory rules require of
        // XDG_RUNTIME_DIR.
        fs::permissions(root_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    }
    // Removal uses an error_code, so a failure to delete does not throw from the destructor.
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    const fs::path& root() const { return root_; }

  private:
    fs::path root_;
};

// main sets both globals before any benchmark runs. A port of 0 tells each round-trip benchmark
// that the simulator failed to start.
std::uint16_t g_simulatorPort = 0;
fs::path g_scratch;

// Host builds its registry database under the scratch config folder, so it must not be constructed
// before g_scratch is set.
struct Host {
    Host()
        : registry(g_scratch / "config" / "oru-registry" / "HKCU.sqlite3"),
          settings(registry, NoLegacy()) {}

    // This uses the system environment, except that the legacy folder lookup always returns no
    // path.
    static oru::SettingsEnvironment NoLegacy() {
        oru::SettingsEnvironment environment = oru::SettingsEnvironment::FromSystem();
        environment.legacyFolder = [] { return std::optional<fs::path>(); };
        return environment;
    }

    oru::platform::Registry registry;
    oru::SettingsStore settings;
    fs::path dataDirectory = g_scratch / "data" / "ORU Stream Host" / "oru-engine";
};

// The request carries no token. The same request is used both by the full SendControlRequest path
// and by the pre-composed text.
oru::ControlRequest InfoRequest() {
    oru::ControlRequest request;
    request.address = kLoopback;
    request.method = "GET";
    request.path = "/v1/info";
    request.timeout = kIoTimeout;
    return request;
}

// The round trip runs TCP connect, then TLS over the already-loaded client context, then writes
// the request and reads until the peer ends the stream. It returns true only when the response
// parses and its status is 200. Any earlier failure returns false without retrying.
bool RoundTripOverLoadedContext(const oru::TlsClientContext& client, const fs::path& dataDirectory,
                                std::string_view requestText) {
    oru::platform::TcpConnection tcp =
        oru::platform::ConnectTcp(kLoopback, g_simulatorPort, kConnectTimeout, kIoTimeout);
    if (tcp.status != oru::platform::ConnectStatus::Connected) {
        return false;
    }
    oru::TlsConnection connection =
        oru::ConnectTlsReceiver(tcp.socket.native(), client, dataDirectory, kLoopback, "", true);
    if (!connection.WriteAll(requestText)) {
        return false;
    }
    std::string response;
    std::array<char, 8192> chunk{};
    // Read is called repeatedly in 8192-byte chunks until it returns zero or a negative value, so
    // the whole response is gathered before parsing.
    for (long got = 0; (got = connection.Read(chunk.data(), chunk.size())) > 0;) {
        response.append(chunk.data(), static_cast<std::size_t>(got));
    }
    std::int32_t status = 0;
    std::string body;
    return oru::ParseControlResponse(response, status, body) && status == 200;
}

// Every iteration goes through SendControlRequest. That path loads the TLS identity and builds a
// client context each time, then performs the round trip.
void BM_SendControlRequest(benchmark::State& state) {
    if (g_simulatorPort == 0) {
        state.SkipWithError("receiver simulator did not start");
        return;
    }
    Host host;
    oru::ControlClientContext context(host.settings, host.dataDirectory);
    context.port = g_simulatorPort;
    const oru::ControlRequest request = InfoRequest();
    for (auto _ : state) {
        const oru::ControlResponse response = oru::SendControlRequest(context, request);
        if (!response.success) {
            state.SkipWithError(("round trip failed: " + response.message).c_str());
            break;
        }
    }
    // Items processed equals iterations, so the report shows round trips per second.
    state.SetItemsProcessed(state.iterations());
}

// The TLS context and request text are prepared once, outside the timed loop. Each iteration then
// pays only for the connection, the handshake and the exchange. If the GUID or computer name is
// unavailable, an empty string or "Windows PC" is used instead.
void BM_RoundTripWithLoadedContext(benchmark::State& state) {
    if (g_simulatorPort == 0) {
        state.SkipWithError("receiver simulator did not start");
        return;
    }
    Host host;
    try {
        const oru::TlsClientContext client = oru::LoadTlsClientContext(host.dataDirectory);
        const std::string requestText = oru::ComposeControlRequest(
            InfoRequest(), oru::NewGuidText().value_or(""),
            oru::platform::ComputerName().value_or("Windows PC"), host.settings.GetHostClientId());
        for (auto _ : state) {
            if (!RoundTripOverLoadedContext(client, host.dataDirectory, requestText)) {
                state.SkipWithError("round trip failed");
                break;
            }
        }
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
    state.SetItemsProcessed(state.iterations());
}

// This times the identity load by itself. DoNotOptimize keeps the loaded context from being
// discarded as unused.
void BM_LoadTlsClientContext(benchmark::State& state) {
    Host host;
    for (auto _ : state) {
        benchmark::DoNotOptimize(oru::LoadTlsClientContext(host.dataDirectory));
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_SendControlRequest)
    ->Iterations(kRoundTrips)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundTripWithLoadedContext)
    ->Iterations(kRoundTrips)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// The load benchmark does not use UseRealTime, so it is reported in processor time, unlike the two
// network benchmarks.
BENCHMARK(BM_LoadTlsClientContext)->Iterations(kRoundTrips)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    oru::platform::IgnoreBrokenPipes();
    // The scratch folders and environment variables must exist before the simulator starts and
    // before any Host is built. scratch is destroyed when main returns, after Shutdown.
    Scratch scratch;
    g_scratch = scratch.root();
    {
        // The simulator lives only inside this block, so it is stopped once the benchmarks finish.
        // The benchmarks still run if it failed to start, and the two round-trip benchmarks then
        // skip.
        oru::test::SimulatorProcess simulator(scratch.root());
        g_simulatorPort = simulator.port();
        if (g_simulatorPort == 0) {
            std::fprintf(stderr, "receiver simulator did not start: %s\n",
                         oru::test::SimulatorProcess::Script().c_str());
        }
        benchmark::RunSpecifiedBenchmarks();
    }
    benchmark::Shutdown();
    return 0;
}

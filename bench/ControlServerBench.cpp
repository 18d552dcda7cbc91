// Receiver connections the control server serves per second: each one a full TLS handshake
// with a client certificate, an "authorizationStatus" request from an approved receiver and
// the answer, from one client on loopback. The server loads its identity afresh for every
// connection, as it must; the load alone is measured beside it to show its share. Everything
// runs in private HOME and XDG folders.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

#include "app/SettingsStore.h"
#include "net/ControlServer.h"
#include "net/DeviceAuthorization.h"
#include "net/TlsIdentity.h"
#include "platform/Registry.h"
#include "platform/Signals.h"
#include "tests/net/support/ReceiverTlsClient.h"
#include "tests/net/support/TlsTestPeers.h"
#include "tests/support/TestEnvironment.h"

namespace {

constexpr const char* kReceiverId = "tv-bench";
constexpr const char* kPoll =
    R"({"product":"ORU Stream Receiver","command":"authorizationStatus","protocolVersion":3,)"
    R"("receiverId":"tv-bench"})"
    "\n";
constexpr const char* kApproved = "{\"status\":\"approved\"}\n";

struct Host {
    Host() {
        oru::platform::IgnoreBrokenPipes();
        oru::AcceptReceiverIdentity(
            dataDirectory, oru::ReceiverIdentityChange("127.0.0.1", "", receiver.fingerprint,
                                                       kReceiverId, "initial"));
    }

    oru::test::UserFolders folders;
    oru::platform::Registry registry{oru::platform::Registry::DefaultDatabasePath()};
    oru::SettingsStore settings{registry};
    std::filesystem::path dataDirectory = folders.data() / "ORU Stream Host" / "oru-engine";
    oru::test::TestCertificate receiver = oru::test::MakeCertificate();
};

void AuthorizationStatusConnections(benchmark::State& state) {
    Host host;
    oru::ControlServerContext context(host.settings, host.dataDirectory);
    context.bindAddress = "127.0.0.1";
    context.port = 0;
    std::atomic<bool> running{true};
    oru::ControlServer server(std::move(context), running);
    if (!server.Start()) {
        state.SkipWithError("the control server did not start");
        return;
    }
    const oru::test::ReceiverTlsClient client(host.receiver);
    for (auto _ : state) {
        if (client.Exchange(server.port(), kPoll).answer != kApproved) {
            state.SkipWithError("the status poll was not approved");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(AuthorizationStatusConnections)->Unit(benchmark::kMillisecond)->UseRealTime();

void IdentityLoad(benchmark::State& state) {
    Host host;
    oru::OwnFingerprint(host.dataDirectory);
    for (auto _ : state) {
        benchmark::DoNotOptimize(oru::LoadTlsIdentity(host.dataDirectory));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(IdentityLoad)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

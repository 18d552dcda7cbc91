// The diagnostics against the receiver simulator over loopback: the real control client and
// another TLS stack, with a receiver that counts, slows down or cuts what it is sent.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/SettingsStore.h"
#include "app/UiLanguage.h"
#include "base/JsonFields.h"
#include "net/ControlClient.h"
#include "net/DeviceAuthorization.h"
#include "net/NetworkTest.h"
#include "net/ReceiverAudio.h"
#include "net/ReceiverConnect.h"
#include "platform/Registry.h"
#include "platform/Signals.h"
#include "tests/support/TestEnvironment.h"
#include "tools/receiver-sim/SimulatorProcess.h"

namespace oru {
namespace {

namespace fs = std::filesystem;

// The loopback address used both for the simulator and as the receiver address in every diagnostic
// call.
constexpr const char* kLoopback = "127.0.0.1";

// Reads default.json under ORU_SOURCE_DIR, or under the current directory when that is unset. An
// unreadable file gives an empty scenario text.
std::string DefaultScenarioText() {
    const char* source = std::getenv("ORU_SOURCE_DIR");
    return test::ReadFileText(fs::path(source != nullptr ? source : ".") / "tools" /
                              "receiver-sim" / "scenarios" / "default.json")
        .value_or("");
}

// Every scenario answers GET /v1/info and answers GET /v1/capabilities only to the token K7M2.
// Extra routes are added after a comma only when there are any, and the final "}}" closes both the
// routes and the outer object.
std::string ScenarioWith(const std::string& routes) {
    return R"({"receiver": {"product": "ORU Stream Receiver", "protocolVersion": 2}, "routes": {)"
           R"("GET /v1/info": [{"body": {"protocolVersion": 2, "device": "Sim TV"}}],)"
           R"("GET /v1/capabilities": {"requireToken": "K7M2", "responses": [{"body": {)"
           R"("network": {"transport": "ethernet", "downstreamKbps": 940000},)"
           R"("audio": {"route": "hdmi", "routeLabel": "HDMI", "pcmMaxChannels": 8, "ac3": true}}}]})" +
           (routes.empty() ? std::string() : "," + routes) + "}}";
}

// The answer is placed inside the responses list, so it may be one JSON object or several
// separated by commas.
std::string UploadRoute(const std::string& answer) {
    return R"("POST /v1/network-test": {"requireToken": "K7M2", "responses": [)" + answer + "]}";
}

// The rate line's number.
double ReportedRate(const std::string& report) {
    const std::string label = "PC → Receiver: ";
    const std::size_t at = report.find(label);
    return at == std::string::npos ? 0.0 : std::stod(report.substr(at + label.size()));
}

class DiagnosticsSimTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { platform::IgnoreBrokenPipes(); }
    // savedLanguage_ is the first member, so English is set before the other members are built,
    // and the destructor switches back to the previous language.
    ~DiagnosticsSimTest() override { ExchangeUiLanguage(savedLanguage_); }

    // A simulator with the scenario, its identity trusted as after the user's review.
    void StartWith(const std::string& scenarioText) {
        const fs::path folder = folders_.root() / ("sim" + std::to_string(started_));
        const fs::path scenario =
            folders_.root() / ("scenario" + std::to_string(started_) + ".json");
        ++started_;
        fs::create_directories(folder);
        test::WriteFileText(scenario, scenarioText);
        simulator_ = std::make_unique<test::SimulatorProcess>(folder, scenario, true);
        ASSERT_NE(simulator_->port(), 0) << "the receiver simulator did not start";
        context_ = std::make_unique<ControlClientContext>(settings_, dataDirectory_);
        context_->port = simulator_->port();
        const ControlResponse pinned = SendControlRequest(
            *context_, ControlRequest{.address = kLoopback, .method = "GET", .path = "/v1/trust"});
        if (pinned.hasIdentityChange) {
            AcceptReceiverIdentity(dataDirectory_, pinned.identityChange);
        }
    }

    NetworkTestResult RunNetwork() {
        LocalNetworkStatus network;
        network.adapterName = "lo";
        network.address = kLoopback;
        network.prefixLength = 8;
        network.hint = "hint";
        // The local network status is fixed to loopback with prefix 8. The empty now service is
        // passed as is.
        return RunNetworkTest(kLoopback, "K7M2", network,
                              NetworkTestServices{.send = SenderFor(*context_), .now = {}});
    }

    std::uint32_t savedLanguage_ = ExchangeUiLanguage(kUiLanguageEnglish);
    test::UserFolders folders_;
    platform::Registry registry_{platform::Registry::DefaultDatabasePath()};
    SettingsStore settings_{registry_};
    fs::path dataDirectory_ = folders_.data() / "ORU Stream Host" / "oru-engine";
    int started_ = 0;
    std::unique_ptr<test::SimulatorProcess> simulator_;
    std::unique_ptr<ControlClientContext> context_;
};

TEST_F(DiagnosticsSimTest, NetworkTestMeasuresAThrottledReceiverWithinTenPercent) {
    // 2 MiB/s: the whole payload takes two seconds, 16.777216 Mbps.
    StartWith(ScenarioWith(UploadRoute(
        R"({"upload": {"bytesPerSecond": 2097152}, "body": {"receivedBytes": "${requestBodyBytes}"}})")));
    const NetworkTestResult result = RunNetwork();
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_NEAR(ReportedRate(result.message), 16.777216, 1.6777216) << result.message;
    EXPECT_NE(result.message.find("Koneksi Receiver: ethernet\r\n"), std::string::npos);
    EXPECT_NE(result.message.find("Link dilaporkan Android: 940 Mbps\r\n"), std::string::npos);
    simulator_->Stop();
    const std::vector<std::string> lines = simulator_->RecordLines();
    ASSERT_FALSE(lines.empty());
    // Every byte that arrived is an "S", and all of them arrived.
    EXPECT_EQ(JsonFieldText(lines.back(), "body"), std::string(4'194'304, 'S'));
}

TEST_F(DiagnosticsSimTest, NetworkTestFailuresFromTheReceiver) {
    struct Case {
        const char* name;
        std::string routes;
        std::string message;  // "" for any message, as long as the test fails
    };
    const Case cases[] = {
        {"no endpoint", "",
         "Speed testing is not available on this receiver yet. Update ORU Stream on the Android "
         "device."},
        {"one byte missing", UploadRoute(R"({"body": {"receivedBytes": 4194303}})"),
         "The receiver did not receive all test data."},
        {"garbage answer", UploadRoute(R"({"raw": "\u0001garbage\r\n\r\n"})"),
         "Invalid control response"},
        {"garbage body", UploadRoute(R"({"rawBody": "<html>no</html>"})"),
         "The receiver did not receive all test data."},
        {"upload cut", UploadRoute(R"({"upload": {"cutAfterBytes": 1048576}, "body": {}})"), ""},
    };
    // Each case starts a fresh simulator with its own routes. An empty expected message accepts
    // any message, as long as one is given.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartWith(ScenarioWith(c.routes));
        const NetworkTestResult result = RunNetwork();
        EXPECT_FALSE(result.success) << result.message;
        if (c.message.empty()) {
            EXPECT_FALSE(result.message.empty());
        } else {
            EXPECT_EQ(result.message, c.message);
        }
    }
}

TEST_F(DiagnosticsSimTest, AudioCheckAndSpeakerTestAgainstTheDefaultReceiver) {
    StartWith(DefaultScenarioText());
    const ReceiverAudioResult check = CheckReceiverAudio(kLoopback, "K7M2", SenderFor(*context_));
    ASSERT_TRUE(check.success) << check.message;
    EXPECT_EQ(check.message,
              "Receiver audio route: HDMI (hdmi)\r\nMaximum PCM channels: 8\r\n"
              "Supported pass-through formats: Dolby Digital, Dolby Digital Plus\r\n");
    const ReceiverAudioResult speakers =
        TestReceiverSpeakers(kLoopback, "K7M2", SenderFor(*context_));
    ASSERT_TRUE(speakers.success) << speakers.message;
    EXPECT_NE(speakers.message.find("Stereo 2.0 (2 kanal)"), std::string::npos);
    // Q9ZZ is not the scenario's token, so this speaker test must fail.
    const ReceiverAudioResult refused =
        TestReceiverSpeakers(kLoopback, "Q9ZZ", SenderFor(*context_));
    EXPECT_FALSE(refused.success);
    simulator_->Stop();
    const std::vector<std::string> lines = simulator_->RecordLines();
    std::vector<std::string> audioTests;
    for (const std::string& line : lines) {
        if (JsonFieldText(line, "path") == "/v1/audio-test") {
            audioTests.push_back(JsonFieldText(line, "body"));
        }
    }
    // Exactly one /v1/audio-test request was recorded, with two channels; the refused call left no
    // such record.
    EXPECT_EQ(audioTests, std::vector<std::string>{R"({"channels":2})"});
}

}  // namespace
}  // namespace oru

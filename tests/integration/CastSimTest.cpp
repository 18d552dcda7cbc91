// Connecting and casting against the receiver simulator over loopback: the real control
// client, another TLS stack, a receiver whose status follows the casts it accepted, and a
// stand-in for the engine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/SettingsStore.h"
#include "app/Text.h"
#include "base/CommandLine.h"
#include "base/JsonFields.h"
#include "net/CastSession.h"
#include "net/ControlClient.h"
#include "net/DeviceAuthorization.h"
#include "net/ReceiverConnect.h"
#include "net/SavedReceivers.h"
#include "platform/Registry.h"
#include "platform/Signals.h"
#include "platform/System.h"
#include "session/EngineSupervisor.h"
#include "tests/support/TestEnvironment.h"
#include "tools/receiver-sim/SimulatorProcess.h"

namespace oru {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Every request in this file goes to this address; the simulator port is set per run on the
// control client context in Start.
constexpr const char* kLoopback = "127.0.0.1";
constexpr std::uint64_t kEngineToken = 9876543210123456789ULL;

// Finds the scenario folder, from ORU_SOURCE_DIR when it is set or else from this source file's
// own location.
fs::path Scenarios() {
    const char* source = std::getenv("ORU_SOURCE_DIR");
    const fs::path root = source != nullptr
                              ? fs::path(source)
                              : fs::path(__FILE__).parent_path().parent_path().parent_path();
    return root / "tools" / "receiver-sim" / "scenarios";
}

// A request as the simulator recorded it.
struct Recorded {
    // Method and path joined by one space, as Records builds it and as the expected call lists are
    // written.
    std::string call;  // "POST /v1/oru-cast"
    std::string body;
    // The Authorization header value as sent, e.g. "Bearer K7M2", or empty when the request
    // carried none.
    std::string authorization;
};

// The engine as the cast sees it: launched, stopped, with the token of its launch.
struct StandInEngine {
    // Set by the launchEngine service and cleared by stopEngine or by the stop callback given to
    // StopCast.
    bool running = false;
    // Counts every launchEngine call. A repeat cast on the same object adds to it rather than
    // reusing the running flag.
    int launches = 0;
    int stops = 0;
};

// A scenario like the default receiver's with some routes replaced.
std::string ScenarioWith(const std::string& routes, const std::string& status = "") {
    // Always served for GET /v1/info, so each scenario names "Sim TV" with device id "sim-cast-1"
    // and asks for no connection code; tests check both values.
    const std::string info =
        R"("GET /v1/info": [{"body": {"product": "ORU Stream Receiver", "protocolVersion": 2,)"
        R"( "device": "Sim TV", "deviceId": "sim-cast-1", "requiresConnectionCode": false}}])";
    // The optional status object is inserted before the routes only when given; the caller's
    // routes follow the info route after a comma, so they must not start with one.
    return R"({"receiver": {"product": "ORU Stream Receiver", "protocolVersion": 2},)" +
           (status.empty() ? std::string() : R"("status": )" + status + ",") + R"("routes": {)" +
           info + "," + routes + "}}";
}

// The stream settings the receiver reports; ExpectedBody repeats them field for field under
// pcSettings, so a change here must be copied there.
const std::string kSettings =
    R"({"width": 1920, "height": 1080, "fps": 60, "bitrate": 20, "automaticBitrate": false,)"
    R"( "codec": "auto", "framePacing": "balanced", "hdr": false, "touchscreenTrackpad": false,)"
    R"( "audioChannels": 2, "unlockFps": false, "fullRange": false, "stretch": false,)"
    R"( "playAudioOnPc": false, "desktopMouse": true})";

std::string CapabilitiesRoute(const std::string& answer) {
    // Every capabilities route answers only requests that carry the token K7M2; the answer is one
    // response object or several joined by commas.
    return R"("GET /v1/capabilities": {"requireToken": "K7M2", "responses": [)" + answer + "]}";
}

const std::string kGoodCapabilities = CapabilitiesRoute(
    R"({"body": {"streamSettings": )" + kSettings +
    R"(, "display": {"maxRefreshRate": 60.0, "hdr10Display": false}, "sessionRefreshRate": 60.0,)"
    R"( "h264": {"p1080_60": true}, "audio": {"route": "hdmi"}, "network": {}}})");

// Status and stop both require the K7M2 token; tests append further routes after these with a
// leading comma.
const std::string kSessionRoutes =
    R"("GET /v1/status": {"requireToken": "K7M2", "responses": [{"session": true}]},)"
    R"("POST /v1/stop": {"requireToken": "K7M2", "responses": [{"session": true}]})";

class CastSimTest : public ::testing::Test {
  protected:
    // Ignores broken pipes for the whole suite, so a write to a simulator that has closed its
    // socket does not end the test process.
    static void SetUpTestSuite() { platform::IgnoreBrokenPipes(); }

    // Starts a simulator with the scenario and trusts its identity as a user would after the
    // review; the trust step sends no request.
    test::SimulatorProcess& Start(const fs::path& scenario) {
        // Each simulator gets its own numbered folder, so the tests that start one per loop case
        // never share a folder.
        const fs::path folder = folders_.root() / ("sim" + std::to_string(simulators_.size()));
        fs::create_directories(folder);
        simulators_.push_back(std::make_unique<test::SimulatorProcess>(folder, scenario, true));
        test::SimulatorProcess& simulator = *simulators_.back();
        // EXPECT rather than ASSERT, because a helper that returns a reference cannot use ASSERT;
        // a failed start shows up here and in the failures that follow.
        EXPECT_NE(simulator.port(), 0) << "the receiver simulator did not start";
        // The context is rebuilt for each simulator because the port changes, and every later
        // SenderFor(*context_) uses the newest simulator.
        context_ = std::make_unique<ControlClientContext>(settings_, dataDirectory_);
        context_->port = simulator.port();
        // This request exists only to see the receiver's identity; Records filters its path out,
        // so the recorded calls begin with what the code under test sends.
        const ControlResponse pinned = SendControlRequest(
            *context_,
            ControlRequest{
                .address = kLoopback, .token = "K7M2", .method = "GET", .path = "/v1/trust-check"});
        // Only a changed or new identity is accepted; with no change the saved trust is left as it
        // is.
        if (pinned.hasIdentityChange) {
            AcceptReceiverIdentity(dataDirectory_, pinned.identityChange);
        }
        return simulator;
    }

    test::SimulatorProcess& StartWith(const std::string& scenarioText) {
        // The file name uses the same counter as the simulator folder, so a scenario written in a
        // loop does not overwrite the one for the previous run.
        const fs::path scenario =
            folders_.root() / ("scenario" + std::to_string(simulators_.size()) + ".json");
        test::WriteFileText(scenario, scenarioText);
        return Start(scenario);
    }

    std::vector<Recorded> Records(const test::SimulatorProcess& simulator) const {
        std::vector<Recorded> records;
        // Each line is one recorded request as JSON; method, path and body are read by field name,
        // and the header is found by text search.
        for (const std::string& line : simulator.RecordLines()) {
            const std::string path = JsonFieldText(line, "path");
            if (path == "/v1/trust-check") {
                continue;
            }
            // The header is found by its exact JSON spelling, so a different spacing or key case
            // in the record would leave authorization empty.
            const std::size_t auth = line.find(R"(["Authorization",")");
            std::string authorization;
            if (auth != std::string::npos) {
                // 18 is the length of the searched prefix ["Authorization"," (1 bracket, 13
                // letters, 4 quotes), so start points at the first character of the value.
                const std::size_t start = auth + 18;
                // The value runs to the next quote; if none is found, npos minus start is huge and
                // substr takes the rest of the line.
                authorization = line.substr(start, line.find('"', start) - start);
            }
            records.push_back({JsonFieldText(line, "method") + " " + path,
                               JsonFieldText(line, "body"), authorization});
        }
        return records;
    }

    static std::vector<std::string> Calls(const std::vector<Recorded>& records) {
        std::vector<std::string> calls;
        for (const Recorded& record : records) {
            calls.push_back(record.call);
        }
        return calls;
    }

    // With asked left null, any takeover prompt fails the test, which lets a test check that no
    // question was asked; answer is what the prompt returns.
    CastServices Services(StandInEngine& engine, bool* asked = nullptr, bool answer = false) {
        // The engine lambdas hold a reference to engine, so the StandInEngine must outlive every
        // cast that uses these services.
        return CastServices{.send = SenderFor(*context_),
                            .readEpoch = [this] { return ReadEpoch(dataDirectory_); },
                            .clientId = settings_.GetHostClientId(),
                            .hostName = "DESK",
                            .localAddress = [](std::string_view) { return std::string(); },
                            .askTakeover =
                                [asked, answer](const std::string&, const std::string& text) {
                                    EXPECT_NE(asked, nullptr) << "asked without reason: " << text;
                                    if (asked != nullptr) {
                                        *asked = true;
                                    }
                                    return answer;
                                },
                            .launchEngine =
                                [&engine](const StreamSettings&, bool, std::string_view) {
                                    ++engine.launches;
                                    engine.running = true;
                                    return true;
                                },
                            .lastEngineError = [] { return std::string(); },
                            .sessionToken = [] { return kEngineToken; },
                            .stopEngine =
                                [&engine] {
                                    ++engine.stops;
                                    engine.running = false;
                                },
                            .captureSourceGone = {},
                            .launchApplication = {},
                            .effectiveBitrate = {},
                            .sleep = {}};
    }

    // The epoch is read when the request is built, so a request made before a revocation keeps the
    // older epoch.
    CastRequest Request(std::string token = "K7M2") const {
        return CastRequest{.address = kLoopback,
                           .token = std::move(token),
                           .epoch = ReadEpoch(dataDirectory_),
                           .launchMode = "desktop"};
    }

    std::string ExpectedBody(bool takeover) {
        return R"({"hostAddress":"127.0.0.1","port":48300,"scalingMode":"fit",)"
               R"("mouseMode":"desktopAbsolute","clientId":")" +
               settings_.GetHostClientId() +
               R"(","hostName":"DESK","touchControlMode":"directTouch","gamepadAvailable":false,)"
               R"("width":1920,"height":1080,"fps":60,"hdr":false,"pcSettings":{"width":1920,)"
               R"("height":1080,"fps":60,"bitrate":20,"automaticBitrate":false,"codec":"auto",)"
               R"("framePacing":"balanced","hdr":false,"touchscreenTrackpad":false,)"
               R"("audioChannels":2,"unlockFps":false,"fullRange":false,"stretch":false,)"
               R"("playAudioOnPc":false,"desktopMouse":true},"hostPlatform":"windows",)"
               R"("transportToken":"9876543210123456789","requestTakeover":)" +
               (takeover ? "true" : "false") + "}";
    }

    test::UserFolders folders_;
    // Declaration order matters: registry_ comes before settings_, and folders_ before
    // dataDirectory_, because each is built from the one above it.
    platform::Registry registry_{platform::Registry::DefaultDatabasePath()};
    SettingsStore settings_{registry_};
    fs::path dataDirectory_ = folders_.data() / "ORU Stream Host" / "oru-engine";
    std::vector<std::unique_ptr<test::SimulatorProcess>> simulators_;
    // Null until Start runs; Services and SenderFor dereference it, so a simulator must be started
    // first.
    std::unique_ptr<ControlClientContext> context_;
};

TEST_F(CastSimTest, ConnectLearnsTheCodeTheReceiverGives) {
    struct Case {
        const char* scenario;
        std::string typed;
        std::string token;
        bool requiresCode;
        // One expected Authorization value per recorded call in order; the count also fixes how
        // many calls a connect must make.
        std::vector<std::string> bearers;  // of the three calls
    };
    const Case cases[] = {
        {"default.json", "", "K7M2", false, {"", "", "Bearer K7M2"}},
        {"approval-then-ok.json", "", "Q7HX", false, {"", "", "", "", "Bearer Q7HX"}},
        {"busy.json", "B8SY", "B8SY", true, {"", "", "Bearer B8SY"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        test::SimulatorProcess& simulator = Start(Scenarios() / c.scenario);
        const ConnectResult result =
            ConnectReceiver(ConnectRequest{.address = kLoopback, .code = c.typed, .generation = 3},
                            ConnectServices{.send = SenderFor(*context_), .rememberDeviceId = {}});
        ASSERT_TRUE(result.success) << result.message;
        EXPECT_EQ(result.token, c.token);
        EXPECT_EQ(result.requiresCode, c.requiresCode);
        EXPECT_FALSE(result.name.empty());
        // The simulator is stopped before its records are read so that every request is in the
        // record.
        simulator.Stop();
        const std::vector<Recorded> records = Records(simulator);
        ASSERT_EQ(records.size(), c.bearers.size());
        EXPECT_EQ(records.front().call, "GET /v1/info");
        EXPECT_EQ(records.back().call, "GET /v1/capabilities");
        for (std::size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(records[i].authorization, c.bearers[i]) << records[i].call;
        }
        // The second call always carries an empty JSON object as its body, in every case.
        EXPECT_EQ(records[1].body, "{}");
    }
}

TEST_F(CastSimTest, TypedCodeAfterA401IsRememberedForTheReceiver) {
    // The receiver refuses automatic pairing with 401, so only a typed code that matches the
    // capabilities token K7M2 can connect.
    StartWith(ScenarioWith(R"("POST /v1/pair/automatic": [{"status": 401}],)" + kGoodCapabilities));
    ReceiverList list(settings_);
    // The loopback receiver is added and selected before any connect, and the code is later saved
    // against that selection.
    list.Select(list.AddOrUpdate({"", kLoopback, ""}));
    const ConnectResult wrong =
        ConnectReceiver(ConnectRequest{.address = kLoopback, .code = "B8SY"},
                        ConnectServices{.send = SenderFor(*context_), .rememberDeviceId = {}});
    // B8SY does not match K7M2, so the capabilities request is refused, and the result says a code
    // is needed.
    EXPECT_FALSE(wrong.success);
    EXPECT_TRUE(wrong.requiresCode);
    const ConnectResult right =
        ConnectReceiver(ConnectRequest{.address = kLoopback, .code = "K7M2"},
                        ConnectServices{.send = SenderFor(*context_), .rememberDeviceId = {}});
    ASSERT_TRUE(right.success) << right.message;
    list.SavePairedCode(right.token);
    EXPECT_EQ(list.PairedCode(), "K7M2");
    // Connecting also stores the device id from /v1/info under the identity name for this address.
    EXPECT_EQ(settings_.ReadString(ReceiverIdentityName(kLoopback), ""), "sim-cast-1");
}

TEST_F(CastSimTest, CastThenCastAgainThenStop) {
    // The simulator's status follows the casts it accepted, so after the first cast it shows this
    // Host streaming.
    test::SimulatorProcess& simulator = StartWith(ScenarioWith(
        kGoodCapabilities + "," + kSessionRoutes +
        R"(,"POST /v1/oru-cast": {"requireToken": "K7M2", "responses": [{"session": true}]})"));
    StandInEngine engine;
    const CastResult first = CastToReceiver(Request(), Services(engine));
    ASSERT_TRUE(first.success) << first.message;
    EXPECT_EQ(first.name, "Sim TV");
    // The receiver now streams for this Host: casting again asks nothing.
    const CastResult second = CastToReceiver(Request(), Services(engine));
    ASSERT_TRUE(second.success) << second.message;
    // Each cast calls launchEngine again even though the engine is already running: two casts, two
    // launches.
    EXPECT_EQ(engine.launches, 2);
    EXPECT_TRUE(engine.running);

    const StopResult stopped =
        StopCast(kLoopback, "K7M2", settings_.GetHostClientId(), SenderFor(*context_),
                 [&engine] { engine.running = false; });
    EXPECT_TRUE(stopped.success) << stopped.message;
    EXPECT_EQ(stopped.message, "Streaming dihentikan.");
    EXPECT_FALSE(engine.running);

    simulator.Stop();
    const std::vector<Recorded> records = Records(simulator);
    // Each cast makes the same four calls: identity, capabilities, status, then the cast itself.
    const std::vector<std::string> cast{"GET /v1/info", "GET /v1/capabilities", "GET /v1/status",
                                        "POST /v1/oru-cast"};
    std::vector<std::string> expected = cast;
    expected.insert(expected.end(), cast.begin(), cast.end());
    expected.push_back("POST /v1/stop");
    ASSERT_EQ(Calls(records), expected);
    // Index 3 is the first cast and index 7 the second; both must ask for no takeover.
    EXPECT_EQ(records[3].body, ExpectedBody(false));
    EXPECT_EQ(records[3].authorization, "Bearer K7M2");
    EXPECT_EQ(records[7].body, ExpectedBody(false));
    // Index 8 is the stop request, whose body holds only the Host's client id.
    EXPECT_EQ(records[8].body, R"({"clientId":")" + settings_.GetHostClientId() + R"("})");
}

TEST_F(CastSimTest, ReceiverUsedByAnotherPc) {
    const std::string scenario = ScenarioWith(
        kGoodCapabilities + "," + kSessionRoutes +
            R"(,"POST /v1/oru-cast": {"requireToken": "K7M2", "responses": [{"session": true}]})",
        R"({"state": "streaming", "activeClientId": "{other}", "activeHost": "LAPTOP"})");
    for (const bool yes : {false, true}) {
        SCOPED_TRACE(yes ? "Yes" : "No");
        test::SimulatorProcess& simulator = StartWith(scenario);
        StandInEngine engine;
        bool asked = false;
        // asked is passed, so the prompt is allowed, and it returns yes for this pass.
        const CastResult result = CastToReceiver(Request(), Services(engine, &asked, yes));
        EXPECT_TRUE(asked);
        EXPECT_EQ(result.success, yes) << result.message;
        // Declining ends the cast before the engine starts; accepting launches it once.
        EXPECT_EQ(engine.launches, yes ? 1 : 0);
        simulator.Stop();
        const std::vector<Recorded> records = Records(simulator);
        std::vector<std::string> expected{"GET /v1/info", "GET /v1/capabilities", "GET /v1/status"};
        if (yes) {
            expected.push_back("POST /v1/oru-cast");
        }
        // A declined takeover stops after the status request: no cast and no stop are sent.
        ASSERT_EQ(Calls(records), expected) << "No sends nothing more";
        if (yes) {
            // Only an accepted takeover sets requestTakeover to true in the body.
            EXPECT_EQ(records.back().body, ExpectedBody(true));
        }
    }
}

TEST_F(CastSimTest, BusyReceiverGetsThreeAttempts) {
    test::SimulatorProcess& simulator =
        StartWith(ScenarioWith(kGoodCapabilities + "," + kSessionRoutes +
                               R"(,"POST /v1/oru-cast": {"requireToken": "K7M2", "responses": [)"
                               R"({"status": 503, "body": {"error": "busy"}}]})"));
    StandInEngine engine;
    const CastResult result = CastToReceiver(Request(), Services(engine));
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "Receiver rejected request (HTTP 503): busy");
    // The engine is launched once before the attempts and stopped once after the third refusal,
    // not for each attempt.
    EXPECT_EQ(engine.launches, 1);
    EXPECT_EQ(engine.stops, 1);
    EXPECT_FALSE(engine.running);
    simulator.Stop();
    const std::vector<Recorded> records = Records(simulator);
    EXPECT_EQ(Calls(records), (std::vector<std::string>{"GET /v1/info", "GET /v1/capabilities",
                                                        "GET /v1/status", "POST /v1/oru-cast",
                                                        "POST /v1/oru-cast", "POST /v1/oru-cast"}));
}

TEST_F(CastSimTest, BadCapabilitiesGiveAClearMessageAndNoEngine) {
    struct Case {
        const char* name;
        std::string answer;
        std::string message;
    };
    const Case cases[] = {
        {"truncated JSON",
         R"({"rawBody": "{\"streamSettings\":{\"width\":1920,\"height\":1080,\"fps\":60"})",
         Text("stream_invalid")},
        {"streamSettings not an object",
         R"({"body": {"streamSettings": "1080p60", "h264": {"p1080_60": true}}})",
         Text("stream_invalid")},
        {"4 MiB answer", R"({"oversize": 4194304, "oversizeIsTotal": true})",
         Text("stream_invalid")},
        {"over 4 MiB", R"({"oversize": 4194305, "oversizeIsTotal": true})",
         "Control response exceeds limit"},
        {"404", R"({"status": 404, "body": {"error": "not_found"}})",
         "Receiver rejected request (HTTP 404): not_found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::SimulatorProcess& simulator = StartWith(ScenarioWith(
            CapabilitiesRoute(c.answer) + "," + kSessionRoutes +
            R"(,"POST /v1/oru-cast": {"requireToken": "K7M2", "responses": [{"session": true}]})"));
        StandInEngine engine;
        const CastResult result = CastToReceiver(Request(), Services(engine));
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.message, c.message);
        // No case launches the engine, because capabilities are checked before any launch.
        EXPECT_EQ(engine.launches, 0);
        simulator.Stop();
        // The cast is never sent when capabilities fail.
        for (const Recorded& record : Records(simulator)) {
            EXPECT_NE(record.call, "POST /v1/oru-cast");
        }
    }
}

TEST_F(CastSimTest, StatusThatNeverEndsDoesNotStopTheCast) {
    test::SimulatorProcess& simulator = StartWith(ScenarioWith(
        kGoodCapabilities +
        R"(,"GET /v1/status": [{"stallMs": 8000}])"
        R"(,"POST /v1/oru-cast": {"requireToken": "K7M2", "responses": [{"session": true}]})"));
    StandInEngine engine;
    const CastResult result = CastToReceiver(Request(), Services(engine));
    // The cast still succeeds, so the slow status must not hold up or fail the cast.
    EXPECT_TRUE(result.success) << result.message;
    simulator.Stop();
    const std::vector<Recorded> records = Records(simulator);
    // The stalled status is still recorded as the third call, and the cast follows it as the
    // fourth.
    ASSERT_EQ(records.size(), 4U);
    EXPECT_EQ(records[3].body, ExpectedBody(false));
}

// What the engine is asked for, from the settings the receiver keeps.
EngineStreamSettings EngineSettingsOf(const StreamSettings& settings) {
    // Copies only the fields the engine settings take; bitrate is stored as bitrateMbps, and frame
    // pacing, trackpad, fps unlock, stretch and desktop mouse are left out.
    EngineStreamSettings engine;
    engine.width = settings.width;
    engine.height = settings.height;
    engine.fps = settings.fps;
    engine.bitrateMbps = settings.bitrate;
    engine.automaticBitrate = settings.automaticBitrate;
    engine.codec = settings.codec;
    engine.hdr = settings.hdr;
    engine.fullRange = settings.fullRange;
    engine.playAudioOnPc = settings.playAudioOnPc;
    engine.audioChannels = settings.audioChannels;
    return engine;
}

// The cast with the real supervisor and the stand-in engine in an app directory of its own.
class CastEngineTest : public CastSimTest {
  protected:
    CastEngineTest() {
        fs::create_directories(appDir());
        // The fake engine binary named by ORU_FAKE_ENGINE is copied under the name the supervisor
        // starts from its runtime directory.
        fs::copy_file(ORU_FAKE_ENGINE, appDir() / "oru-engine-host");
        test::WriteFileText(folders_.root() / "encoder-settings.ini", "[video]\nencoder=auto\n");
        // The ScopedEnv members are already set when this runs, because members are built before
        // the constructor body, so the engine the supervisor starts sees them.
        supervisor_ = std::make_unique<EngineSupervisor>(EngineSupervisorContext{
            .dataDirectory = dataDirectory_,
            .runtimeDirectory = appDir(),
            .encoderSettingsFile = folders_.root() / "encoder-settings.ini",
            .text = [](std::string_view key) { return std::string(Text(key)); },
            .connectionCode = [] { return std::string("K7M2"); },
        });
    }

    // Ends the supervisor and its engine before the environment variables and the folders it uses
    // are taken away.
    ~CastEngineTest() override { supervisor_.reset(); }

    fs::path appDir() const { return folders_.root() / "app"; }
    fs::path engineRecord() const { return folders_.root() / "engine-runs.txt"; }

    CastServices EngineServices() {
        // Both lambdas that capture unused are replaced below, so nothing refers to it once this
        // returns.
        StandInEngine unused;
        CastServices services = Services(unused);
        EngineSupervisor& supervisor = *supervisor_;
        services.launchEngine = [&supervisor](const StreamSettings& settings, bool replace,
                                              std::string_view mode) {
            // replace and mode go straight to the supervisor; the settings are converted by
            // EngineSettingsOf.
            return supervisor.LaunchEngine(EngineSettingsOf(settings), replace, mode);
        };
        services.lastEngineError = [&supervisor] { return supervisor.LastEngineError(); };
        // The body then carries the token of the engine the supervisor actually started, not
        // kEngineToken, so ExpectedBody does not apply here.
        services.sessionToken = [&supervisor] { return supervisor.SessionToken(); };
        services.stopEngine = [&supervisor] { supervisor.StopEngine(); };
        return services;
    }

    // Reads the last engine run from the record file and returns the value after --session-token,
    // or "(absent)" when there is no run or no such flag.
    std::string EngineSessionToken() const {
        std::ifstream in(engineRecord());
        std::string line;
        std::string last;
        // Only the last line is kept, so after several launches this is the newest run.
        while (std::getline(in, line)) {
            last = line;
        }
        const std::vector<std::string> run = SplitCommandLine(last);
        // i + 1 < size stops the search before the last item, so a flag with no value after it is
        // never read past the end.
        for (std::size_t i = 0; i + 1 < run.size(); ++i) {
            if (run[i] == "--session-token") {
                return run[i + 1];
            }
        }
        return "(absent)";
    }

    test::ScopedEnv record_{"ORU_FAKE_ENGINE_RECORD", engineRecord().string()};
    // Clears these variables for the test, so the fake engine runs without a scenario and without
    // misbehaving.
    test::ScopedEnv scenario_{"ORU_FAKE_ENGINE_SCENARIO", std::nullopt};
    test::ScopedEnv misbehave_{"ORU_FAKE_ENGINE_MISBEHAVE", std::nullopt};
    // Longer than the supervisor's look at the status, so that "ready" is seen.
    test::ScopedEnv step_{"ORU_FAKE_ENGINE_STEP_MS", "300"};
    std::unique_ptr<EngineSupervisor> supervisor_;
};

TEST_F(CastEngineTest, ReceiverGetsTheTokenOfTheEngineItsCastStarted) {
    test::SimulatorProcess& simulator = StartWith(ScenarioWith(
        kGoodCapabilities + "," + kSessionRoutes +
        R"(,"POST /v1/oru-cast": {"requireToken": "K7M2", "responses": [{"session": true}]})"));
    const CastResult result = CastToReceiver(Request(), EngineServices());
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_TRUE(supervisor_->IsEngineRunning());
    simulator.Stop();
    const std::vector<Recorded> records = Records(simulator);
    ASSERT_EQ(records.size(), 4U);
    // The token in the cast body must match both the engine's command line and the supervisor's
    // own value.
    EXPECT_EQ(JsonFieldText(records[3].body, "transportToken"), EngineSessionToken());
    EXPECT_EQ(JsonFieldText(records[3].body, "transportToken"),
              std::to_string(supervisor_->SessionToken()));
}

TEST_F(CastEngineTest, FailuresAfterTheLaunchEndTheEngine) {
    struct Case {
        const char* name;
        const char* castAnswer;
        bool revokeDuringTheCall;
        std::string message;
    };
    const Case cases[] = {
        {"503 three times", R"({"status": 503, "body": {"error": "busy"}})", false,
         "Receiver rejected request (HTTP 503): busy"},
        {"access revoked during the call", R"({"delayMs": 1500, "session": true})", true,
         Text("device_trust_revoked")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartWith(ScenarioWith(kGoodCapabilities + "," + kSessionRoutes +
                               R"(,"POST /v1/oru-cast": {"requireToken": "K7M2", "responses": [)" +
                               c.castAnswer + "]}"));
        const CastRequest request = Request();
        // Default built, so it is joinable only when the case starts a revoker.
        std::thread revoker;
        if (c.revokeDuringTheCall) {
            // Waits up to 10 s for the engine to run, then 300 ms more, so the revocation lands
            // while the delayed cast call is still open.
            revoker = std::thread([this] {
                // A failed ASSERT here only returns from the thread's lambda; the revocation is
                // then skipped and the case fails on its message.
                ASSERT_TRUE(
                    test::Eventually([this] { return supervisor_->IsEngineRunning(); }, 10s));
                std::this_thread::sleep_for(300ms);
                RevokeAllDeviceAccess(dataDirectory_);
            });
        }
        const CastResult result = CastToReceiver(request, EngineServices());
        // Joined before the checks so the revocation has happened and the thread is not left
        // running.
        if (revoker.joinable()) {
            revoker.join();
        }
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.message, c.message);
        EXPECT_FALSE(supervisor_->IsEngineRunning()) << "no engine is left running";
        // Makes sure the engine was started, so the failure happened after the launch and was not
        // a refusal before it.
        EXPECT_NE(EngineSessionToken(), "(absent)") << "the engine had been started";
    }
}

}  // namespace
}  // namespace oru

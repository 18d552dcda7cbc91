/*
 * Runs CastToReceiver and StopCast against a MemoryReceiver that holds scripted answers per path,
 * with every Host-side collaborator supplied as a lambda in Services. Each lambda appends an event
 * to log_: a request as "METHOD /path", a launch, a pause, "ask", "app …" or "stop". A whole cast
 * is then checked as one ordered list of strings. Behaviour switches individual Host-side failures
 * on, and answerYes_ decides the takeover question. Table-driven tests reset log_, the recorded
 * requests, the per-path answers and Behaviour before each case, because the fixture is shared
 * across the loop.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "app/Text.h"
#include "base/JsonFields.h"
#include "net/CastSession.h"
#include "tests/net/support/MemoryReceiver.h"

namespace oru {
namespace {

using test::Answer;
using test::MemoryReceiver;
using namespace std::chrono_literals;

// A status whose activeClientId equals this value counts as this PC's own stream, so no takeover
// question is asked.
constexpr const char* kSelf = "{self-id}";
// The value exceeds INT64_MAX, so it needs the unsigned type. It must appear in the body as the
// exact decimal text "12345678901234567890".
constexpr std::uint64_t kToken = 12345678901234567890ULL;

// Sent back verbatim under "pcSettings" in the cast body, as SuccessfulCastInOrder checks.
constexpr const char* kSettings =
    R"({"width":1920,"height":1080,"fps":60,"bitrate":20,"automaticBitrate":false,)"
    R"("codec":"auto","framePacing":"balanced","hdr":false,"touchscreenTrackpad":false,)"
    R"("audioChannels":2,"unlockFps":false,"fullRange":false,"stretch":false,)"
    R"("playAudioOnPc":false,"desktopMouse":true})";

std::string Capabilities(const std::string& settings = kSettings) {
    return R"({"streamSettings":)" + settings +
           R"(,"display":{"maxRefreshRate":60.0,"hdr10Display":false},"sessionRefreshRate":60.0,)"
           R"("h264":{"p720_60":true,"p1080_60":true}})";
}

// Replaces the first occurrence only. `from` must be present, since replace at npos throws
// std::out_of_range.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
}

// The receiver, the user and the engine of one cast, writing what happens to one log.
class CastSessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Default answers. Cases override single paths with On, and
        // FailuresBeforeTheEngineStartNothing calls SetUp again to undo the previous case.
        receiver_.On("/v1/info", {Answer(200, R"({"protocolVersion":2,"device":"Den TV"})")});
        receiver_.On("/v1/capabilities", {Answer(200, Capabilities())});
        receiver_.On("/v1/status", {Answer(200, R"({"state":"idle"})")});
        receiver_.On("/v1/oru-cast", {Answer(200, R"({"status":"starting"})")});
        receiver_.On("/v1/stop", {Answer(200, R"({"status":"stopped"})")});
    }

    CastServices Services() {
        ControlSender send = receiver_.Sender();
        return CastServices{
            .send =
                [this, send](const ControlRequest& request) {
                    log_.push_back(request.method + " " + request.path);
                    return send(request);
                },
            .readEpoch =
                [this] {
                    // Returns "initial" until the read count exceeds epochChangesAfter: with 0,
                    // the first read is already "revoked"; with 1, the second is.
                    ++epochReads_;
                    return epochReads_ > behaviour_.epochChangesAfter ? std::string("revoked")
                                                                      : std::string("initial");
                },
            .clientId = kSelf,
            .hostName = "DESK",
            .localAddress = [](std::string_view) { return std::string("10.0.0.2"); },
            .askTakeover =
                [this](const std::string& title, const std::string& text) {
                    log_.push_back("ask");
                    question_ = title + "|" + text;
                    return answerYes_;
                },
            .launchEngine =
                [this](const StreamSettings& settings, bool replace, std::string_view mode) {
                    // E.g. "launch desktop", or "launch desktop replace" when replace is set.
                    log_.push_back("launch " + std::string(mode) + (replace ? " replace" : ""));
                    launched_ = settings;
                    return behaviour_.launchWorks;
                },
            .lastEngineError = [] { return std::string("ORU Engine berhenti saat startup"); },
            .sessionToken = [] { return kToken; },
            .stopEngine = [this] { log_.push_back("stop"); },
            .captureSourceGone = [this] { return behaviour_.captureGone; },
            .launchApplication =
                [this](std::string_view mode) {
                    log_.push_back("app " + std::string(mode));
                    if (behaviour_.appFails) {
                        // The exception text becomes the cast's message, and the engine is stopped
                        // afterwards.
                        throw std::runtime_error("Steam is not running");
                    }
                },
            .effectiveBitrate = [](const StreamSettings&) { return 40; },
            .sleep =
                [this](std::chrono::milliseconds pause) {
                    log_.push_back("pause " + std::to_string(pause.count()));
                }};
    }

    CastResult Cast(CastRequest request = Request()) { return CastToReceiver(request, Services()); }

    // Width and height 0 leave the size to the receiver's settings, so the launch gets 1920 wide.
    static CastRequest Request() {
        return CastRequest{.address = "10.0.0.7",
                           .token = "K7M2",
                           .epoch = "initial",
                           .launchMode = "desktop",
                           .width = 0,
                           .height = 0,
                           .replaceStreaming = false,
                           .gamepadAvailable = true};
    }

    // The body of the first /v1/oru-cast request, or empty when none was sent; JsonFieldText then
    // gives "".
    std::string CastBodySent() const {
        for (const ControlRequest& request : receiver_.requests) {
            if (request.path == "/v1/oru-cast") {
                return request.body;
            }
        }
        return {};
    }

    MemoryReceiver receiver_;
    std::vector<std::string> log_;
    std::string question_;
    StreamSettings launched_;
    int epochReads_ = 0;
    bool answerYes_ = false;

  public:
    // How the Host's side behaves; a case changes what it needs.
    struct Behaviour {
        // 1000 reads are never reached within one cast, so the epoch stays "initial".
        int epochChangesAfter = 1000;  // reads of the epoch before it changes
        bool launchWorks = true;
        bool captureGone = false;
        bool appFails = false;
    };

  protected:
    Behaviour behaviour_;
};

using Log = std::vector<std::string>;
// Every cast starts with these three reads, in this order, before any launch.
const Log kReads{"GET /v1/info", "GET /v1/capabilities", "GET /v1/status"};

Log Then(Log log, const Log& more) {
    log.insert(log.end(), more.begin(), more.end());
    return log;
}

TEST_F(CastSessionTest, SuccessfulCastInOrder) {
    const CastResult result = Cast();
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.message, Text("host_message_105"));
    EXPECT_EQ(result.name, "Den TV");
    EXPECT_EQ(log_, Then(kReads, {"launch desktop", "POST /v1/oru-cast", "app desktop"}));
    for (const ControlRequest& request : receiver_.requests) {
        SCOPED_TRACE(request.path);
        // /v1/info goes without the token, every other request carries it; the cast request allows
        // 25 s, the others 5 s.
        EXPECT_EQ(request.token, request.path == "/v1/info" ? "" : "K7M2");
        EXPECT_EQ(request.timeout, request.path == "/v1/oru-cast" ? 25000ms : 5000ms);
    }
    EXPECT_EQ(CastBodySent(),
              R"({"hostAddress":"10.0.0.2","port":48300,"scalingMode":"fit",)"
              R"("mouseMode":"desktopAbsolute","clientId":"{self-id}","hostName":"DESK",)"
              R"("touchControlMode":"directTouch","gamepadAvailable":true,"width":1920,)"
              R"("height":1080,"fps":60,"hdr":false,"pcSettings":)" +
                  std::string(kSettings) +
                  R"(,"hostPlatform":"windows","transportToken":"12345678901234567890",)"
                  R"("requestTakeover":false})");
    EXPECT_EQ(launched_.width, 1920);
}

TEST_F(CastSessionTest, TakeoverQuestion) {
    struct Case {
        const char* name;
        ControlResponse status;
        bool yes;
        Log log;
        bool success;
        const char* takeover;  // "" when nothing is cast
    };
    const Log cast{"launch desktop", "POST /v1/oru-cast", "app desktop"};
    // Own client id, or own host name with an empty client id, means no question. Another PC leads
    // to a question, and the answer No stops the cast. A refused status (500) is treated as no
    // conflict.
    const Case cases[] = {
        {"own client id", Answer(200, R"({"state":"streaming","activeClientId":"{self-id}"})"),
         false, Then(kReads, cast), true, "false"},
        {"own name without a client id",
         Answer(200, R"({"state":"starting","activeClientId":"","activeHost":"DESK"})"), false,
         Then(kReads, cast), true, "false"},
        {"another PC, No",
         Answer(200, R"({"state":"streaming","activeClientId":"{x}","activeHost":"LAPTOP"})"),
         false, Then(kReads, {"ask"}), false, ""},
        {"another PC, Yes",
         Answer(200, R"({"state":"streaming","activeClientId":"{x}","activeHost":"LAPTOP"})"), true,
         Then(kReads, Then({"ask"}, cast)), true, "true"},
        {"status refused: no question", Answer(500, R"({"state":"streaming"})"), false,
         Then(kReads, cast), true, "false"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        receiver_.requests.clear();
        receiver_.On("/v1/status", {c.status});
        answerYes_ = c.yes;
        const CastResult result = Cast();
        EXPECT_EQ(result.success, c.success);
        EXPECT_EQ(log_, c.log);
        EXPECT_EQ(JsonFieldText(CastBodySent(), "requestTakeover"), c.takeover);
        if (!c.success) {
            EXPECT_EQ(result.message, Text("host_message_96"));
        }
    }
    // question_ keeps the last question asked, the one from the "another PC, Yes" case.
    EXPECT_EQ(question_, std::string(Text("host_message_95")) + "|" + Text("host_message_13") +
                             " LAPTOP.\r\n\r\nKirim permintaan mengambil alih? Pengguna di "
                             "receiver harus menyetujuinya.");
}

TEST_F(CastSessionTest, CastAttemptsAndPauses) {
    const ControlResponse busy = Answer(503, R"({"error":"busy"})", "Receiver rejected (503)");
    const ControlResponse cut = Answer(0, "", "Invalid control response");
    const ControlResponse ok = Answer(200, "{}");
    const ControlResponse missing = Answer(404, "{}", "Receiver rejected (404)");
    struct Case {
        const char* name;
        std::vector<ControlResponse> answers;
        Log after;
        std::string message;
    };
    const std::string cast = "POST /v1/oru-cast";
    // A 503 gets three attempts with 250 ms and 500 ms pauses between them, then the engine stops.
    // A failed transport (status 0) is tried again, and a 404 ends at once.
    const Case cases[] = {
        {"503 three times",
         {busy},
         {cast, "pause 250", cast, "pause 500", cast, "stop"},
         "Receiver rejected (503)"},
        {"no answer, then accepted",
         {cut, ok},
         {cast, "pause 250", cast, "app desktop"},
         Text("host_message_105")},
        {"404 is not tried again", {missing, ok}, {cast, "stop"}, "Receiver rejected (404)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        receiver_.On("/v1/oru-cast", c.answers);
        const CastResult result = Cast();
        EXPECT_EQ(result.message, c.message);
        EXPECT_EQ(log_, Then(kReads, Then({"launch desktop"}, c.after)));
    }
}

TEST_F(CastSessionTest, FailuresBeforeTheEngineStartNothing) {
    struct Case {
        const char* name;
        const char* path;
        ControlResponse answer;
        CastRequest request;
        std::string message;
        std::size_t calls;
    };
    CastRequest larger = Request();
    larger.width = 2560;
    larger.height = 1440;
    // calls counts requests: 1 when info fails, 2 when capabilities are refused, 3 when the
    // settings are rejected, which shows status is read before they are checked.
    const Case cases[] = {
        {"info refused", "/v1/info", Answer(0, "", "Receiver connection failed"), Request(),
         "Receiver connection failed", 1},
        {"protocol 3", "/v1/info", Answer(200, R"({"protocolVersion":3})"), Request(),
         Text("host_message_94"), 1},
        {"capabilities refused", "/v1/capabilities", Answer(401, "{}", Text("host_message_12")),
         Request(), Text("host_message_12"), 2},
        {"settings lacking unlockFps", "/v1/capabilities",
         Answer(200, Capabilities(Replaced(kSettings, R"("unlockFps":false,)", ""))), Request(),
         Text("stream_invalid"), 3},
        {"streamSettings not an object", "/v1/capabilities",
         Answer(200, R"({"streamSettings":"1080p","h264":{"p1080_60":true}})"), Request(),
         Text("stream_invalid"), 3},
        {"truncated answer", "/v1/capabilities", Answer(200, Capabilities().substr(0, 120)),
         Request(), Text("stream_invalid"), 3},
        {"settings that are not JSON", "/v1/capabilities",
         Answer(200, Capabilities(
                         Replaced(kSettings, R"("stretch":false)", R"("stretch":false,"x":nope)"))),
         Request(), Text("stream_invalid"), 3},
        {"session larger than the settings", "/v1/capabilities", Answer(200, Capabilities()),
         larger, Text("stream_invalid"), 3},
        {"unsupported", "/v1/capabilities",
         Answer(200, Capabilities(Replaced(kSettings, R"("fps":60)", R"("fps":30)"))), Request(),
         Text("stream_unsupported"), 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        log_.clear();
        receiver_.requests.clear();
        receiver_.On(c.path, {c.answer});
        const CastResult result = Cast(c.request);
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.message, c.message);
        EXPECT_EQ(receiver_.requests.size(), c.calls);
        for (const std::string& event : log_) {
            EXPECT_EQ(event.find("launch"), std::string::npos);
            EXPECT_NE(event, "stop") << "no engine was started";
        }
    }
}

TEST_F(CastSessionTest, FailuresAfterTheLaunchStopTheEngine) {
    struct Case {
        const char* name;
        void (*arrange)(Behaviour&);
        Log after;  // after the reads
        std::string message;
    };
    // An epoch revoked at the first read stops the cast before launch. Revoked at the second read,
    // it stops after the POST. A failed launch or a capture source that is gone stops before any
    // POST. A failing application stops after it.
    const Case cases[] = {
        {"epoch changed before the launch",
         [](Behaviour& b) { b.epochChangesAfter = 0; },
         {},
         Text("device_trust_revoked")},
        {"epoch changed during the cast",
         [](Behaviour& b) { b.epochChangesAfter = 1; },
         {"launch desktop", "POST /v1/oru-cast", "stop"},
         Text("device_trust_revoked")},
        {"engine does not start",
         [](Behaviour& b) { b.launchWorks = false; },
         {"launch desktop", "stop"},
         "ORU Engine berhenti saat startup"},
        {"helper window gone",
         [](Behaviour& b) { b.captureGone = true; },
         {"launch desktop", "stop"},
         "ORU Padlink closed."},
        {"application does not start",
         [](Behaviour& b) { b.appFails = true; },
         {"launch desktop", "POST /v1/oru-cast", "app desktop", "stop"},
         "Steam is not running"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        epochReads_ = 0;
        behaviour_ = Behaviour();
        c.arrange(behaviour_);
        const CastResult result = Cast();
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.message, c.message);
        EXPECT_EQ(log_, Then(kReads, c.after));
    }
}

TEST_F(CastSessionTest, SessionSizeLimitedPacingAndQualityChange) {
    // "limited" pacing with fps 60 launches and sends 59 FPS, while pcSettings keeps fps 60 with
    // the session size of 1280×720.
    receiver_.On("/v1/capabilities",
                 {Answer(200, Capabilities(Replaced(kSettings, "balanced", "limited")))});
    CastRequest request = Request();
    request.width = 1280;
    request.height = 720;
    // replaceStreaming reaches launchEngine as replace, logged as "launch desktop replace".
    request.replaceStreaming = true;
    const CastResult result = Cast(request);
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_EQ(result.message,
              std::string(Text("host_message_104")) + " 1280×720 59 FPS · target 40 Mbps.");
    EXPECT_EQ(log_, Then(kReads, {"launch desktop replace", "POST /v1/oru-cast", "app desktop"}));
    EXPECT_EQ(launched_.width, 1280);
    EXPECT_EQ(launched_.fps, 59);
    const std::string body = CastBodySent();
    EXPECT_NE(
        body.find(
            R"("width":1280,"height":720,"fps":59,"hdr":false,"pcSettings":{"width":1280,"height":720,"fps":60,)"),
        std::string::npos)
        << body;
}

TEST(StopCastTest, TellsTheReceiverThenStopsTheEngine) {
    struct Case {
        ControlResponse answer;
        bool success;
        std::string message;
    };
    const Case cases[] = {
        {Answer(200, "{}"), true, "Streaming dihentikan."},
        {Answer(0, "", "Receiver connection timed out"), false, "Receiver connection timed out"},
    };
    // Whether or not the receiver answers, StopCast sends one POST with the token and a 5 s
    // timeout, then stops the engine exactly once.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        MemoryReceiver receiver;
        receiver.On("/v1/stop", {c.answer});
        int stops = 0;
        const StopResult result =
            StopCast("10.0.0.7", "K7M2", "{self-id}", receiver.Sender(), [&] { ++stops; });
        EXPECT_EQ(result.success, c.success);
        EXPECT_EQ(result.message, c.message);
        EXPECT_EQ(stops, 1);
        ASSERT_EQ(receiver.requests.size(), 1U);
        EXPECT_EQ(receiver.requests[0].method, "POST");
        EXPECT_EQ(receiver.requests[0].body, R"({"clientId":"{self-id}"})");
        EXPECT_EQ(receiver.requests[0].token, "K7M2");
        EXPECT_EQ(receiver.requests[0].timeout, 5000ms);
    }
    EXPECT_EQ(StopCastBody("a\"b\\c\n"), R"({"clientId":"a\"b\\c\n"})");
}

}  // namespace
}  // namespace oru

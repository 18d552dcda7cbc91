// The control server on loopback, driven by a receiver of our own (OpenSSL, a certificate made
// per test) with the rest of the Host replaced by fakes that answer as a case says and record
// what the server asked of them.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/MainThreadCall.h"
#include "app/SettingsStore.h"
#include "app/Text.h"
#include "app/UiLanguage.h"
#include "base/LaunchMode.h"
#include "net/ControlRequest.h"
#include "net/ControlServer.h"
#include "net/DeviceAuthorization.h"
#include "net/HostDescription.h"
#include "net/SavedReceivers.h"
#include "net/TlsIdentity.h"
#include "platform/Registry.h"
#include "platform/Signals.h"
#include "platform/Socket.h"
#include "platform/System.h"
#include "tests/net/support/ReceiverTlsClient.h"
#include "tests/net/support/TlsTestPeers.h"
#include "tests/support/TestEnvironment.h"

namespace oru {
namespace {

using namespace std::chrono_literals;
using test::RequestEnd;

// Exercises the control server end to end over loopback TLS and datagrams, along with the host
// description, launch-mode and start/stop functions it builds on. Each test gets a
// ControlServerContext from Context(), whose callbacks copy one HostAnswers case and append what
// they were asked to a HostRecord. RunningServer starts that context on a free port for one scope,
// and Ask() wraps a single connect, send and read through the certificate-holding client. Most
// tests walk a table of cases under SCOPED_TRACE and reset stored settings, denials or status
// files between rows, so a row never sees an earlier row's state.
constexpr std::string_view kLoopback = "127.0.0.1";
// The device id that the fixture approves for the receiver_ certificate, so requests naming it
// from client_ pass the identity check.
constexpr std::string_view kReceiverId = "tv-living-room";
// Expected answers are compared byte for byte, trailing line feed included; an unavailable answer
// carries an empty message member when the server has nothing to pass on.
constexpr std::string_view kApproved = "{\"status\":\"approved\"}\n";
constexpr std::string_view kUnavailable = "{\"status\":\"unavailable\",\"message\":\"\"}\n";
constexpr std::string_view kVerificationRequired =
    "{\"status\":\"receiver_verification_required\"}\n";
constexpr std::string_view kPairRequired = "{\"status\":\"pair_required\"}\n";
constexpr std::string_view kNoCapabilities = "{}\n";

// A request of the current receiver: product, command, protocol 3, the receiver's id and a
// code typed in lower case with a hyphen; `extra` adds members.
std::string Request(std::string_view command, std::string_view extra = "") {
    return R"({"product":"ORU Stream Receiver","command":")" + std::string(command) +
           R"(","protocolVersion":3,"receiverId":")" + std::string(kReceiverId) +
           R"(","accessCode":"k7-m2")" + std::string(extra) + "}\n";
}

// success is set only for 200 through 299, so a 401 or 500 comes back as a failed answer that
// still carries its status; the cases rely on this to tell a refusal from other failures.
ControlResponse ReceiverAnswer(int status, std::string body) {
    ControlResponse response;
    response.success = status >= 200 && status <= 299;
    response.status = status;
    response.body = std::move(body);
    return response;
}

// No status and success left false: a call that never got an HTTP answer. Its message is what the
// server may forward to the receiver, escaped.
ControlResponse ReceiverFailure(std::string message) {
    ControlResponse response;
    response.message = std::move(message);
    return response;
}

// A failed call that also carries an identity change: the receiver's control port showed a key
// other than the approved one, which the server turns into a verification answer and a review.
ControlResponse ReceiverIdentityChanged() {
    ControlResponse response =
        ReceiverFailure("Receiver TLS identity changed; connection rejected");
    response.hasIdentityChange = true;
    response.identityChange = ReceiverIdentityChange(
        std::string(kLoopback), "", std::string(64, 'a'), std::string(kReceiverId), "initial");
    return response;
}

// How the rest of the Host answers the server in one case.
struct HostAnswers {
    // Defaults describe the happy path: the window accepts, and the receiver confirms the same
    // code that Request() sends, once hyphens and case are set aside.
    std::optional<std::int64_t> decision = kDecisionAccepted;
    // The receiver's answer to automatic pairing.
    ControlResponse pairing = ReceiverAnswer(200, R"({"accessCode":"K7M2"})");
    // When false, game requests answer pair_required even with a matching stored code, and the
    // host description lists only the desktop launch mode.
    bool steamInstalled = true;
    // The code stored for kReceiverId; "" stores none.
    std::string storedCode;
    // Entries are id, title and whether artwork exists; titles with quotes, backslashes and line
    // feeds check the server's escaping.
    std::vector<SteamGameEntry> games;
    // The artwork of game 570; no other game has any.
    std::string artwork;
    // Raw text the encoder probe prints; the server picks its answer line out of it.
    std::string probeOutput;
    // What the main thread fills in for a capability query.
    std::string captureOutput;
};

// One identity review handed to the main thread; request holds the stream request that led to it,
// when there is one.
struct PostedChange {
    ReceiverIdentityChange change;
    std::optional<StreamRequest> request;
};

// What the server asked of the rest of the Host.
struct HostRecord {
    // A copy of each StreamRequest taken before the fake fills in captureOutput, so it shows
    // exactly what the server sent.
    std::vector<StreamRequest> decided;
    std::vector<std::chrono::milliseconds> decisionTimeouts;
    // Filled only by Context()'s outgoing call; CallingBack() replaces that call, so tests using
    // it see this stay empty.
    std::vector<ControlRequest> receiverCalls;
    std::vector<PostedChange> posted;
    // The full argument list of each encoder probe run, in order.
    std::vector<std::vector<std::string>> probes;
};

// A server on a free loopback port for the life of the object. Its thread is joined before
// the destructor returns, so a test reads the record only after that.
class RunningServer {
  public:
    // Members are built in declaration order: running_ comes before server_ because the server is
    // given a reference to it, and started_ after server_ because it is initialised by Start().
    // Reordering them would hand the server an unbuilt flag or call Start on an unbuilt server.
    explicit RunningServer(ControlServerContext context)
        : server_(std::move(context), running_), started_(server_.Start()) {}

    bool started() const { return started_; }
    std::uint16_t port() const { return server_.port(); }
    void Stop() { server_.Stop(); }

  private:
    std::atomic<bool> running_{true};
    ControlServer server_;
    bool started_;
};

class ControlServerTest : public ::testing::Test {
  protected:
    // Set once for the whole suite before any server runs, since clients in these tests hang up
    // while the server may still be writing.
    static void SetUpTestSuite() { platform::IgnoreBrokenPipes(); }

    // The expected messages are English texts, so the language is pinned here and the previous one
    // restored in the destructor. Approving receiver_ makes client_'s certificate the known key
    // for kReceiverId at the loopback address.
    ControlServerTest() : savedLanguage_(ExchangeUiLanguage(kUiLanguageEnglish)) {
        Approve(receiver_, kReceiverId);
    }
    ~ControlServerTest() override { ExchangeUiLanguage(savedLanguage_); }

    // The user has approved `certificate` for `deviceId`.
    void Approve(const test::TestCertificate& certificate, std::string_view deviceId) {
        AcceptReceiverIdentity(
            dataDirectory_,
            ReceiverIdentityChange(std::string(kLoopback), "", certificate.fingerprint,
                                   std::string(deviceId), "initial"));
    }

    // A server whose requests to receivers go to `receiverPort`, through the real control client.
    ControlServerContext CallingBack(const test::FakeReceiver& receiverPort, HostRecord& record) {
        // Starts from default answers and only swaps the outgoing call. A ControlClientContext is
        // built per call from the fixture's settings and data directory, so the real client checks
        // the receiver port's key against what Approve stored. receiverPort is captured by
        // reference and must outlive the server.
        ControlServerContext context = Context({}, record);
        context.sendControlRequest = [this, &receiverPort](const ControlRequest& request) {
            ControlClientContext client(settings_, dataDirectory_);
            client.port = receiverPort.port();
            return SendControlRequest(client, request);
        };
        return context;
    }

    ControlServerContext Context(const HostAnswers& answers, HostRecord& record) {
        // Stored before the server is built; the table test wipes the settings key between rows so
        // one row's code never grants the next.
        if (!answers.storedCode.empty()) {
            StorePairedCode(settings_, kReceiverId, answers.storedCode);
        }
        // Port 0 lets the system choose a free port, which tests read back through server.port().
        ControlServerContext context(settings_, dataDirectory_);
        context.bindAddress = kLoopback;
        context.port = 0;
        // answers is captured by value because most callers pass a temporary such as {}, which
        // dies when Context returns while these callbacks live on in the server. record is
        // captured by reference, so it must outlive the server.
        context.decideStream = [answers, &record](StreamRequest& request,
                                                  std::chrono::milliseconds timeout) {
            record.decided.push_back(request);
            record.decisionTimeouts.push_back(timeout);
            // Only capability queries get a display filled in, as the main thread would do before
            // the encoder probe runs.
            if (request.capabilityQuery) {
                request.captureOutput = answers.captureOutput;
            }
            return answers.decision;
        };
        context.postIdentityChange = [&record](const ReceiverIdentityChange& change,
                                               std::optional<StreamRequest> request) {
            record.posted.push_back(PostedChange{change, std::move(request)});
            return true;
        };
        context.sendControlRequest = [answers, &record](const ControlRequest& request) {
            record.receiverCalls.push_back(request);
            return answers.pairing;
        };
        context.isSteamInstalled = [answers] { return answers.steamInstalled; };
        context.listSteamGames = [answers] { return answers.games; };
        // Any other id yields an empty string, which the cases expect to read as missing artwork.
        context.readSteamArtwork = [answers](std::string_view appId) {
            return appId == "570" ? answers.artwork : std::string();
        };
        context.runEncoderProbe = [answers, &record](const std::vector<std::string>& arguments) {
            record.probes.push_back(arguments);
            return answers.probeOutput;
        };
        return context;
    }

    // One request to a server that answers as `answers` say; the server is gone afterwards.
    std::string Ask(std::string_view request, const HostAnswers& answers, HostRecord& record,
                    RequestEnd end = RequestEnd::KeepOpen) {
        // EXPECT rather than ASSERT: gtest's ASSERT macros return from the function and can only
        // be used in functions returning void. The server is destroyed when Ask returns, after the
        // answer has been read.
        RunningServer server(Context(answers, record));
        EXPECT_TRUE(server.started());
        return client_.Exchange(server.port(), request, end).answer;
    }

    // For cases that check only the answer; the record is discarded.
    std::string Ask(std::string_view request, const HostAnswers& answers = {}) {
        HostRecord record;
        return Ask(request, answers, record);
    }

    // Declared first because dataDirectory_ is derived from its data folder; receiver_ likewise
    // precedes client_, which is built from it.
    test::UserFolders folders_;
    // settings_ sits on this registry; the table test clears kSettingsKey in it between rows.
    platform::Registry registry_{platform::Registry::DefaultDatabasePath()};
    SettingsStore settings_{registry_};
    std::filesystem::path dataDirectory_ = folders_.data() / "ORU Stream Host" / "oru-engine";
    test::TestCertificate receiver_ = test::MakeCertificate();
    test::ReceiverTlsClient client_{receiver_};
    std::uint32_t savedLanguage_;
};

struct AnswerCase {
    const char* what;
    std::string request;
    HostAnswers answers;
    std::string expected;
};

// Status polls answer approved whatever product or version they name. Stream requests must be
// protocol 3 of the exact product string, and a trailing space is enough to fail, or they get
// unavailable. Window decisions map accepted, code_required and busy to their own statuses, while
// a refusal, a 0 and no answer all give unavailable. A 401 from automatic pairing still lets the
// window decide.
std::vector<AnswerCase> AnswerCases() {
    // Looked up in the current UI language, which the fixture has set to English, just as the
    // server's answer is.
    const std::string recovery = Text("receiver_identity_recovery");
    // Worked examples: the failure text Receiver said "no", then a line feed, a tab, bye and byte
    // 0x01, reaches the receiver with quote, line feed and tab escaped and 0x01 dropped. Games are
    // granted when the stored code matches or the receiver's pairing answer holds the same code,
    // so k7m-2 matches k7-m2. Artwork of 512001 bytes is missing. Network tests send 5 S bytes for
    // 5, but 0 for -1, 4194305 or no length. The encoder answer is the first JSON-object line of
    // probe output with its own line ending, a final line without one gets a line feed, and
    // nothing usable gives {}.
    return {
        {"status poll",
         R"({"command":"authorizationStatus","receiverId":"tv-living-room"})"
         "\n",
         {},
         std::string(kApproved)},
        {"status poll of another product and version",
         R"({"product":"ORU Stream Sender","command":"authorizationStatus","protocolVersion":1,)"
         R"("receiverId":"tv-living-room"})"
         "\n",
         {},
         std::string(kApproved)},
        {"unknown command", Request("reboot"), {}, std::string(kUnavailable)},
        {"stream request of protocol 2",
         R"({"product":"ORU Stream Receiver","command":"startCast","protocolVersion":2,)"
         R"("receiverId":"tv-living-room","accessCode":"K7M2"})"
         "\n",
         {},
         std::string(kUnavailable)},
        {"stream request of another product",
         R"({"product":"ORU Stream Receiver ","command":"startCast","protocolVersion":3,)"
         R"("receiverId":"tv-living-room","accessCode":"K7M2"})"
         "\n",
         {},
         std::string(kUnavailable)},
        {"stream accepted",
         Request("startCast"),
         {},
         "{\"status\":\"accepted\",\"message\":\"\"}\n"},
        {"stream needs the code",
         Request("startCast"),
         {.decision = kDecisionCodeRequired},
         "{\"status\":\"code_required\",\"message\":\"\"}\n"},
        {"stream while busy",
         Request("startCast"),
         {.decision = kDecisionBusy},
         "{\"status\":\"busy\",\"message\":\"\"}\n"},
        {"stream refused",
         Request("startCast"),
         {.decision = kDecisionUnavailable},
         std::string(kUnavailable)},
        {"stream of an undecided window",
         Request("startCast"),
         {.decision = 0},
         std::string(kUnavailable)},
        {"stream of a window that did not answer",
         Request("startCast"),
         {.decision = std::nullopt},
         std::string(kUnavailable)},
        {"stream after the receiver refused automatic pairing",
         Request("startCast"),
         {.decision = kDecisionCodeRequired, .pairing = ReceiverAnswer(401, "{}")},
         "{\"status\":\"code_required\",\"message\":\"\"}\n"},
        {"stream when the receiver cannot be reached",
         Request("startCast"),
         {.pairing = ReceiverFailure("Receiver said \"no\"\n\tbye\x01")},
         "{\"status\":\"unavailable\",\"message\":\"Receiver said \\\"no\\\"\\n\\tbye\"}\n"},
        {"stream when the receiver's control port has another key",
         Request("startCast"),
         {.pairing = ReceiverIdentityChanged()},
         "{\"status\":\"receiver_verification_required\",\"message\":\"" + recovery + "\"}\n"},
        {"games for the stored code",
         Request("steamGames"),
         {.pairing = ReceiverFailure("Receiver connection failed"),
          .storedCode = "K7M2",
          .games = {{"570", "Dota \"2\"\n", true}, {"620", "Portal\\2", false}}},
         "{\"status\":\"ok\",\"games\":[{\"id\":\"570\",\"title\":\"Dota \\\"2\\\"\\n\","
         "\"hasArtwork\":true},{\"id\":\"620\",\"title\":\"Portal\\\\2\",\"hasArtwork\":false}]}"
         "\n"},
        {"no games installed",
         Request("steamGames"),
         {.storedCode = "K7M2"},
         "{\"status\":\"ok\",\"games\":[]}\n"},
        {"games for the code the receiver confirms",
         Request("steamGames"),
         {.pairing = ReceiverAnswer(200, R"({"accessCode":"k7m-2"})"),
          .games = {{"570", "Dota 2", false}}},
         "{\"status\":\"ok\",\"games\":[{\"id\":\"570\",\"title\":\"Dota "
         "2\",\"hasArtwork\":false}]}\n"},
        {"games for a code the receiver does not hold",
         Request("steamGames"),
         {.pairing = ReceiverAnswer(200, R"({"accessCode":"ABCD"})")},
         std::string(kPairRequired)},
        {"games for a code other than the stored one",
         Request("steamGames"),
         {.pairing = ReceiverAnswer(401, "{}"), .storedCode = "ABCD"},
         std::string(kPairRequired)},
        {"games without Steam",
         Request("steamGames"),
         {.steamInstalled = false, .storedCode = "K7M2"},
         std::string(kPairRequired)},
        {"artwork",
         Request("steamArtwork", R"(,"appId":"570")"),
         {.storedCode = "K7M2", .artwork = "\x89PNG"},
         "{\"status\":\"ok\",\"image\":\"iVBORw==\"}\n"},
        {"no artwork",
         Request("steamArtwork", R"(,"appId":"570")"),
         {.storedCode = "K7M2"},
         "{\"status\":\"missing\"}\n"},
        {"artwork of a game without any",
         Request("steamArtwork", R"(,"appId":"620")"),
         {.storedCode = "K7M2", .artwork = "\x89PNG"},
         "{\"status\":\"missing\"}\n"},
        {"artwork over 512000 bytes",
         Request("steamArtwork", R"(,"appId":"570")"),
         {.storedCode = "K7M2", .artwork = std::string(512001, 'x')},
         "{\"status\":\"missing\"}\n"},
        {"network test of 5 bytes",
         Request("networkTest", R"(,"responseLength":5)"),
         {},
         "{\"contentLength\":5}\nSSSSS"},
        {"network test of 0 bytes",
         Request("networkTest", R"(,"responseLength":0)"),
         {},
         "{\"contentLength\":0}\n"},
        {"network test of -1 bytes",
         Request("networkTest", R"(,"responseLength":-1)"),
         {},
         "{\"contentLength\":0}\n"},
        {"network test over 4 MiB",
         Request("networkTest", R"(,"responseLength":4194305)"),
         {},
         "{\"contentLength\":0}\n"},
        {"network test without a length", Request("networkTest"), {}, "{\"contentLength\":0}\n"},
        {"encoder capabilities",
         Request("encoderCapabilities", R"(,"codec":"h264")"),
         {.probeOutput = "probing\n{\"gpu\":\"RTX 3060\",\"backend\":\"nvenc\"}\r\n{\"gpu\":2}\n"},
         "{\"gpu\":\"RTX 3060\",\"backend\":\"nvenc\"}\r\n"},
        {"encoder capabilities on the last line",
         Request("encoderCapabilities", R"(,"codec":"av1")"),
         {.probeOutput = "{\"gpu\":\"Arc\"}"},
         "{\"gpu\":\"Arc\"}\n"},
        {"encoder probe without findings",
         Request("encoderCapabilities", R"(,"codec":"hevc")"),
         {.probeOutput = "no encoder\n"},
         std::string(kNoCapabilities)},
        {"encoder probe of an unknown codec",
         Request("encoderCapabilities", R"(,"codec":"vp9")"),
         {.probeOutput = "{\"gpu\":\"Arc\"}\n"},
         std::string(kNoCapabilities)},
        {"encoder probe without the window",
         Request("encoderCapabilities", R"(,"codec":"auto")"),
         {.decision = std::nullopt, .probeOutput = "{\"gpu\":\"Arc\"}\n"},
         std::string(kNoCapabilities)},
    };
}

// Each row builds a fresh server through Ask; deleting the settings tree first keeps a code stored
// by one row away from the next.
TEST_F(ControlServerTest, AnswersEachRequestWithItsExactBytes) {
    for (const AnswerCase& answerCase : AnswerCases()) {
        SCOPED_TRACE(answerCase.what);
        settings_.registry().DeleteKeyTree(kSettingsKey);
        EXPECT_EQ(Ask(answerCase.request, answerCase.answers), answerCase.expected);
    }
}

TEST_F(ControlServerTest, NetworkTestSendsExactlyFourMebibytes) {
    // 4194304 bytes is the largest length honoured; the table shows that one byte more gives 0.
    const std::string answer = Ask(Request("networkTest", R"(,"responseLength":4194304)"));
    const std::string head = "{\"contentLength\":4194304}\n";
    // The size is asserted first so the prefix and padding checks below run only on an answer of
    // full length.
    ASSERT_EQ(answer.size(), head.size() + 4'194'304u);
    EXPECT_EQ(answer.substr(0, head.size()), head);
    EXPECT_EQ(answer.find_first_not_of('S', head.size()), std::string::npos);
}

TEST_F(ControlServerTest, HandsTheStreamRequestToTheMainThreadAsReceived) {
    HostRecord record;
    Ask(Request("startCast", R"(,"receiverName":"Living \"room\"","launchMode":"steam_game:570",)"
                             R"("sessionWidth":2560,"sessionHeight":1440)"),
        {}, record);

    // The automatic pairing call happens before the decision and goes back to the address the
    // request came from, with an empty JSON body, no token, a 1500 ms limit and the receiver's id.
    ASSERT_EQ(record.receiverCalls.size(), 1u);
    const ControlRequest& call = record.receiverCalls.front();
    EXPECT_EQ(call.address, kLoopback);
    EXPECT_EQ(call.method, "POST");
    EXPECT_EQ(call.path, "/v1/pair/automatic");
    EXPECT_EQ(call.body, "{}");
    EXPECT_EQ(call.token, "");
    EXPECT_EQ(call.timeout, 1500ms);
    EXPECT_EQ(call.deviceId, kReceiverId);

    ASSERT_EQ(record.decided.size(), 1u);
    const StreamRequest& request = record.decided.front();
    EXPECT_EQ(request.peerAddress, kLoopback);
    EXPECT_EQ(request.accessCode, "k7-m2") << "the main thread normalizes the code itself";
    EXPECT_EQ(request.receiverId, kReceiverId);
    EXPECT_EQ(request.receiverName, "Living \"room\"");
    EXPECT_EQ(request.launchMode, "steam_game:570");
    EXPECT_EQ(request.sessionWidth, 2560);
    EXPECT_EQ(request.sessionHeight, 1440);
    EXPECT_TRUE(request.autoPairConfirmed) << "the receiver holds K7M2 too";
    EXPECT_FALSE(request.receiverRejectedAutoPair);
    EXPECT_FALSE(request.capabilityQuery);
    // Exactly one decision, and the server waits 4000 ms for it.
    EXPECT_EQ(record.decisionTimeouts, std::vector<std::chrono::milliseconds>{4000ms});
}

TEST_F(ControlServerTest, AutomaticPairingOutcomesReachTheMainThread) {
    struct Case {
        const char* what;
        ControlResponse pairing;
        bool confirmed;
        bool rejected;
    };
    // Codes are compared as the table shows: K7M2 confirms, K7M3 and the three-character K7M do
    // not, and only the 401 marks a refusal.
    const Case cases[] = {
        {"the receiver holds the same code", ReceiverAnswer(200, R"({"accessCode":"K7M2"})"), true,
         false},
        {"the receiver holds another code", ReceiverAnswer(200, R"({"accessCode":"K7M3"})"), false,
         false},
        {"the receiver holds a code too short", ReceiverAnswer(200, R"({"accessCode":"K7M"})"),
         false, false},
        {"the receiver refuses", ReceiverAnswer(401, R"({"error":"unauthorized"})"), false, true},
    };
    for (const Case& pairingCase : cases) {
        SCOPED_TRACE(pairingCase.what);
        HostRecord record;
        Ask(Request("startCast"), {.pairing = pairingCase.pairing}, record);
        ASSERT_EQ(record.decided.size(), 1u);
        EXPECT_EQ(record.decided.front().autoPairConfirmed, pairingCase.confirmed);
        EXPECT_EQ(record.decided.front().receiverRejectedAutoPair, pairingCase.rejected);
    }

    // A 500 is neither confirmation nor refusal; the server stops before the main thread is asked.
    HostRecord unreachable;
    Ask(Request("startCast"), {.pairing = ReceiverAnswer(500, "{}")}, unreachable);
    EXPECT_TRUE(unreachable.decided.empty()) << "a receiver that fails otherwise is not decided";
}

TEST_F(ControlServerTest, EncoderProbeRunsWithTheWindowsDisplayAndTheRequestedCodec) {
    struct Case {
        const char* what;
        std::string extra;
        std::string captureOutput;
        std::vector<std::string> tail;
    };
    // The probe is pointed at the settings file in the data directory, so the expected arguments
    // are built from the same path.
    const std::string settingsFile = (dataDirectory_ / "encoder-settings.ini").string();
    // HDR counts whether sent as the string "true" or as a bare true. The display is passed only
    // when the main thread filled one in, and it comes before --hdr.
    const Case cases[] = {
        {"a display and HDR",
         R"(,"codec":"hevc","hdr":"true")",
         "DP-1 \"main\"",
         {"--capture-output", "DP-1 \"main\"", "--hdr"}},
        {"HDR as a bare true", R"(,"codec":"hevc","hdr":true)", "", {"--hdr"}},
        {"no display, no HDR", R"(,"codec":"hevc","hdr":"false")", "", {}},
    };
    for (const Case& probeCase : cases) {
        SCOPED_TRACE(probeCase.what);
        HostRecord record;
        Ask(Request("encoderCapabilities", probeCase.extra),
            {.probeOutput = "{\"gpu\":\"x\"}\n", .captureOutput = probeCase.captureOutput}, record);
        ASSERT_EQ(record.decided.size(), 1u);
        EXPECT_TRUE(record.decided.front().capabilityQuery);
        // The fixed head of every probe's arguments; each case's tail is appended after it.
        std::vector<std::string> expected = {"--encoder-capabilities", "--video-codec", "hevc",
                                             "--encoder-config", settingsFile};
        expected.insert(expected.end(), probeCase.tail.begin(), probeCase.tail.end());
        // Exactly one probe per request, with exactly these arguments.
        EXPECT_EQ(record.probes, std::vector<std::vector<std::string>>{expected});
    }
}

TEST_F(ControlServerTest, ReceiversWhoseIdentityIsNotTrustedAreSentToReview) {
    // A certificate never approved for any receiver id.
    const test::TestCertificate stranger = test::MakeCertificate();
    const test::ReceiverTlsClient strangerClient(stranger);
    // The older protocol's stream request, without an access code.
    const std::string previousStartCast =
        R"({"product":"ORU Stream Receiver","command":"startCast","protocolVersion":2,)"
        R"("receiverId":"tv-living-room"})"
        "\n";
    struct Case {
        const char* what;
        std::string request;
        bool deniedBefore;
        std::string expected;
        bool reviewed;
    };
    // Only protocol 3 stream requests that name a receiver id are posted for review, even after a
    // denial. Status polls answer verification_required, or denied once a denial is recorded for
    // this key in the current epoch. Every other request just gets verification_required.
    const Case cases[] = {
        {"a stream request", Request("startCast", R"(,"receiverName":"Den")"), false,
         std::string(kVerificationRequired), true},
        {"a status poll under review",
         R"({"command":"authorizationStatus","receiverId":"tv-living-room"})"
         "\n",
         false, std::string(kVerificationRequired), false},
        {"a status poll after the user cancelled the review",
         R"({"command":"authorizationStatus","receiverId":"tv-living-room"})"
         "\n",
         true, "{\"status\":\"denied\"}\n", false},
        {"a stream request after the user cancelled the review", Request("startCast"), true,
         std::string(kVerificationRequired), true},
        {"a games request", Request("steamGames"), false, std::string(kVerificationRequired),
         false},
        {"a stream request of protocol 2", previousStartCast, false,
         std::string(kVerificationRequired), false},
        {"a stream request without a receiver id",
         R"({"product":"ORU Stream Receiver","command":"startCast","protocolVersion":3})"
         "\n",
         false, std::string(kVerificationRequired), false},
    };
    for (const Case& identityCase : cases) {
        SCOPED_TRACE(identityCase.what);
        // Cleared at the start of each row and again after the loop, so a denial recorded in one
        // row never reaches the next row or another test.
        ClearDenial(stranger.fingerprint);
        if (identityCase.deniedBefore) {
            // The denial is recorded against the epoch read from the data directory, so it counts
            // for the present state.
            RecordDenial(stranger.fingerprint, ReadEpoch(dataDirectory_));
        }
        HostRecord record;
        {
            RunningServer server(Context({}, record));
            ASSERT_TRUE(server.started());
            EXPECT_EQ(strangerClient.Exchange(server.port(), identityCase.request).answer,
                      identityCase.expected);
        }
        // An untrusted key reaches neither the window's decision nor the automatic pairing call.
        EXPECT_TRUE(record.decided.empty());
        EXPECT_TRUE(record.receiverCalls.empty());
        ASSERT_EQ(record.posted.size(), identityCase.reviewed ? 1u : 0u);
        if (identityCase.reviewed) {
            const PostedChange& posted = record.posted.front();
            EXPECT_EQ(posted.change.address, kLoopback);
            EXPECT_EQ(posted.change.fingerprint, stranger.fingerprint);
            EXPECT_EQ(posted.change.previousFingerprint, receiver_.fingerprint)
                << "the receiver id is pinned to the approved key";
            EXPECT_EQ(posted.change.deviceId, kReceiverId);
            ASSERT_TRUE(posted.request.has_value());
            EXPECT_EQ(posted.request->receiverId, kReceiverId);
            EXPECT_EQ(posted.request->peerAddress, kLoopback);
        }
    }
    ClearDenial(stranger.fingerprint);
}

TEST_F(ControlServerTest, AnUnknownReceiverIsReviewedWithoutAPreviousKey) {
    const test::TestCertificate stranger = test::MakeCertificate();
    HostRecord record;
    {
        RunningServer server(Context({}, record));
        ASSERT_TRUE(server.started());
        const std::string answer =
            test::ReceiverTlsClient(stranger)
                .Exchange(server.port(),
                          R"({"product":"ORU Stream Receiver","command":"startCast",)"
                          R"("protocolVersion":3,"receiverId":"tv-new","receiverName":"Den",)"
                          R"("launchMode":"desktop"})"
                          "\n")
                .answer;
        EXPECT_EQ(answer, kVerificationRequired);
    }
    // The id is unknown, so there is no approved key to name as the previous one.
    ASSERT_EQ(record.posted.size(), 1u);
    EXPECT_EQ(record.posted.front().change.previousFingerprint, "");
    EXPECT_EQ(record.posted.front().change.deviceId, "tv-new");
    ASSERT_TRUE(record.posted.front().request.has_value());
    EXPECT_EQ(record.posted.front().request->receiverName, "Den");
    EXPECT_EQ(record.posted.front().request->launchMode, "desktop");
}

TEST_F(ControlServerTest, ReceiverWithoutCertificateGetsNoAnswerAndTheNextIsServed) {
    HostRecord record;
    RunningServer server(Context({}, record));
    ASSERT_TRUE(server.started());
    // No client certificate at all: the exchange connects, and the server sends nothing before
    // closing.
    const test::ControlExchange anonymous =
        test::ReceiverTlsClient(std::nullopt).Exchange(server.port(), Request("startCast"));
    EXPECT_TRUE(anonymous.connected) << "the handshake itself does not refuse it";
    EXPECT_EQ(anonymous.answer, "");
    EXPECT_EQ(client_.Exchange(server.port(), Request("authorizationStatus")).answer, kApproved);
}

TEST_F(ControlServerTest, RequestWithoutLineFeedIsServedOnceFullOrClosed) {
    // Exactly 4096 bytes, with the padding never closed and no line feed, so only the full buffer
    // can end this request.
    std::string full = R"({"command":"authorizationStatus","receiverId":"tv-living-room","pad":")";
    full.append(4096 - full.size(), 'x');
    ASSERT_EQ(full.size(), 4096u);
    // No line feed either; this one is ended by closing the sending side.
    const std::string closed = R"({"command":"authorizationStatus","receiverId":"tv-living-room"})";

    // The receiver stops listening before the server's own read time-out would end the
    // request, so only the full buffer or the close can have ended it.
    constexpr auto kPatience = kReceiverIoTimeout * 3 / 4;
    HostRecord record;
    RunningServer server(Context({}, record));
    ASSERT_TRUE(server.started());
    EXPECT_EQ(client_.Exchange(server.port(), full, RequestEnd::KeepOpen, kPatience).answer,
              kApproved);
    EXPECT_EQ(client_.Exchange(server.port(), closed, RequestEnd::CloseSending, kPatience).answer,
              kApproved);
}

TEST_F(ControlServerTest, RequestIsAtMost4096BytesHoweverItArrives) {
    // A short first record and then a long one: the request still ends at byte 4096 in all.
    // `at` is where the command's member starts; up to there the text is padding.
    const auto request = [](std::size_t at) {
        // Worked layout: the opening text is 38 bytes, then at minus 40 x bytes, then a quote and
        // comma bring it to at bytes. The command member, brace and line feed add 33 more, so
        // request(4063) is 4096 bytes.
        std::string text = R"({"receiverId":"tv-living-room","pad":")";
        text.append(at - text.size() - 2, 'x');
        text += R"(",)";
        return text + R"("command":"authorizationStatus"})" + "\n";
    };
    struct Case {
        const char* what;
        std::string text;
        std::string_view expected;
    };
    const std::string within = request(4096 - 33);
    // In the second case the command starts just past the limit and is cut off, so the request has
    // no command and is unavailable.
    const Case cases[] = {
        {"request ending at byte 4096", within, kApproved},
        {"request whose command starts at byte 4097", request(4096), kUnavailable},
    };
    ASSERT_EQ(within.size(), 4096u);
    HostRecord record;
    RunningServer server(Context({}, record));
    ASSERT_TRUE(server.started());
    // Sent as a 100-byte first record and the rest, so the limit is counted across both reads.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(
            client_.ExchangeInRecords(server.port(), {c.text.substr(0, 100), c.text.substr(100)})
                .answer,
            c.expected);
    }
}

TEST_F(ControlServerTest, SilentClientsDoNotHoldTheServerBeyondTheTimeOuts) {
    HostRecord record;
    RunningServer server(Context({}, record));
    ASSERT_TRUE(server.started());

    // One connects and never starts the handshake.
    platform::TcpConnection silent = platform::ConnectTcp(kLoopback, server.port(), 3s, 10s);
    // A plain TCP connection held open without any TLS; the next client must still be answered
    // while it waits.
    ASSERT_EQ(silent.status, platform::ConnectStatus::Connected);
    EXPECT_EQ(client_.Exchange(server.port(), Request("authorizationStatus")).answer, kApproved);

    // One completes the handshake and never sends its request: the empty request is answered.
    std::thread quiet(
        [this, &server] { EXPECT_EQ(client_.Exchange(server.port(), "").answer, kUnavailable); });
    // The quiet client sends an empty request and keeps its side open, and the server answers it
    // unavailable. The sleep lets it connect first, so the next answer shows it does not hold up
    // others.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(client_.Exchange(server.port(), Request("authorizationStatus")).answer, kApproved);
    quiet.join();
}

TEST_F(ControlServerTest, HungMainThreadGivesUnavailableAndTheServerGoesOn) {
    // The decision goes to a main thread that is stuck for longer than the server waits.
    std::shared_ptr<MainThreadCall<StreamRequest>> pending;
    // pending is shared so the call outlives the decision callback that made it. The mutex is
    // needed because the callback runs on the server's thread while the test reads pending here.
    std::mutex pendingMutex;
    HostRecord record;
    ControlServerContext context = Context({}, record);
    context.decideStream = [&](StreamRequest& request, std::chrono::milliseconds timeout) {
        auto call = std::make_shared<MainThreadCall<StreamRequest>>(request);
        {
            std::lock_guard lock(pendingMutex);
            pending = call;
        }
        // Nothing ever answers the call, so the wait ends with the timeout and the server answers
        // unavailable.
        return call->Wait(timeout);
    };
    RunningServer server(std::move(context));
    ASSERT_TRUE(server.started());

    EXPECT_EQ(client_.Exchange(server.port(), Request("startCast")).answer, kUnavailable);
    // The next request is still served after the abandoned decision.
    EXPECT_EQ(client_.Exchange(server.port(), Request("authorizationStatus")).answer, kApproved);

    std::lock_guard lock(pendingMutex);
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->Take(), nullptr) << "the main thread, when it wakes, must not act on it";
}

TEST_F(ControlServerTest, ReceiversKeepTheirOwnStoredCodes) {
    // Two receivers of the same name, each paired with its own code.
    const test::TestCertificate other = test::MakeCertificate();
    // A second receiver, approved under its own id and key.
    Approve(other, "tv-bedroom");
    StorePairedCode(settings_, kReceiverId, "K7M2");
    StorePairedCode(settings_, "tv-bedroom", "WXYZ");
    // Stored codes are kept per receiver id; the second store does not replace the first.
    EXPECT_EQ(ReadPairedCode(settings_, kReceiverId), "K7M2");
    EXPECT_EQ(ReadPairedCode(settings_, "tv-bedroom"), "WXYZ");

    const auto games = [](std::string_view id, std::string_view code) {
        return R"({"product":"ORU Stream Receiver","command":"steamGames","protocolVersion":3,)"
               R"("receiverName":"TV","receiverId":")" +
               std::string(id) + R"(","accessCode":")" + std::string(code) + "\"}\n";
    };
    const std::string ok = "{\"status\":\"ok\",\"games\":[]}\n";
    // Pairing is refused with a 401, so only stored codes grant games. Codes are compared after
    // normalising, so k7-m2 matches K7M2 and w-x-y-z matches WXYZ, and a code stored for the other
    // receiver grants nothing.
    const HostAnswers answers{.pairing = ReceiverAnswer(401, "{}")};
    HostRecord record;
    RunningServer server(Context(answers, record));
    ASSERT_TRUE(server.started());
    const test::ReceiverTlsClient otherClient(other);
    EXPECT_EQ(client_.Exchange(server.port(), games(kReceiverId, "k7-m2")).answer, ok);
    EXPECT_EQ(client_.Exchange(server.port(), games(kReceiverId, "WXYZ")).answer, kPairRequired);
    EXPECT_EQ(otherClient.Exchange(server.port(), games("tv-bedroom", "w-x-y-z")).answer, ok);
    EXPECT_EQ(otherClient.Exchange(server.port(), games("tv-bedroom", "K7M2")).answer,
              kPairRequired);
}

TEST_F(ControlServerTest, CallsTheReceiverBackOverTls) {
    // The receiver's own control port, with the key the user approved for it.
    test::FakeReceiver receiverPort(receiver_, [](const test::ReceivedRequest&) {
        return test::HttpAnswer(200, R"({"accessCode":"k7m2"})");
    });
    HostRecord record;
    // The fake port uses receiver_'s key, which Approve trusts for this address, and its answer
    // k7m2 normalises to the request's code, so pairing is confirmed.
    ControlServerContext context = CallingBack(receiverPort, record);
    {
        RunningServer server(std::move(context));
        ASSERT_TRUE(server.started());
        EXPECT_EQ(client_.Exchange(server.port(), Request("startCast")).answer,
                  "{\"status\":\"accepted\",\"message\":\"\"}\n");
    }
    ASSERT_EQ(record.decided.size(), 1u);
    EXPECT_TRUE(record.decided.front().autoPairConfirmed);
    const std::vector<test::ReceivedRequest> received = receiverPort.requests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_TRUE(received.front().text.starts_with("POST /v1/pair/automatic HTTP/1.1\r\n"));
    // The empty JSON body follows the blank line that ends the headers.
    EXPECT_TRUE(received.front().text.ends_with("\r\n\r\n{}"));
    // The server calls out presenting the Host's own identity from the data directory as its
    // client certificate.
    EXPECT_EQ(received.front().clientFingerprint, OwnFingerprint(dataDirectory_));
}

TEST_F(ControlServerTest, CallBackEndsWithinItsLimitWithoutWaitingForApproval) {
    // The receiver waits for the call back and then for the main thread: a receiver whose
    // user has not approved this Host yet, or whose port answers slowly, must not make the
    // call outlast its own limit.
    struct Case {
        const char* what;
        test::FakeReceiver::RawHandler serve;
        std::string message;
        int connections;
    };
    // A 403 produces a message built from the status and the error member. The trickled answer
    // takes far longer than the call's limit at 100 ms a byte and ends as a time-out.
    const Case cases[] = {
        {"receiver waiting for its user's approval",
         [](ssl_st* ssl, const test::ReceivedRequest&) {
             // Written raw on the TLS connection instead of through a handler's return value, so
             // the case controls every byte and its timing.
             const std::string answer =
                 test::HttpAnswer(403, R"({"error":"device_approval_required"})");
             SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
         },
         "Receiver rejected request (HTTP 403): device_approval_required", 1},
        {"receiver trickling its answer",
         [](ssl_st* ssl, const test::ReceivedRequest&) {
             // A good answer, a byte every 100 ms: whole only long after the limit.
             const std::string answer = test::HttpAnswer(200, R"({"accessCode":"K7M2"})");
             // Stops as soon as a write fails, once the server has given up and closed.
             for (const char byte : answer) {
                 if (SSL_write(ssl, &byte, 1) != 1) {
                     return;
                 }
                 std::this_thread::sleep_for(100ms);
             }
         },
         "Receiver connection timed out", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::FakeReceiver receiverPort(receiver_, c.serve);
        HostRecord record;
        {
            RunningServer server(CallingBack(receiverPort, record));
            ASSERT_TRUE(server.started());
            EXPECT_EQ(client_.Exchange(server.port(), Request("startCast")).answer,
                      "{\"status\":\"unavailable\",\"message\":\"" + c.message + "\"}\n");
        }
        // Neither failure reaches the window's decision.
        EXPECT_TRUE(record.decided.empty());
        EXPECT_EQ(receiverPort.connections(), c.connections) << "asked once, not again";
    }
}

TEST_F(ControlServerTest, ReceiverPortWithAnotherKeyIsSentToReview) {
    const test::TestCertificate impostor = test::MakeCertificate();
    // An impostor key on the receiver's port, while kReceiverId stays approved for receiver_; the
    // answer is otherwise a good one.
    test::FakeReceiver receiverPort(impostor, [](const test::ReceivedRequest&) {
        return test::HttpAnswer(200, R"({"accessCode":"K7M2"})");
    });
    HostRecord record;
    ControlServerContext context = CallingBack(receiverPort, record);
    {
        RunningServer server(std::move(context));
        ASSERT_TRUE(server.started());
        EXPECT_EQ(client_.Exchange(server.port(), Request("startCast", R"(,"receiverName":"Den")"))
                      .answer,
                  "{\"status\":\"receiver_verification_required\",\"message\":\"" +
                      std::string(Text("receiver_identity_recovery")) + "\"}\n");
    }
    // The review names the impostor's key against the approved one and carries the stream request
    // that triggered it.
    EXPECT_TRUE(record.decided.empty());
    ASSERT_EQ(record.posted.size(), 1u);
    EXPECT_EQ(record.posted.front().change.fingerprint, impostor.fingerprint);
    EXPECT_EQ(record.posted.front().change.previousFingerprint, receiver_.fingerprint);
    ASSERT_TRUE(record.posted.front().request.has_value());
    EXPECT_EQ(record.posted.front().request->receiverName, "Den");
}

TEST_F(ControlServerTest, AnswersDiscoverDatagramsWithTheHostDescription) {
    HostRecord record;
    ControlServerContext context = Context({.steamInstalled = false}, record);
    // The driver report is injected so the description's last member is known.
    context.gamepadDriver = [] {
        return GamepadDriverReport{
            .name = "ViGEmBus", .installed = true, .version = "1.22.0", .status = "ready"};
    };
    RunningServer server(std::move(context));
    ASSERT_TRUE(server.started());
    // Port 0 picks a free local port; the answer's source port must equal the server's TCP port,
    // so datagrams are served on the same number.
    std::optional<platform::Socket> socket = platform::BindUdp(kLoopback, 0);
    ASSERT_TRUE(socket);
    const platform::UdpEndpoint serverEndpoint{std::string(kLoopback), server.port()};

    // Only the valid request of the three is answered, and datagrams are taken in order.
    const std::string discover =
        R"({"product":"ORU Stream Receiver","command":"discover","protocolVersion":3})";
    // This datagram lacks product and version, and the next is empty; neither is answered.
    ASSERT_TRUE(platform::SendDatagram(*socket, R"({"command":"discover"})", serverEndpoint));
    ASSERT_TRUE(platform::SendDatagram(*socket, "", serverEndpoint));
    ASSERT_TRUE(platform::SendDatagram(*socket, discover, serverEndpoint));
    // Waits up to 5 s. On error value_or gives a default pair whose first member is false, so the
    // assertion fails instead of reading an absent value.
    ASSERT_TRUE(
        platform::WaitReadable(*socket, *socket, 5s).value_or(platform::ReadableSockets{}).first);
    const std::optional<platform::ReceivedDatagram> answer =
        platform::ReceiveDatagram(*socket, 65536);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->source.port, server.port());

    // The same fallback name the expected answer must show when the computer name cannot be read.
    const std::string name = platform::ComputerName().value_or("Windows PC");
    // With Steam not installed, the launch modes shrink to desktop alone.
    EXPECT_EQ(answer->bytes, R"({"product":"ORU Stream Host","name":")" + name + R"(","hostId":")" +
                                 settings_.GetHostClientId() +
                                 R"(","os":"windows","appVersion":"0.3.62","protocolVersion":3,)"
                                 R"("enginePort":48300,"controlPort":48301,"state":"available",)"
                                 R"("launchModes":["desktop"],"gamepadDriver":{"name":"ViGEmBus",)"
                                 R"("installed":true,"version":"1.22.0","status":"ready"}})");
    EXPECT_FALSE(platform::ReceiveDatagram(*socket, 65536)) << "nothing else was answered";
}

TEST_F(ControlServerTest, DiscoverDatagramsLongerThanTheBufferAreDropped) {
    HostRecord record;
    RunningServer server(Context({.steamInstalled = false}, record));
    ASSERT_TRUE(server.started());
    const platform::UdpEndpoint serverEndpoint{std::string(kLoopback), server.port()};
    // A valid request padded to `size` bytes; what it asks for lies in its first bytes, so a
    // cut copy would still read as a request.
    const auto padded = [](std::size_t size) {
        // The result is exactly size bytes: the opening text, size minus its length minus 2 x
        // bytes, then the closing quote and brace.
        std::string text =
            R"({"product":"ORU Stream Receiver","command":"discover","protocolVersion":3,"pad":")";
        text.append(size - text.size() - 2, 'x');
        return text + "\"}";
    };
    // Separate sockets, so an answer to the oversize request could only arrive on its own socket.
    std::optional<platform::Socket> oversize = platform::BindUdp(kLoopback, 0);
    std::optional<platform::Socket> fitting = platform::BindUdp(kLoopback, 0);
    ASSERT_TRUE(oversize && fitting);
    // One byte over the limit; the fitting request sent next is exactly 4096 bytes.
    ASSERT_TRUE(platform::SendDatagram(*oversize, padded(4097), serverEndpoint));
    ASSERT_TRUE(platform::SendDatagram(*fitting, padded(4096), serverEndpoint));

    // The server takes datagrams in order: once the second is answered, an answer to the
    // first would already be waiting.
    ASSERT_TRUE(
        platform::WaitReadable(*fitting, *fitting, 5s).value_or(platform::ReadableSockets{}).first);
    const std::optional<platform::ReceivedDatagram> answer =
        platform::ReceiveDatagram(*fitting, 65536);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->bytes.starts_with(R"({"product":"ORU Stream Host")")) << answer->bytes;
    EXPECT_FALSE(platform::ReceiveDatagram(*oversize, 65536))
        << "a request one byte over 4096 is not answered";
}

TEST_F(ControlServerTest, HostStateFollowsTheRunningEngine) {
    struct Case {
        const char* what;
        bool running;
        std::optional<std::string> statusFile;
        std::string state;
    };
    const Case cases[] = {
        {"no engine", false, R"({"state":"streaming"})", "available"},
        {"engine ready", true, R"({"state":"ready","fps":60})", "available"},
        {"engine streaming", true, R"({"state":"streaming"})", "streaming"},
        {"engine reconnecting", true, R"({"state":"reconnecting"})", "starting"},
        {"engine without a status file", true, std::nullopt, "starting"},
    };
    for (const Case& engineCase : cases) {
        SCOPED_TRACE(engineCase.what);
        // Removed at the start of each row so an earlier row's status file never counts; remove
        // returns false when there is none.
        std::filesystem::remove(dataDirectory_ / "status.json");
        if (engineCase.statusFile) {
            test::WriteFileText(dataDirectory_ / "status.json", *engineCase.statusFile);
        }
        ControlServerContext context(settings_, dataDirectory_);
        // The lambda captures the row by reference, which is fine because the context is used only
        // within this iteration.
        context.isEngineRunning = [&engineCase] { return engineCase.running; };
        // DescribeHost is called directly; no server runs. No engine gives available whatever the
        // file says, and a running engine with no file gives starting.
        EXPECT_EQ(DescribeHost(context).state, engineCase.state);
    }
}

TEST(HostDescriptionTest, ComposesMembersInOrderWithEscapedTexts) {
    // The name mixes a quote, a backslash, a tab and control byte 0x02 to show each escaping rule.
    const HostDescription description{
        .name = "PC \"7\"\\x\t\x02",
        .hostId = "{A-B}",
        .state = "streaming",
        .steamInstalled = true,
        .gamepadDriver = {
            .name = "ViGEmBus", .installed = true, .version = "1.22", .status = "ready"}};
    // Quotes and backslashes are escaped, the tab becomes a backslash-t escape, and 0x02 is
    // dropped; with Steam installed, all three launch modes are listed.
    EXPECT_EQ(ComposeHostDescription(description),
              R"({"product":"ORU Stream Host","name":"PC \"7\"\\x\t","hostId":"{A-B}",)"
              R"("os":"windows","appVersion":"0.3.62","protocolVersion":3,"enginePort":48300,)"
              R"("controlPort":48301,"state":"streaming",)"
              R"("launchModes":["desktop","steam_big_picture","steam_game"],)"
              R"("gamepadDriver":{"name":"ViGEmBus","installed":true,"version":"1.22",)"
              R"("status":"ready"}})");
}

TEST(HostDescriptionTest, RestartsRecordedInThisRunCorrectTheDriver) {
    struct Case {
        const char* what;
        GamepadDriverReport report;
        std::string member;
    };
    // A pending removal turns an installed driver into restart_required, but once the driver is
    // gone the report stands. A pending installation reports installed and restart_required until
    // the driver is actually ready. A missing version is written as an empty string.
    const Case cases[] = {
        {"removal waiting for a restart",
         {.name = "V",
          .installed = true,
          .version = "1",
          .status = "ready",
          .uninstallNeedsRestart = true},
         R"({"name":"V","installed":true,"version":"1","status":"restart_required"})"},
        {"removal done",
         {.name = "V",
          .installed = false,
          .status = "not_installed",
          .uninstallNeedsRestart = true},
         R"({"name":"V","installed":false,"version":"","status":"not_installed"})"},
        {"installation waiting for a restart",
         {.name = "V", .installed = false, .status = "not_installed", .installNeedsRestart = true},
         R"({"name":"V","installed":true,"version":"","status":"restart_required"})"},
        {"installation already working",
         {.name = "V", .installed = true, .status = "ready", .installNeedsRestart = true},
         R"({"name":"V","installed":true,"version":"","status":"ready"})"},
        {"no restart recorded",
         {.name = "V", .installed = false, .status = "unavailable"},
         R"({"name":"V","installed":false,"version":"","status":"unavailable"})"},
    };
    for (const Case& driverCase : cases) {
        SCOPED_TRACE(driverCase.what);
        // Only state and driver are set; the other defaults give the desktop-only mode list that
        // the expected ending names.
        const std::string text = ComposeHostDescription(
            HostDescription{.state = "available", .gamepadDriver = driverCase.report});
        EXPECT_TRUE(text.ends_with(R"("launchModes":["desktop"],"gamepadDriver":)" +
                                   driverCase.member + "}"))
            << text;
    }
}

TEST(LaunchModeTest, ResolvesTheThreeModesAndRefusesEverythingElse) {
    struct Case {
        std::string_view text;
        std::optional<std::string> url;
    };
    // Empty and desktop give an empty URL. A game id must be decimal in 1 through 4294967295, the
    // 32-bit unsigned range, with no leading zero, sign or other character. Mode names must match
    // exactly in lower case with no trailing space.
    const Case cases[] = {
        {"", ""},
        {"desktop", ""},
        {"steam_big_picture", "steam://open/bigpicture"},
        {"steam_game:570", "steam://rungameid/570"},
        {"steam_game:4294967295", "steam://rungameid/4294967295"},
        {"steam_game:1", "steam://rungameid/1"},
        {"steam_game:0570", std::nullopt},
        {"steam_game:0", std::nullopt},
        {"steam_game:4294967296", std::nullopt},
        {"steam_game:12345678901", std::nullopt},
        {"steam_game:", std::nullopt},
        {"steam_game:57a", std::nullopt},
        {"steam_game:+570", std::nullopt},
        {"Desktop", std::nullopt},
        {"steam_big_picture ", std::nullopt},
    };
    for (const Case& modeCase : cases) {
        SCOPED_TRACE(modeCase.text);
        const std::optional<LaunchMode> mode = ResolveLaunchMode(modeCase.text);
        ASSERT_EQ(mode.has_value(), modeCase.url.has_value());
        if (mode) {
            EXPECT_EQ(mode->url, *modeCase.url);
        }
    }
    // An empty mode maps to the desktop profile, and every game id shares the one steam_game
    // profile.
    EXPECT_EQ(ResolveLaunchMode("")->profileKey, "desktop");
    EXPECT_EQ(ResolveLaunchMode("steam_big_picture")->profileKey, "steam_big_picture");
    EXPECT_EQ(ResolveLaunchMode("steam_game:570")->profileKey, "steam_game");
}

TEST(ControlServerStartTest, PortInUseClearsTheRunningFlag) {
    test::UserFolders folders;
    platform::Registry registry(platform::Registry::DefaultDatabasePath());
    SettingsStore settings(registry);
    // Port 0 takes a free port, which the server is then told to use so that its bind fails.
    std::optional<platform::Socket> taken = platform::ListenTcp(kLoopback, 0, 1);
    ASSERT_TRUE(taken);
    ControlServerContext context(settings, folders.data());
    context.bindAddress = kLoopback;
    context.port = platform::LocalPort(*taken);
    std::atomic<bool> running{true};
    ControlServer server(std::move(context), running);
    EXPECT_FALSE(server.Start());
    // A failed Start also clears the shared running flag.
    EXPECT_FALSE(running.load());
}

TEST(ControlServerStartTest, StopClosesBothSockets) {
    test::UserFolders folders;
    platform::Registry registry(platform::Registry::DefaultDatabasePath());
    SettingsStore settings(registry);
    ControlServerContext context(settings, folders.data());
    context.bindAddress = kLoopback;
    context.port = 0;
    std::atomic<bool> running{true};
    ControlServer server(std::move(context), running);
    ASSERT_TRUE(server.Start());
    const std::uint16_t port = server.port();
    // Port 0 was asked for, so port() must report the one actually bound.
    ASSERT_NE(port, 0);
    server.Stop();
    EXPECT_FALSE(running.load());
    // After Stop, a TCP connect fails and a UDP bind to the same number succeeds, so both sockets
    // have been released.
    EXPECT_EQ(platform::ConnectTcp(kLoopback, port, 1s, 1s).status,
              platform::ConnectStatus::Failed);
    EXPECT_TRUE(platform::BindUdp(kLoopback, port).has_value())
        << "the datagram port is free again";
}

}  // namespace
}  // namespace oru

// The control server on its own port 48301, with receivers whose TLS stacks are not ours:
// Python's ssl module (tests/integration/python_receiver.py) and gnutls-cli, each with a
// certificate of its own. Each test runs in a private network namespace with only loopback
// (tests/integration/in-private-network.sh), so the fixed ports are the namespace's.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/SettingsStore.h"
#include "app/UiLanguage.h"
#include "base/JsonFields.h"
#include "net/ControlServer.h"
#include "net/DeviceAuthorization.h"
#include "net/TlsIdentity.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/Signals.h"
#include "platform/System.h"
#include "tests/net/support/TlsTestPeers.h"
#include "tests/support/TestEnvironment.h"

namespace oru {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The longest time RunAndCapture gives an external peer process, python3 or gnutls-cli, to finish.
constexpr auto kPeerLimit = 60s;
// The server's answers are single JSON lines that end in a newline, and the tests compare them
// including that newline.
constexpr std::string_view kApproved = "{\"status\":\"approved\"}\n";
constexpr std::string_view kVerificationRequired =
    "{\"status\":\"receiver_verification_required\"}\n";

// Uses ORU_SOURCE_DIR when it is set; otherwise it climbs three levels from this file's path to
// the folder that holds tests.
fs::path SourceDirectory() {
    const char* source = std::getenv("ORU_SOURCE_DIR");
    return source != nullptr ? fs::path(source)
                             : fs::path(__FILE__).parent_path().parent_path().parent_path();
}

// A receiver's files: its certificate and key in PEM.
struct ReceiverFiles {
    test::TestCertificate certificate;
    fs::path certificateFile;
    fs::path keyFile;
};

// One call to postIdentityChange: the receiver's changed identity and the stream request that came
// with it, if there was one.
struct Posted {
    ReceiverIdentityChange change;
    std::optional<StreamRequest> request;
};

class ControlServerPeerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { platform::IgnoreBrokenPipes(); }

    void SetUp() override {
        // The check runs first, so nothing in the data directory, the language or the server is
        // touched outside a private namespace.
        if (const auto outside = test::OutsidePrivateNetwork()) {
            GTEST_SKIP() << "needs its own network namespace: " << *outside;
        }
        // English is selected so the server's texts match the expected strings; the previous
        // language is restored in TearDown.
        savedLanguage_ = ExchangeUiLanguage(kUiLanguageEnglish);
        hostFingerprint_ = OwnFingerprint(dataDirectory_);
        // Both receivers' fingerprints are pinned before the server starts, so their first
        // connection already counts as known.
        Approve(python_, "tv-python");
        Approve(gnutls_, "tv-gnutls");

        ControlServerContext context(settings_, dataDirectory_);
        // The server calls these callbacks and the test thread reads their vectors, so both sides
        // take mutex_. A stream is accepted only when the server marked it autoPairConfirmed;
        // otherwise it asks for a code.
        context.decideStream = [this](StreamRequest& request, std::chrono::milliseconds) {
            std::lock_guard lock(mutex_);
            decided_.push_back(request);
            return request.autoPairConfirmed ? kDecisionAccepted : kDecisionCodeRequired;
        };
        context.postIdentityChange = [this](const ReceiverIdentityChange& change,
                                            std::optional<StreamRequest> request) {
            std::lock_guard lock(mutex_);
            posted_.push_back(Posted{change, std::move(request)});
            return true;
        };
        context.isSteamInstalled = [] { return false; };
        // running_ stays true for the whole test; the server is stopped by destroying it.
        server_ = std::make_unique<ControlServer>(std::move(context), running_);
        // kControlServerPort is fixed, so this works only because the namespace has no other
        // listener.
        ASSERT_TRUE(server_->Start()) << "port 48301 is the namespace's own";
        ASSERT_EQ(server_->port(), kControlServerPort);
    }

    void TearDown() override {
        // The server is destroyed before the language is restored. savedLanguage_ is empty when
        // SetUp skipped before exchanging it, and then nothing is restored.
        server_.reset();
        if (savedLanguage_) {
            ExchangeUiLanguage(*savedLanguage_);
        }
    }

    ReceiverFiles NewReceiver(const std::string& name) {
        // The certificate is valid from an hour ago until an hour from now. Its PEM files are
        // written to name.crt and name.key in the test root.
        ReceiverFiles files{
            test::MakeCertificate(std::chrono::hours(-1), std::chrono::hours(1), name),
            folders_.root() / (name + ".crt"), folders_.root() / (name + ".key")};
        test::WriteFileText(files.certificateFile, files.certificate.certificatePem);
        test::WriteFileText(files.keyFile, files.certificate.keyPem);
        return files;
    }

    void Approve(const ReceiverFiles& receiver, std::string_view deviceId) {
        AcceptReceiverIdentity(
            dataDirectory_,
            ReceiverIdentityChange("127.0.0.1", "", receiver.certificate.fingerprint,
                                   std::string(deviceId), "initial"));
    }

    // The Python receiver's report, one JSON object.
    std::string Python(const std::vector<std::string>& arguments) {
        std::vector<std::string> argv = {
            "python3",
            (SourceDirectory() / "tests" / "integration" / "python_receiver.py").string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        // When the script fails or exits with a non-zero code, a non-fatal failure is recorded and
        // its output, or an empty string, is still returned. The JSON checks that follow then fail
        // on their own.
        const std::optional<platform::CapturedRun> run = platform::RunAndCapture(argv, kPeerLimit);
        EXPECT_TRUE(run && run->exitCode == 0) << "python_receiver.py failed";
        return run ? run->output : std::string();
    }

    std::vector<std::string> PythonAsks(const ReceiverFiles& receiver, const std::string& request) {
        return {"--cert",    receiver.certificateFile.string(),
                "--key",     receiver.keyFile.string(),
                "--request", request};
    }

    struct GnutlsRun {
        bool finished = false;
        int exitCode = -1;
        std::string answer;
        std::string log;
    };

    // gnutls-cli with the request on its standard input; its end of input ends the sending.
    GnutlsRun Gnutls(const ReceiverFiles& receiver, const std::string& request) {
        const fs::path log = folders_.root() / "gnutls.log";
        // In sh -c the word after the script is $0. $1 to $4 then hold the request, the log path,
        // the certificate and the key. Passing them as arguments keeps the JSON quotes out of the
        // script text. printf '%s' adds no newline. --no-ca-verification has gnutls-cli accept the
        // server certificate without a CA check.
        const std::vector<std::string> argv = {
            "sh",
            "-c",
            "printf '%s' \"$1\" | gnutls-cli --no-ca-verification --logfile=\"$2\" "
            "--x509certfile=\"$3\" --x509keyfile=\"$4\" --port=48301 127.0.0.1",
            "sh",
            request,
            log.string(),
            receiver.certificateFile.string(),
            receiver.keyFile.string()};
        const std::optional<platform::CapturedRun> run = platform::RunAndCapture(argv, kPeerLimit);
        // When the run does not complete, finished stays false and exitCode stays -1. The log is
        // read in either case and is empty when gnutls-cli wrote none.
        GnutlsRun result;
        if (run) {
            result.finished = true;
            result.exitCode = run->exitCode;
            result.answer = run->output;
        }
        result.log = test::ReadFileText(log).value_or("");
        return result;
    }

    // Returns a copy taken under the lock, so the caller never reads the vector while the server
    // appends to it.
    std::vector<StreamRequest> Decided() {
        std::lock_guard lock(mutex_);
        return decided_;
    }
    std::vector<Posted> PostedChanges() {
        std::lock_guard lock(mutex_);
        return posted_;
    }

    test::UserFolders folders_;
    platform::Registry registry_{platform::Registry::DefaultDatabasePath()};
    SettingsStore settings_{registry_};
    fs::path dataDirectory_ = folders_.data() / "ORU Stream Host" / "oru-engine";
    std::optional<std::uint32_t> savedLanguage_;
    std::string hostFingerprint_;
    // These initializers call NewReceiver, which uses folders_, so they must stay declared after
    // folders_.
    ReceiverFiles python_ = NewReceiver("python-receiver");
    ReceiverFiles gnutls_ = NewReceiver("gnutls-receiver");
    std::mutex mutex_;
    std::vector<StreamRequest> decided_;
    std::vector<Posted> posted_;
    std::atomic<bool> running_{true};
    // Declared last, so it is destroyed before the mutex and the vectors its callbacks use;
    // TearDown also resets it explicitly.
    std::unique_ptr<ControlServer> server_;
};

TEST_F(ControlServerPeerTest, PythonReceiverPollsItsStatusAndGetsACompleteAnswer) {
    const std::string report = Python(
        PythonAsks(python_, R"({"product":"ORU Stream Receiver","command":"authorizationStatus",)"
                            R"("protocolVersion":2,"receiverId":"tv-python"})"
                            "\n"));
    EXPECT_EQ(JsonFieldText(report, "line"), kApproved) << report;
    // restLength 0 means nothing came after the answer line.
    EXPECT_EQ(JsonFieldInt(report, "restLength", -1), 0) << report;
    EXPECT_EQ(JsonFieldText(report, "cleanClose"), "true")
        << "the answer ends with the TLS close alert: " << report;
}

TEST_F(ControlServerPeerTest, PythonReceiverStreamRequestIsConfirmedOnItsOwnControlPort) {
    // The receiver also plays its control port 28001, with the same identity, and holds the
    // code it types in lower case with a hyphen.
    std::vector<std::string> arguments = PythonAsks(
        python_, R"({"product":"ORU Stream Receiver","command":"startCast","protocolVersion":3,)"
                 R"("receiverId":"tv-python","accessCode":"K7M2","receiverName":"Python TV",)"
                 R"("launchMode":"desktop","sessionWidth":1280,"sessionHeight":720})"
                 "\n");
    // The script also listens on port 28001 for the Host's call back. The --pairing-code value is
    // the access code K7M2 in the lower-case, hyphenated form the receiver keeps.
    arguments.insert(arguments.end(),
                     {"--pairing-port", "28001", "--pairing-code", "k7-m2", "--host-identity",
                      (dataDirectory_ / kTlsIdentityFileName).string()});
    const std::string report = Python(arguments);

    EXPECT_EQ(JsonFieldText(report, "line"), "{\"status\":\"accepted\",\"message\":\"\"}\n")
        << report;
    EXPECT_EQ(JsonFieldText(report, "pairingRequestLine"), "POST /v1/pair/automatic HTTP/1.1")
        << "the Host called back with its own identity: " << report;
    EXPECT_EQ(JsonFieldText(report, "pairingBody"), "{}");
    const std::vector<StreamRequest> decided = Decided();
    ASSERT_EQ(decided.size(), 1u);
    // The stream was accepted through the decideStream callback only because the call back on
    // 28001 had set autoPairConfirmed.
    EXPECT_TRUE(decided.front().autoPairConfirmed);
    EXPECT_EQ(decided.front().receiverName, "Python TV");
    EXPECT_EQ(decided.front().peerAddress, "127.0.0.1");
}

TEST_F(ControlServerPeerTest, PythonReceiverWithANewKeyIsSentToReview) {
    // This new certificate claims the device id tv-python, which is pinned to python_'s
    // fingerprint.
    const ReceiverFiles stranger = NewReceiver("python-stranger");
    const std::string report = Python(PythonAsks(
        stranger, R"({"product":"ORU Stream Receiver","command":"startCast","protocolVersion":3,)"
                  R"("receiverId":"tv-python","accessCode":"K7M2","receiverName":"Python TV"})"
                  "\n"));
    EXPECT_EQ(JsonFieldText(report, "line"), kVerificationRequired) << report;
    // A receiver under review never reaches decideStream. Instead one identity change is posted,
    // with the new fingerprint, the pinned one and the stream request.
    EXPECT_TRUE(Decided().empty());
    const std::vector<Posted> posted = PostedChanges();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted.front().change.fingerprint, stranger.certificate.fingerprint)
        << "both TLS stacks see the same key";
    EXPECT_EQ(posted.front().change.previousFingerprint, python_.certificate.fingerprint);
    ASSERT_TRUE(posted.front().request.has_value());
    EXPECT_EQ(posted.front().request->receiverName, "Python TV");
}

TEST_F(ControlServerPeerTest, PythonReceiverGetsTheWholeNetworkTest) {
    const std::string report = Python(PythonAsks(
        python_, R"({"product":"ORU Stream Receiver","command":"networkTest","protocolVersion":3,)"
                 R"("receiverId":"tv-python","responseLength":4194304})"
                 "\n"));
    EXPECT_EQ(JsonFieldText(report, "line"), "{\"contentLength\":4194304}\n") << report;
    // The answer line is followed by exactly 4194304 bytes, and restIsS says that every one of
    // them is an 'S'.
    EXPECT_EQ(JsonFieldInt(report, "restLength", -1), 4194304) << report;
    EXPECT_EQ(JsonFieldText(report, "restIsS"), "true") << report;
}

TEST_F(ControlServerPeerTest, PythonReceiverFindsTheHostByDatagram) {
    const std::string report =
        Python({"--discover", "--request",
                R"({"product":"ORU Stream Receiver","command":"discover","protocolVersion":"3"})"});
    // The reply datagram must come from the control port, 48301.
    EXPECT_EQ(JsonFieldInt(report, "sourcePort", 0), 48301) << report;
    const std::string name = platform::ComputerName().value_or("Windows PC");
    EXPECT_EQ(JsonFieldText(report, "datagram"),
              R"({"product":"ORU Stream Host","name":")" + name + R"(","hostId":")" +
                  settings_.GetHostClientId() +
                  R"(","os":"windows","appVersion":"0.3.62","protocolVersion":3,)"
                  R"("enginePort":48300,"controlPort":48301,"state":"available",)"
                  R"("launchModes":["desktop"],"gamepadDriver":{"name":"","installed":false,)"
                  R"("version":"","status":"unknown"}})")
        << report;
}

TEST_F(ControlServerPeerTest, ASlowReceiverDoesNotKeepOthersFromBeingServed) {
    // One receiver sends a byte every 1.9 s, each within the 2 s that a single receive may
    // wait, during the handshake or during its request; meanwhile another receiver asks for
    // its status and a third looks for the Host by datagram.
    const char* phases[] = {"handshake", "request"};
    const std::string poll = R"({"command":"authorizationStatus","receiverId":"tv-python"})"
                             "\n";
    const std::string discover =
        R"({"product":"ORU Stream Receiver","command":"discover","protocolVersion":3})";
    // Each phase makes the script trickle the same poll request during a different stage of the
    // connection.
    for (const char* phase : phases) {
        SCOPED_TRACE(phase);
        const fs::path ready = folders_.root() / (std::string(phase) + ".ready");
        std::vector<std::string> slow = PythonAsks(python_, poll);
        slow.insert(slow.end(),
                    {"--trickle", "1.9", "--trickle-phase", phase, "--ready-file", ready.string()});
        std::string slowReport;
        // The script creates the ready file once it starts sending slowly. The thread is joined
        // before FAIL, because destroying a joinable std::thread calls std::terminate.
        std::thread slowReceiver([&] { slowReport = Python(slow); });
        if (!test::Eventually([&] { return fs::exists(ready); }, kPeerLimit)) {
            slowReceiver.join();
            FAIL() << "the slow receiver did not start sending: " << slowReport;
        }

        // The server holds the slow one until its deadline at the most, then serves the others
        // well within their own patience.
        const std::string other = Python(PythonAsks(python_, poll));
        const std::string found = Python({"--discover", "--request", discover});
        slowReceiver.join();

        EXPECT_EQ(JsonFieldText(other, "line"), kApproved) << other;
        EXPECT_NE(JsonFieldText(found, "datagram").find(R"("product":"ORU Stream Host")"),
                  std::string::npos)
            << found;
        // The server must have closed the slow connection before the whole payload was sent.
        EXPECT_EQ(JsonFieldText(slowReport, "closedByServer"), "true") << slowReport;
        EXPECT_LT(JsonFieldInt(slowReport, "bytesSent", -1),
                  JsonFieldInt(slowReport, "payloadLength", -1))
            << "the server ended the slow receiver's connection before it had sent everything: "
            << slowReport;
    }
}

TEST_F(ControlServerPeerTest, GnutlsReceiverWithoutLineFeedIsServedWhenItStopsSending) {
    // Unlike the Python requests, this poll has no trailing newline; gnutls-cli's end of input is
    // what ends the request.
    const std::string poll = R"({"command":"authorizationStatus","receiverId":"tv-gnutls"})";
    struct Case {
        const char* what;
        const ReceiverFiles* receiver;
        bool denied;
        std::string expected;
    };
    const ReceiverFiles stranger = NewReceiver("gnutls-stranger");
    // The order matters. The stranger is first only under review, and the denial is recorded just
    // before the third case. ClearDenial afterwards removes it.
    const Case cases[] = {
        {"approved receiver", &gnutls_, false, std::string(kApproved)},
        {"receiver under review", &stranger, false, std::string(kVerificationRequired)},
        {"receiver the user refused", &stranger, true, "{\"status\":\"denied\"}\n"},
    };
    for (const Case& gnutlsCase : cases) {
        SCOPED_TRACE(gnutlsCase.what);
        if (gnutlsCase.denied) {
            // The denial is recorded for the stranger's fingerprint at the epoch currently stored
            // in the data directory.
            RecordDenial(stranger.certificate.fingerprint, ReadEpoch(dataDirectory_));
        }
        const GnutlsRun run = Gnutls(*gnutlsCase.receiver, poll);
        ASSERT_TRUE(run.finished) << "gnutls-cli did not finish";
        EXPECT_EQ(run.answer, gnutlsCase.expected) << run.log;
        EXPECT_EQ(run.exitCode, 0) << "gnutls-cli saw a clean end: " << run.log;
        // GnuTLS names the server's key by the SHA-256 of its SubjectPublicKeyInfo, which is
        // the Host's fingerprint.
        EXPECT_NE(run.log.find("sha256:" + hostFingerprint_), std::string::npos) << run.log;
    }
    ClearDenial(stranger.certificate.fingerprint);
}

}  // namespace
}  // namespace oru

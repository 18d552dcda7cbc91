/*
 * Drives RunNetworkTest against a MemoryReceiver with canned answers per path and a scripted
 * clock, then checks the report text, the order of requests, the rate and bitrate arithmetic, and
 * how failures and identity changes end a run. The fixture installs successful answers for
 * /v1/info, /v1/capabilities and /v1/network-test, and tests override single paths through On
 * before calling Run. The UI language is English while each test runs and is restored afterwards,
 * so the English strings in the expectations hold. Run copies a four-entry clock script into the
 * now callback, so every call of Run starts again from the first reading.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/UiLanguage.h"
#include "net/NetworkTest.h"
#include "tests/net/support/MemoryReceiver.h"

namespace oru {
namespace {

using test::Answer;
using test::MemoryReceiver;
using namespace std::chrono_literals;

// Reports a downstream link of 866700 kbps, which the report prints as 866.7 Mbps;
// ReceiverLinkFieldsAreOptional shows that streamSettings is not needed for the run to succeed.
constexpr const char* kCapabilities =
    R"({"streamSettings":{"width":1920},"network":{"transport":"wifi","downstreamKbps":866700}})";
// 4194304 is the exact size of the uploaded body (4 MiB of 'S'); ReceiverAnswersThatEndTheTest
// shows that any other count fails the run.
constexpr const char* kAllReceived = R"({"receivedBytes":4194304})";

LocalNetworkStatus Network() {
    LocalNetworkStatus network;
    network.found = true;
    network.adapterName = "wlan0";
    network.address = "192.168.1.20";
    network.prefixLength = 24;
    network.hint = "If devices are not found, make sure both are on the same LAN.";
    return network;
}

// A receiver in memory and a clock that reads the given offsets in turn: the start and end
// of "/v1/info", then the start and end of the upload.
class NetworkTestTest : public ::testing::Test {
  protected:
    NetworkTestTest() {
        // Default answers for a successful run; tests replace one path at a time through On.
        receiver_.On("/v1/info", {Answer(200, R"({"protocolVersion":2,"device":"Den TV"})")});
        receiver_.On("/v1/capabilities", {Answer(200, kCapabilities)});
        receiver_.On("/v1/network-test", {Answer(200, kAllReceived)});
    }
    ~NetworkTestTest() override { ExchangeUiLanguage(savedLanguage_); }

    NetworkTestResult Run(std::chrono::microseconds roundTrip, std::chrono::microseconds upload) {
        // An arbitrary base time, since only the differences between readings matter; with
        // roundTrip 12500us the report shows a control RTT of 12.5 ms.
        const auto start = std::chrono::steady_clock::time_point(1h);
        std::vector<std::chrono::steady_clock::time_point> readings = {
            start, start + roundTrip, start + 1s, start + 1s + upload};
        std::size_t next = 0;
        return RunNetworkTest(
            "192.168.1.50", "K7M2", Network(),
            NetworkTestServices{.send = receiver_.Sender(),
                                .now = [readings, next]() mutable { return readings.at(next++); }});
    }

    MemoryReceiver receiver_;

  private:
    // Initialised before the constructor body runs, so English is set before any test code; the
    // destructor passes the returned value back to ExchangeUiLanguage, so a language set inside a
    // test does not carry over into the next one.
    std::uint32_t savedLanguage_ = ExchangeUiLanguage(kUiLanguageEnglish);
};

TEST_F(NetworkTestTest, ReportsEveryLineInOrderWithTheLiteralLabels) {
    // 4194304 bytes over 2 s gives 4194304 × 8 / 2 / 1e6 = 16.777216 Mbps, printed as 16.7772; 70
    // % of that, 11.74, truncates to 11.
    const NetworkTestResult result = Run(12500us, 2s);
    ASSERT_TRUE(result.success) << result.message;
    // Compared byte for byte, including the mixed-language labels, the missing space after "RTT:"
    // and "bitrate:", and the CRLF line ends.
    EXPECT_EQ(result.message,
              "PC: wlan0 192.168.1.20/24\r\n"
              "PC → Receiver: 16.7772 Mbps\r\n"
              "Control RTT:12.5 ms\r\n"
              "Koneksi Receiver: wifi\r\n"
              "Link dilaporkan Android: 866.7 Mbps\r\n"
              "Suggested maximum target bitrate:11 Mbps\r\n"
              "\r\n"
              "Port media: 48300 TCP/UDP\r\n"
              "Discovery Host: 48301 UDP\r\n"
              "Discovery Receiver: 48201 UDP\r\n"
              "\r\n"
              "Tip: If devices are not found, make sure both are on the same LAN.\r\n");

    // After the switch to Indonesian, these lines still carry the same labels, so they do not
    // follow the UI language.
    ExchangeUiLanguage(kUiLanguageIndonesian);
    const NetworkTestResult indonesian = Run(12500us, 2s);
    EXPECT_NE(indonesian.message.find("\r\nPC → Receiver: 16.7772 Mbps\r\n"), std::string::npos);
    EXPECT_NE(indonesian.message.find("\r\nKoneksi Receiver: wifi\r\n"), std::string::npos);
    EXPECT_NE(indonesian.message.find("\r\nPort media: 48300 TCP/UDP\r\n"), std::string::npos);
}

TEST_F(NetworkTestTest, AsksInOrderAndUploadsTheWholePayload) {
    ASSERT_TRUE(Run(1ms, 1s).success);
    // Info is fetched first without a token; capabilities and the upload then use the pairing
    // code.
    ASSERT_EQ(receiver_.Paths(), (std::vector<std::string>{"GET /v1/info", "GET /v1/capabilities",
                                                           "POST /v1/network-test"}));
    const ControlRequest& info = receiver_.requests[0];
    EXPECT_EQ(info.token, "");
    EXPECT_EQ(info.timeout, 5000ms);
    EXPECT_EQ(receiver_.requests[1].token, "K7M2");
    EXPECT_EQ(receiver_.requests[1].timeout, 5000ms);
    const ControlRequest& upload = receiver_.requests[2];
    EXPECT_EQ(upload.token, "K7M2");
    // The control requests get 5 s, while the 4 MiB upload gets 15 s.
    EXPECT_EQ(upload.timeout, 15000ms);
    EXPECT_EQ(upload.body, std::string(4'194'304, 'S'));
}

TEST_F(NetworkTestTest, RateAndSuggestionFollowTheUploadTime) {
    struct Case {
        std::chrono::microseconds upload;
        const char* rateLine;
        const char* suggestionLine;
    };
    // Each row follows rate = 33554432 bits / upload seconds / 1e6 and suggestion = 70 % of the
    // rate, truncated; the 100 ms row shows the cap, where 335.5 × 0.7 ≈ 234.9 becomes 100.
    const Case cases[] = {
        {2s, "PC → Receiver: 16.7772 Mbps\r\n", "bitrate:11 Mbps\r\n"},
        {100ms, "PC → Receiver: 335.544 Mbps\r\n", "bitrate:100 Mbps\r\n"},
        // 70 % of 2.2 Mbps is 1: the suggestion never goes below 3.
        {15s, "PC → Receiver: 2.23696 Mbps\r\n", "bitrate:3 Mbps\r\n"},
        // 5.59 Mbps: 3.9 truncates to 3.
        {6s, "PC → Receiver: 5.59241 Mbps\r\n", "bitrate:3 Mbps\r\n"},
        {4s, "PC → Receiver: 8.38861 Mbps\r\n", "bitrate:5 Mbps\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rateLine);
        // A fixed 1 ms RTT leaves the upload time as the only input that varies.
        const NetworkTestResult result = Run(1ms, c.upload);
        ASSERT_TRUE(result.success) << result.message;
        EXPECT_NE(result.message.find(c.rateLine), std::string::npos) << result.message;
        EXPECT_NE(result.message.find(c.suggestionLine), std::string::npos) << result.message;
    }
    // The helpers take seconds and Mbps directly, and they give the same values the full report
    // prints.
    EXPECT_DOUBLE_EQ(NetworkTestRateMbps(2.0), 16.777216);
    EXPECT_DOUBLE_EQ(NetworkTestRateMbps(0.1), 335.54432);
    EXPECT_EQ(SuggestedBitrateMbps(16.777216), 11);
    EXPECT_EQ(SuggestedBitrateMbps(335.54432), 100);
}

TEST_F(NetworkTestTest, ReceiverAnswersThatEndTheTest) {
    struct Case {
        const char* name;
        const char* path;
        ControlResponse answer;
        std::string message;
    };
    // Only a 404 on the upload gets its own wording. A count that is off in either direction, a
    // body that does not parse and a count given as text all report incomplete data, and other
    // failures pass the sender's error text through unchanged.
    const Case cases[] = {
        {"no endpoint", "/v1/network-test", Answer(404, R"({"error":"not_found"})"),
         "Speed testing is not available on this receiver yet. Update ORU Stream on the Android "
         "device."},
        {"one byte short", "/v1/network-test", Answer(200, R"({"receivedBytes":4194303})"),
         "The receiver did not receive all test data."},
        {"one byte more", "/v1/network-test", Answer(200, R"({"receivedBytes":4194305})"),
         "The receiver did not receive all test data."},
        {"garbage answer", "/v1/network-test", Answer(200, "\x01\xffnot json at all"),
         "The receiver did not receive all test data."},
        {"count as text", "/v1/network-test", Answer(200, R"({"receivedBytes":"lots"})"),
         "The receiver did not receive all test data."},
        {"upload fails", "/v1/network-test", Answer(0, "", "Receiver connection timed out"),
         "Receiver connection timed out"},
        {"server error", "/v1/network-test",
         Answer(500, "", "Receiver rejected request (HTTP 500): "),
         "Receiver rejected request (HTTP 500): "},
        {"info fails", "/v1/info", Answer(0, "", "Receiver connection failed"),
         "Receiver connection failed"},
        {"capabilities refused", "/v1/capabilities", Answer(401, "", "Wrong code"), "Wrong code"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All three paths are reset on each pass because receiver_ lives across iterations, and
        // the previous case's override would otherwise remain; this info answer has no
        // protocolVersion, yet in each case only the overridden path makes the run fail.
        receiver_.On("/v1/info", {Answer(200, R"({"device":"Den TV"})")});
        receiver_.On("/v1/capabilities", {Answer(200, kCapabilities)});
        receiver_.On("/v1/network-test", {Answer(200, kAllReceived)});
        receiver_.On(c.path, {c.answer});
        const NetworkTestResult result = Run(1ms, 1s);
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.message, c.message);
    }
}

TEST_F(NetworkTestTest, AnUnknownReceiverKeyIsHandedOnForReview) {
    // With hasIdentityChange set, the response stands for a receiver that presents an unknown key;
    // the run stops and returns the change for the caller to confirm.
    ControlResponse changed = Answer(0, "", "Receiver identity changed");
    changed.hasIdentityChange = true;
    changed.identityChange =
        ReceiverIdentityChange("192.168.1.50", "", std::string(64, 'a'), "tv-1", "epoch-1");
    receiver_.On("/v1/capabilities", {changed});
    const NetworkTestResult result = Run(1ms, 1s);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "Receiver identity changed");
    ASSERT_TRUE(result.identityChange.has_value());
    EXPECT_EQ(result.identityChange->fingerprint, std::string(64, 'a'));
    EXPECT_EQ(receiver_.Paths().size(), 2u) << "nothing is uploaded to an unconfirmed receiver";
}

TEST_F(NetworkTestTest, ReceiverLinkFieldsAreOptional) {
    struct Case {
        const char* capabilities;
        const char* transportLine;
        bool linkLine;
    };
    // An empty or missing transport, or a network that is not an object, prints "unknown". The
    // link line appears only when downstreamKbps is positive, and none of these cases fails the
    // run.
    const Case cases[] = {
        {R"({"network":{"transport":"ethernet","downstreamKbps":1000000}})",
         "Koneksi Receiver: ethernet\r\n", true},
        {R"({"network":{"transport":"","downstreamKbps":-5}})", "Koneksi Receiver: unknown\r\n",
         false},
        {R"({"network":{"downstreamKbps":0}})", "Koneksi Receiver: unknown\r\n", false},
        {R"({"network":"wifi"})", "Koneksi Receiver: unknown\r\n", false},
        {R"({})", "Koneksi Receiver: unknown\r\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capabilities);
        // Only capabilities is replaced; info and the upload keep the fixture's successful
        // answers.
        receiver_.On("/v1/capabilities", {Answer(200, c.capabilities)});
        const NetworkTestResult result = Run(1ms, 1s);
        ASSERT_TRUE(result.success) << result.message;
        EXPECT_NE(result.message.find(c.transportLine), std::string::npos) << result.message;
        EXPECT_EQ(result.message.find("Link dilaporkan Android: ") != std::string::npos, c.linkLine)
            << result.message;
    }
}

}  // namespace
}  // namespace oru

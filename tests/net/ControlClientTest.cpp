/*
 * Tests the control client: composing the HTTP/1.1 request text, parsing response framing, and
 * SendControlRequest end to end over TLS against a test::FakeReceiver on loopback. The fixture
 * gives each test its own registry-backed settings, data directory, receiver certificate and
 * English interface text. The identity tests follow one sequence. An unauthenticated GET /v1/info
 * is sent without a pin check and teaches the device id. Later requests to an untrusted
 * fingerprint are refused with an identity change, which AcceptReceiverIdentity can then accept.
 * Other tests cover approval retries, error messages, the response size limit, and whether broken
 * or unreachable peers leave descriptors or threads behind.
 */
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/SettingsStore.h"
#include "app/UiLanguage.h"
#include "base/HashSuffix.h"
#include "net/ControlClient.h"
#include "net/DeviceAuthorization.h"
#include "net/TlsIdentity.h"
#include "platform/Registry.h"
#include "platform/Signals.h"
#include "platform/Socket.h"
#include "platform/System.h"
#include "tests/net/support/TlsTestPeers.h"
#include "tests/support/TestEnvironment.h"

namespace oru {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kLoopback = "127.0.0.1";
constexpr std::string_view kApprovalRequired = R"({"error":"device_approval_required"})";
// Short enough that stalled and silent peers fail quickly.
constexpr auto kShortTimeout = 300ms;

// Every request goes to loopback with the short timeout; token and body default to empty.
ControlRequest Request(std::string method, std::string path, std::string token = "",
                       std::string body = "") {
    return ControlRequest{.address = std::string(kLoopback),
                          .token = std::move(token),
                          .method = std::move(method),
                          .path = std::move(path),
                          .body = std::move(body),
                          .timeout = kShortTimeout};
}

// Searching for "\r\n" plus the name anchors the match at a header line start, so the request line
// cannot match. The value runs to the next CRLF, or to the end when none follows, since substr
// clamps an oversized count. An absent header gives an empty string.
std::string HeaderValue(std::string_view requestText, std::string_view name) {
    const std::string prefix = "\r\n" + std::string(name) + ": ";
    const std::size_t at = requestText.find(prefix);
    if (at == std::string_view::npos) {
        return {};
    }
    const std::size_t start = at + prefix.size();
    return std::string(requestText.substr(start, requestText.find("\r\n", start) - start));
}

// Writes until all bytes are out and stops quietly on any error. Broken peers write into
// connections the client may already have closed.
void WriteRaw(ssl_st* ssl, std::string_view text) {
    while (!text.empty()) {
        const int written = SSL_write(ssl, text.data(), static_cast<int>(text.size()));
        if (written <= 0) {
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

// Holds the connection open, silent, until the client gives up and closes it.
void AwaitClientClose(ssl_st* ssl) {
    char byte = 0;
    // SSL_read returns zero or less once the client closes or the connection fails, which ends the
    // wait.
    while (SSL_read(ssl, &byte, 1) > 0) {
    }
}

// Counts directory entries. On /proc/self/fd and /proc/self/task this gives the process's open
// descriptors and threads, which is Linux-specific.
std::size_t EntriesIn(const char* folder) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) {
        ++count;
    }
    return count;
}

// The iterator's own descriptor is counted each time, so only the difference between two readings
// matters.
std::size_t OpenDescriptors() {
    return EntriesIn("/proc/self/fd");
}

// ThreadSanitizer starts a helper thread of its own at a moment of its choosing, so the
// thread count says nothing about our threads in that build.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kCountsThreads = false;
#else
constexpr bool kCountsThreads = true;
#endif
#else
// Without __has_feature no ThreadSanitizer build is detected, so threads are counted.
constexpr bool kCountsThreads = true;
#endif

// A joined thread can linger in /proc for a moment after pthread_join returns.
std::size_t SettledThreadCount(std::size_t expected) {
    // Polls up to 100 times at 10 ms intervals, about one second. It returns the last count even
    // on a mismatch, so a real leak still fails the comparison.
    std::size_t count = EntriesIn("/proc/self/task");
    for (int tries = 0; count != expected && tries < 100; ++tries) {
        std::this_thread::sleep_for(10ms);
        count = EntriesIn("/proc/self/task");
    }
    return count;
}

class ControlClientTest : public ::testing::Test {
  protected:
    // Set once per suite, so that writing to a peer that has already closed, as the endless-answer
    // handler does, ends in an error rather than a broken-pipe signal.
    static void SetUpTestSuite() { platform::IgnoreBrokenPipes(); }

    ControlClientTest() {
        // Opens the registry (and its journal files) before any descriptor is counted.
        settings_.GetHostClientId();
    }
    // Restores the language that savedLanguage_ replaced when the fixture was built.
    ~ControlClientTest() override { ExchangeUiLanguage(savedLanguage_); }

    // The 10 ms retry delay keeps approval retries quick in every test that does not set its own.
    ControlClientContext Context(std::uint16_t port) {
        ControlClientContext context(settings_, dataDirectory_);
        context.port = port;
        context.approvalRetryDelay = 10ms;
        return context;
    }

    ControlResponse Send(std::uint16_t port, const ControlRequest& request) {
        return SendControlRequest(Context(port), request);
    }

    // Trusts the certificate's fingerprint for loopback, with no previous fingerprint or device
    // id, at the current epoch. Requests then pass the pin check without a first-contact exchange.
    void Trust(const test::TestCertificate& certificate) {
        AcceptReceiverIdentity(dataDirectory_, ReceiverIdentityChange(std::string(kLoopback), "",
                                                                      certificate.fingerprint, "",
                                                                      ReadEpoch(dataDirectory_)));
    }

    // The learned device id is stored under "ReceiverIdentity" plus the address hash; empty means
    // nothing has been learned.
    std::string StoredDeviceId() {
        return settings_.ReadString("ReceiverIdentity" + HashSuffix(kLoopback), "");
    }

    // Messages from the text table come in the interface language; these tests read English.
    std::uint32_t savedLanguage_ = ExchangeUiLanguage(kUiLanguageEnglish);
    // Declaration order matters: dataDirectory_ is built from folders_, and settings_ is built on
    // registry_, so each must follow what it uses.
    test::UserFolders folders_;
    platform::Registry registry_{platform::Registry::DefaultDatabasePath()};
    SettingsStore settings_{registry_};
    std::filesystem::path dataDirectory_ = folders_.data() / "ORU Stream Host" / "oru-engine";
    test::TestCertificate receiverCertificate_ = test::MakeCertificate();
};

// Header lines come in a fixed order. Authorization appears only when a token is set. Content-Type
// and Content-Length are always sent, even on a GET with an empty body.
TEST(ComposeControlRequestTest, WritesTheHeaderLinesInOrder) {
    struct Case {
        ControlRequest request;
        std::string expected;
    };
    const Case cases[] = {
        {ControlRequest{.address = "192.168.1.40",
                        .token = "tok-7Q",
                        .method = "POST",
                        .path = "/v1/pair/automatic",
                        .body = R"({"code":"K7QX"})"},
         "POST /v1/pair/automatic HTTP/1.1\r\n"
         "Host: 192.168.1.40\r\n"
         "Connection: close\r\n"
         "Accept: application/json\r\n"
         "Authorization: Bearer tok-7Q\r\n"
         "X-Oru-Request-Id: {6F9619FF-8B86-D011-B42D-00C04FC964FF}\r\n"
         "X-Oru-Device-Name: DESK-7\r\n"
         "X-Oru-Device-Id: {0A1B2C3D-0000-4000-8000-00000000ABCD}\r\n"
         "Content-Type: application/json\r\n"
         "Content-Length: 15\r\n"
         "\r\n"
         R"({"code":"K7QX"})"},
        {ControlRequest{.address = "10.0.0.5", .method = "GET", .path = "/v1/info"},
         "GET /v1/info HTTP/1.1\r\n"
         "Host: 10.0.0.5\r\n"
         "Connection: close\r\n"
         "Accept: application/json\r\n"
         "X-Oru-Request-Id: {6F9619FF-8B86-D011-B42D-00C04FC964FF}\r\n"
         "X-Oru-Device-Name: DESK-7\r\n"
         "X-Oru-Device-Id: {0A1B2C3D-0000-4000-8000-00000000ABCD}\r\n"
         "Content-Type: application/json\r\n"
         "Content-Length: 0\r\n"
         "\r\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ComposeControlRequest(c.request, "{6F9619FF-8B86-D011-B42D-00C04FC964FF}",
                                        "DESK-7", "{0A1B2C3D-0000-4000-8000-00000000ABCD}"),
                  c.expected)
            << c.request.method << " " << c.request.path;
    }
}

// Content-Length counts UTF-8 bytes, not characters. The body has 13 characters, but ö and ß take
// two bytes each, giving 15.
TEST(ComposeControlRequestTest, CountsTheBodyInBytes) {
    const ControlRequest request{.address = "10.0.0.5",
                                 .method = "POST",
                                 .path = "/v1/oru-cast",
                                 .body = "{\"n\":\"Größe\"}"};
    const std::string text = ComposeControlRequest(request, "{ID}", "PC", "{C}");
    EXPECT_NE(text.find("\r\nContent-Length: 15\r\n\r\n{\"n\":\"Größe\"}"), std::string::npos)
        << text;
}

// The text must start with "HTTP/1.1 " or "HTTP/1.0 " exactly; HTTP/2, lower case and a leading
// space are refused. The status comes from at most three leading digits: 2004 gives 200, 20x gives
// 20, and no digits gives 0. The body is everything after the first CRLF CRLF, and Content-Length
// is ignored. Bare LF line ends and a missing blank line are refused.
TEST(ParseControlResponseTest, StatusAndBodyFollowTheFraming) {
    struct Case {
        std::string_view text;
        bool valid;
        std::int32_t status;
        std::string_view body;
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"ok\":true}", true, 200,
         "{\"ok\":true}"},
        {"HTTP/1.0 404 Not Found\r\n\r\n", true, 404, ""},
        {"HTTP/1.1 20\r\n\r\nx", true, 20, "x"},             // short status
        {"HTTP/1.1 2004 Strange\r\n\r\nx", true, 200, "x"},  // trailing digits
        {"HTTP/1.1 20x OK\r\n\r\n", true, 20, ""},           // digits stop early
        {"HTTP/1.1 OK\r\n\r\n", true, 0, ""},                // no digits at all
        {"HTTP/1.1 200 OK\r\n\r\nfirst\r\n\r\nsecond", true, 200, "first\r\n\r\nsecond"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nabcdef", true, 200, "abcdef"},
        {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n", false, 0, ""},  // no blank line
        {"HTTP/1.1 200 OK\n\n{}", false, 0, ""},
        {"HTTP/2 200\r\n\r\n{}", false, 0, ""},
        {"http/1.1 200 OK\r\n\r\n{}", false, 0, ""},
        {" HTTP/1.1 200 OK\r\n\r\n{}", false, 0, ""},
        {"", false, 0, ""},
    };
    for (const Case& c : cases) {
        std::int32_t status = -1;
        std::string body = "untouched";
        const bool valid = ParseControlResponse(c.text, status, body);
        EXPECT_EQ(valid, c.valid) << c.text;
        // On a refused response, status and body are not checked.
        if (valid && c.valid) {
            EXPECT_EQ(status, c.status) << c.text;
            EXPECT_EQ(body, c.body) << c.text;
        }
    }
}

// The first unauthenticated GET /v1/info on an unknown receiver gets through without a pin check.
// Its deviceId is stored, and no identity change is reported. The request must match
// ComposeControlRequest exactly, with a braced upper-case identifier. The device name falls back
// to "Windows PC" when the computer name is unavailable.
TEST_F(ControlClientTest, FirstContactSkipsThePinCheckAndLearnsTheDeviceId) {
    test::FakeReceiver receiver(receiverCertificate_, [](const test::ReceivedRequest&) {
        return test::HttpAnswer(200, R"({"deviceId":"tv-living-room","name":"Living room"})");
    });
    const ControlRequest request = Request("GET", "/v1/info");

    const ControlResponse response = Send(receiver.port(), request);

    EXPECT_TRUE(response.success);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, R"({"deviceId":"tv-living-room","name":"Living room"})");
    EXPECT_EQ(response.message, "");
    EXPECT_FALSE(response.hasIdentityChange);
    EXPECT_EQ(StoredDeviceId(), "tv-living-room");

    const auto requests = receiver.requests();
    ASSERT_EQ(requests.size(), 1U);
    const std::string requestId = HeaderValue(requests[0].text, "X-Oru-Request-Id");
    EXPECT_TRUE(
        std::regex_match(requestId, std::regex(R"(\{[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\})")))
        << requestId;
    EXPECT_EQ(
        requests[0].text,
        ComposeControlRequest(request, requestId, platform::ComputerName().value_or("Windows PC"),
                              settings_.GetHostClientId()));
    EXPECT_EQ(requests[0].clientFingerprint, OwnFingerprint(dataDirectory_))
        << "the Host presents its own identity as client certificate";
}

// After first contact, every other form of request is pin-checked against the learned device id.
// That includes the same path with a token, another method, a trailing slash, another path, and a
// POST with a body. Each is refused with status 0 and an identity change that carries the empty
// previous fingerprint, the new fingerprint, tv-1 and the initial epoch.
TEST_F(ControlClientTest, EveryOtherRequestIsPinCheckedAgainstTheLearnedDeviceId) {
    test::FakeReceiver receiver(receiverCertificate_, [](const test::ReceivedRequest&) {
        return test::HttpAnswer(200, R"({"deviceId":"tv-1"})");
    });
    ASSERT_TRUE(Send(receiver.port(), Request("GET", "/v1/info")).success);

    const ControlRequest checked[] = {
        Request("GET", "/v1/info", "token-1"),
        Request("POST", "/v1/info"),
        Request("GET", "/v1/info/"),
        Request("GET", "/v1/capabilities"),
        Request("POST", "/v1/pair/automatic", "", R"({"code":"K7QX"})"),
    };
    for (const ControlRequest& request : checked) {
        const ControlResponse response = Send(receiver.port(), request);
        SCOPED_TRACE(request.method + " " + request.path + " token=" + request.token);
        EXPECT_FALSE(response.success);
        EXPECT_EQ(response.status, 0);
        EXPECT_EQ(response.message, "Receiver TLS identity changed; connection rejected");
        ASSERT_TRUE(response.hasIdentityChange);
        EXPECT_EQ(response.identityChange.address, kLoopback);
        EXPECT_EQ(response.identityChange.previousFingerprint, "");
        EXPECT_EQ(response.identityChange.fingerprint, receiverCertificate_.fingerprint);
        EXPECT_EQ(response.identityChange.deviceId, "tv-1");
        EXPECT_EQ(response.identityChange.epoch, kInitialEpoch);
    }
    const auto requests = receiver.requests();
    // Request 0 was the first contact. Every later connection records empty text, so the TLS
    // session was opened but no request bytes were written.
    for (std::size_t i = 1; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].text, "") << "nothing is sent to an untrusted receiver";
    }
}

TEST_F(ControlClientTest, ApprovedReceiverPassesAndItsGivenDeviceIdIsPinned) {
    test::FakeReceiver receiver(receiverCertificate_, [](const test::ReceivedRequest&) {
        return test::HttpAnswer(200, R"({"state":"idle"})");
    });
    // A device id given on the request is what the check expects. A refused check reports it but
    // stores nothing.
    ControlRequest request = Request("GET", "/v1/status", "token-1");
    request.deviceId = "tv-2";
    const ControlResponse rejected = Send(receiver.port(), request);
    ASSERT_TRUE(rejected.hasIdentityChange);
    EXPECT_EQ(rejected.identityChange.deviceId, "tv-2");
    EXPECT_EQ(StoredDeviceId(), "") << "a receiver that failed the check teaches nothing";

    // Accepting the reported change lets the same request through, and only then is tv-2 stored.
    AcceptReceiverIdentity(dataDirectory_, rejected.identityChange);
    const ControlResponse accepted = Send(receiver.port(), request);
    EXPECT_TRUE(accepted.success) << accepted.message;
    EXPECT_EQ(accepted.body, R"({"state":"idle"})");
    EXPECT_EQ(StoredDeviceId(), "tv-2");

    // Another key at the same address is checked against the device id remembered for it.
    test::FakeReceiver impostor(test::MakeCertificate(), [](const test::ReceivedRequest&) {
        return test::HttpAnswer(200, "{}");
    });
    const ControlResponse changed = Send(impostor.port(), Request("GET", "/v1/status", "token-1"));
    ASSERT_TRUE(changed.hasIdentityChange);
    EXPECT_EQ(changed.identityChange.deviceId, "tv-2");
    EXPECT_EQ(changed.identityChange.previousFingerprint, receiverCertificate_.fingerprint);
    EXPECT_EQ(changed.identityChange.fingerprint, impostor.certificate().fingerprint);
}

// A 403 device_approval_required is retried, and every attempt of one call carries the same
// request id. The counter is atomic because the handler runs on the receiver's thread.
TEST_F(ControlClientTest, ApprovalRequiredIsAskedAgainWithTheSameRequestId) {
    std::atomic<int> answered{0};
    test::FakeReceiver receiver(receiverCertificate_, [&](const test::ReceivedRequest&) {
        return ++answered <= 2 ? test::HttpAnswer(403, std::string(kApprovalRequired))
                               : test::HttpAnswer(200, R"({"paired":true})");
    });
    Trust(receiverCertificate_);

    const ControlResponse response =
        Send(receiver.port(), Request("POST", "/v1/pair/automatic", "", "{}"));

    EXPECT_TRUE(response.success) << response.message;
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, R"({"paired":true})");
    const auto requests = receiver.requests();
    ASSERT_EQ(requests.size(), 3U);
    const std::string requestId = HeaderValue(requests[0].text, "X-Oru-Request-Id");
    EXPECT_FALSE(requestId.empty());
    EXPECT_EQ(HeaderValue(requests[1].text, "X-Oru-Request-Id"), requestId);
    EXPECT_EQ(HeaderValue(requests[2].text, "X-Oru-Request-Id"), requestId);

    ASSERT_TRUE(Send(receiver.port(), Request("GET", "/v1/info")).success);
    // A new call draws a new identifier.
    EXPECT_NE(HeaderValue(receiver.requests().back().text, "X-Oru-Request-Id"), requestId)
        << "each call has its own identifier";
}

TEST_F(ControlClientTest, ApprovalWaitEndsWithTheLastRefusalAfterTheWindow) {
    test::FakeReceiver receiver(receiverCertificate_, [](const test::ReceivedRequest&) {
        return test::HttpAnswer(403, std::string(kApprovalRequired));
    });
    ControlClientContext context = Context(receiver.port());
    // Long enough for a second attempt even where one TLS exchange is slow (a sanitizer
    // build on a busy machine), short enough to keep the test quick.
    context.approvalWindow = 1000ms;
    context.approvalRetryDelay = 100ms;

    const ControlResponse response = SendControlRequest(context, Request("GET", "/v1/info"));

    EXPECT_FALSE(response.success);
    EXPECT_EQ(response.status, 403);
    EXPECT_EQ(response.body, kApprovalRequired);
    EXPECT_EQ(response.message, "Receiver rejected request (HTTP 403): device_approval_required");
    EXPECT_GT(receiver.connections(), 1);
}

TEST_F(ControlClientTest, RevocationEndsTheApprovalWait) {
    test::FakeReceiver receiver(receiverCertificate_, [](const test::ReceivedRequest&) {
        return test::HttpAnswer(403, std::string(kApprovalRequired));
    });
    ControlClientContext context = Context(receiver.port());
    // Replacing the context's sleep hook lets the test revoke access during the wait between
    // attempts. The client then ends with the revocation message and status 0, and opens no
    // further connection.
    context.sleep = [this](std::chrono::milliseconds) { RevokeAllDeviceAccess(dataDirectory_); };

    const ControlResponse response = SendControlRequest(context, Request("GET", "/v1/info"));

    EXPECT_FALSE(response.success);
    EXPECT_EQ(response.status, 0);
    EXPECT_EQ(response.body, "");
    EXPECT_EQ(response.message, "All device access has been revoked.");
    EXPECT_EQ(receiver.connections(), 1) << "no attempt after the revocation";
}

TEST_F(ControlClientTest, RevocationDuringAnAttemptStopsTheRetries) {
    // Here revocation happens while the first attempt is being answered. That attempt's 403 is
    // still returned, but no retry follows.
    test::FakeReceiver receiver(receiverCertificate_, [this](const test::ReceivedRequest&) {
        RevokeAllDeviceAccess(dataDirectory_);
        return test::HttpAnswer(403, std::string(kApprovalRequired));
    });

    const ControlResponse response = Send(receiver.port(), Request("GET", "/v1/info"));

    EXPECT_EQ(response.status, 403);
    EXPECT_EQ(response.message, "Receiver rejected request (HTTP 403): device_approval_required");
    EXPECT_EQ(receiver.connections(), 1);
}

TEST_F(ControlClientTest, RejectionsCarryTheirTextAndAreNotRetried) {
    struct Case {
        int status;
        std::string body;
        std::string message;
    };
    // Only approval refusals are retried. A 401 maps to a fixed text. Other statuses give
    // "Receiver rejected request (HTTP n): " followed by the body's error string, which is empty
    // when there is no body, with JSON escapes such as \n decoded. A deviceId in a failed answer
    // is never stored.
    const Case cases[] = {
        {401, R"({"error":"invalid_code","deviceId":"tv-1"})", "Device code does not match"},
        {500, R"({"error":"engine_busy","deviceId":"tv-1"})",
         "Receiver rejected request (HTTP 500): engine_busy"},
        {403, R"({"error":"pairing_required"})",
         "Receiver rejected request (HTTP 403): pairing_required"},
        {404, "", "Receiver rejected request (HTTP 404): "},
        {302, "{\"error\":\"moved\\nelsewhere\"}",
         "Receiver rejected request (HTTP 302): moved\nelsewhere"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        test::FakeReceiver receiver(receiverCertificate_, [&](const test::ReceivedRequest&) {
            return test::HttpAnswer(c.status, c.body);
        });
        const ControlResponse response = Send(receiver.port(), Request("GET", "/v1/info"));
        EXPECT_FALSE(response.success);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.body);
        EXPECT_EQ(response.message, c.message);
        EXPECT_EQ(receiver.connections(), 1);
        EXPECT_EQ(StoredDeviceId(), "") << "only a successful answer teaches the device id";
    }
}

TEST_F(ControlClientTest, ResponseLimitCountsEveryByteOfTheAnswer) {
    // The header overhead is measured from an empty-bodied answer, so the body size can be chosen
    // to make the whole answer exactly the limit, or one byte more. The limit therefore counts the
    // status line and headers as well as the body.
    const std::size_t header = test::HttpAnswer(200, "").size();
    struct Case {
        std::size_t total;
        bool accepted;
    };
    const Case cases[] = {{kControlResponseLimit, true}, {kControlResponseLimit + 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.total);
        const std::string answer = test::HttpAnswer(200, std::string(c.total - header, 'x'));
        ASSERT_EQ(answer.size(), c.total);
        test::FakeReceiver receiver(receiverCertificate_,
                                    [&](const test::ReceivedRequest&) { return answer; });
        const ControlResponse response = Send(receiver.port(), Request("GET", "/v1/info"));
        EXPECT_EQ(response.success, c.accepted);
        if (c.accepted) {
            EXPECT_EQ(response.body.size(), c.total - header);
            EXPECT_EQ(response.message, "");
        } else {
            EXPECT_EQ(response.status, 0);
            EXPECT_EQ(response.body, "");
            EXPECT_EQ(response.message, "Control response exceeds limit");
        }
    }
}

TEST_F(ControlClientTest, LearnsOnlyDeviceIdsOfUpTo160Bytes) {
    struct Case {
        std::string deviceId;
        std::string stored;
    };
    // Ids of 1 to 160 bytes replace the stored value. An empty id or one of 161 bytes leaves the
    // seeded "kept" in place.
    const Case cases[] = {
        {std::string(160, 'd'), std::string(160, 'd')},
        {std::string(161, 'e'), "kept"},
        {"", "kept"},
        {"x", "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.deviceId.size());
        settings_.WriteString("ReceiverIdentity" + HashSuffix(kLoopback), "kept");
        test::FakeReceiver receiver(receiverCertificate_, [&](const test::ReceivedRequest&) {
            return test::HttpAnswer(200, R"({"deviceId":")" + c.deviceId + R"("})");
        });
        EXPECT_TRUE(Send(receiver.port(), Request("GET", "/v1/info")).success);
        EXPECT_EQ(StoredDeviceId(), c.stored);
    }
}

// A raw handler writes whatever bytes it likes on the TLS connection in place of an HTTP answer.
struct BrokenPeer {
    const char* name;
    test::FakeReceiver::RawHandler serve;
    std::string message;
};

// Each broken peer must end in status 0 with its message. Descriptors and threads are counted
// before the receiver exists and after its block closes, so the receiver's own sockets and threads
// are gone and any surplus belongs to the client.
TEST_F(ControlClientTest, BrokenReceiversEndWithTheirMessageAndLeakNothing) {
    const BrokenPeer peers[] = {
        {"answers garbage",
         [](ssl_st* ssl, const test::ReceivedRequest&) {
             WriteRaw(ssl, "SSH-2.0-OpenSSH_9.2\r\n\r\n");
         },
         "Invalid control response"},
        {"never ends its header",
         [](ssl_st* ssl, const test::ReceivedRequest&) {
             WriteRaw(ssl, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n{}");
         },
         "Invalid control response"},
        {"closes without answering", [](ssl_st*, const test::ReceivedRequest&) {},
         "Invalid control response"},
        {"closes inside the header",
         [](ssl_st* ssl, const test::ReceivedRequest&) { WriteRaw(ssl, "HTTP/1.1 200 OK\r\nCon"); },
         "Invalid control response"},
        {"trickles, then stalls",
         [](ssl_st* ssl, const test::ReceivedRequest&) {
             // A partial status line in small pieces, then silence until the short timeout makes
             // the client close.
             for (std::string_view piece : {"HT", "TP/1", ".1 2", "00 OK\r"}) {
                 WriteRaw(ssl, piece);
                 std::this_thread::sleep_for(5ms);
             }
             AwaitClientClose(ssl);
         },
         "Invalid control response"},
        {"never stops answering",
         [](ssl_st* ssl, const test::ReceivedRequest&) {
             const std::string chunk(1000, 'z');
             // Writes until the client closes after passing the size limit, when SSL_write fails
             // and the loop ends.
             while (SSL_write(ssl, chunk.data(), static_cast<int>(chunk.size())) > 0) {
             }
         },
         "Control response exceeds limit"},
    };
    for (const BrokenPeer& peer : peers) {
        SCOPED_TRACE(peer.name);
        const std::size_t descriptors = OpenDescriptors();
        const std::size_t threads = EntriesIn("/proc/self/task");
        {
            test::FakeReceiver receiver(receiverCertificate_, peer.serve);
            const ControlResponse response = Send(receiver.port(), Request("GET", "/v1/info"));
            EXPECT_FALSE(response.success);
            EXPECT_EQ(response.status, 0);
            EXPECT_EQ(response.message, peer.message);
        }
        EXPECT_EQ(OpenDescriptors(), descriptors);
        if (kCountsThreads) {
            EXPECT_EQ(SettledThreadCount(threads), threads);
        }
    }
}

TEST_F(ControlClientTest, UnreachableReceiversEndWithTheirMessageAndLeakNothing) {
    struct Case {
        const char* name;
        // listen returns the port to dial. When a case needs the socket held open for the whole
        // case, it stores it in listener.
        std::function<std::uint16_t(std::optional<platform::Socket>&)> listen;
        std::string address;
        std::string message;
    };
    const Case cases[] = {
        {"accepts TCP but never speaks TLS",
         [](std::optional<platform::Socket>& listener) {
             listener = platform::ListenTcp(kLoopback, 0, 4);
             return platform::LocalPort(*listener);
         },
         std::string(kLoopback), "TLS connection failed; update the receiver"},
        {"closed port",
         [](std::optional<platform::Socket>&) {
             auto bound = platform::ListenTcp(kLoopback, 0, 4);
             // The socket is destroyed as the lambda returns, so the port is closed again before
             // the client connects.
             return platform::LocalPort(*bound);  // closed again when `bound` goes
         },
         std::string(kLoopback), "Receiver connection failed"},
        {"not an IPv4 address", [](std::optional<platform::Socket>&) { return std::uint16_t{1}; },
         "192.168.1", "Invalid receiver IPv4 address"},
        {"a host name", [](std::optional<platform::Socket>&) { return std::uint16_t{1}; },
         "localhost", "Invalid receiver IPv4 address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t descriptors = OpenDescriptors();
        {
            std::optional<platform::Socket> listener;
            const std::uint16_t port = c.listen(listener);
            ASSERT_NE(port, 0);
            ControlRequest request = Request("GET", "/v1/info");
            request.address = c.address;
            const ControlResponse response = Send(port, request);
            EXPECT_FALSE(response.success);
            EXPECT_EQ(response.status, 0);
            EXPECT_EQ(response.message, c.message);
            EXPECT_FALSE(response.hasIdentityChange);
        }
        EXPECT_EQ(OpenDescriptors(), descriptors);
    }
}

TEST_F(ControlClientTest, ExpiredReceiverCertificateIsRefusedBeforeAnyRequest) {
    // The certificate's validity ended an hour ago. The client refuses it during the TLS exchange,
    // before any request is sent, and does not report it as an identity change.
    test::FakeReceiver receiver(test::MakeCertificate(-2h, -1h), [](const test::ReceivedRequest&) {
        return test::HttpAnswer(200, "{}");
    });
    const ControlResponse response = Send(receiver.port(), Request("GET", "/v1/info"));
    EXPECT_FALSE(response.success);
    EXPECT_EQ(response.message, "TLS certificate is outside its validity period");
    EXPECT_FALSE(response.hasIdentityChange);
}

}  // namespace
}  // namespace oru

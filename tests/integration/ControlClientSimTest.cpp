// The control client against the receiver simulator: another TLS stack (Python's), another
// HTTP reader, and a record of every request exactly as it arrived.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/SettingsStore.h"
#include "base/HashSuffix.h"
#include "net/ControlClient.h"
#include "net/DeviceAuthorization.h"
#include "platform/Registry.h"
#include "platform/Signals.h"
#include "platform/System.h"
#include "tests/support/TestEnvironment.h"
#include "tools/receiver-sim/SimulatorProcess.h"

namespace oru {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kLoopback = "127.0.0.1";

// Uses ORU_SOURCE_DIR when it is set; otherwise it climbs three levels from this file's own path,
// from tests/integration/ControlClientSimTest.cpp to the folder that holds tests.
fs::path SourceDirectory() {
    const char* source = std::getenv("ORU_SOURCE_DIR");
    return source != nullptr ? fs::path(source)
                             : fs::path(__FILE__).parent_path().parent_path().parent_path();
}

// A record line with the blanks between JSON tokens dropped, whichever separators the
// simulator writes; the texts inside strings stay as they are.
std::string Compact(const std::string& line) {
    std::string compact;
    bool inString = false;
    bool escaped = false;
    // The escaped flag makes a \" inside a string stay part of that string. Only the space
    // character is dropped, not tabs or line breaks. For example, {"a": "b c"} becomes {"a":"b
    // c"}.
    for (const char c : line) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == ' ') {
            continue;
        } else {
            inString = c == '"';
        }
        compact += c;
    }
    return compact;
}

// The value of a header in a compact record line, whose headers read
// "headers":[["Host","127.0.0.1"],["Connection","close"],...].
std::string RecordedHeader(const std::string& line, const std::string& name) {
    // For the name Host the marker is ["Host"," and the value runs to the next double quote. A
    // header that is not there gives an empty string.
    const std::string marker = "[\"" + name + "\",\"";
    const std::size_t at = line.find(marker);
    if (at == std::string::npos) {
        return {};
    }
    const std::size_t start = at + marker.size();
    return line.substr(start, line.find('"', start) - start);
}

class ControlClientSimTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { platform::IgnoreBrokenPipes(); }

    // Each call builds a new context on the fixture's settings and data directory. Only the port
    // is set, to the one the simulator listens on.
    ControlClientContext Context(const test::SimulatorProcess& simulator) {
        ControlClientContext context(settings_, dataDirectory_);
        context.port = simulator.port();
        return context;
    }

    // The designated initializers must keep ControlRequest's member order. Every field not named
    // here keeps its default.
    static ControlRequest Request(std::string method, std::string path, std::string token,
                                  std::string body) {
        return ControlRequest{.address = kLoopback,
                              .token = std::move(token),
                              .method = std::move(method),
                              .path = std::move(path),
                              .body = std::move(body)};
    }

    // The headers as the client must send them, in order, as the simulator records them.
    std::string ExpectedHeaders(const std::string& token, const std::string& requestId,
                                std::size_t bodySize) {
        // The test searches for this text as one unbroken substring, so the client must send
        // exactly these headers in exactly this order. Authorization appears only for a non-empty
        // token. The device name falls back to "Windows PC" when ComputerName has none. The
        // closing "]]" ends the array, so Content-Length has to be the last header.
        std::string headers = R"("headers":[["Host","127.0.0.1"],["Connection","close"],)"
                              R"(["Accept","application/json"],)";
        if (!token.empty()) {
            headers += R"(["Authorization","Bearer )" + token + R"("],)";
        }
        headers += R"(["X-Oru-Request-Id",")" + requestId + R"("],)";
        headers += R"(["X-Oru-Device-Name",")" + platform::ComputerName().value_or("Windows PC") +
                   R"("],)";
        headers += R"(["X-Oru-Device-Id",")" + settings_.GetHostClientId() + R"("],)";
        headers += R"(["Content-Type","application/json"],)";
        headers += R"(["Content-Length",")" + std::to_string(bodySize) + R"("]])";
        return headers;
    }

    test::UserFolders folders_;
    platform::Registry registry_{platform::Registry::DefaultDatabasePath()};
    SettingsStore settings_{registry_};
    // Declared after folders_, so it is initialized after it and can use folders_.data().
    fs::path dataDirectory_ = folders_.data() / "ORU Stream Host" / "oru-engine";
};

TEST_F(ControlClientSimTest, PairsAutomaticallyOnceTheReceiverApproves) {
    test::SimulatorProcess simulator(
        folders_.root(),
        SourceDirectory() / "tools" / "receiver-sim" / "scenarios" / "approval-then-ok.json", true);
    ASSERT_NE(simulator.port(), 0) << "the receiver simulator did not start";
    const ControlClientContext context = Context(simulator);

    // The info call carries no token. It leaves the receiver's identity in the settings under
    // "ReceiverIdentity" plus the HashSuffix of the address.
    const ControlResponse info = SendControlRequest(context, Request("GET", "/v1/info", "", ""));
    ASSERT_TRUE(info.success) << info.message;
    EXPECT_EQ(settings_.ReadString("ReceiverIdentity" + HashSuffix(kLoopback), ""),
              "sim-receiver-approval");

    const ControlRequest pair = Request("POST", "/v1/pair/automatic", "", "{}");
    // The receiver's key is not pinned yet, so the first pairing call reports an identity change
    // instead of succeeding. Accepting it stands in for the user's review before the same request
    // is sent again.
    const ControlResponse unknown = SendControlRequest(context, pair);
    ASSERT_TRUE(unknown.hasIdentityChange) << unknown.message;
    EXPECT_EQ(unknown.identityChange.deviceId, "sim-receiver-approval");
    EXPECT_EQ(unknown.identityChange.fingerprint, simulator.Fingerprint())
        << "both sides compute the same key fingerprint";
    AcceptReceiverIdentity(dataDirectory_, unknown.identityChange);

    const ControlResponse paired = SendControlRequest(context, pair);
    ASSERT_TRUE(paired.success) << paired.message;
    EXPECT_EQ(paired.status, 200);
    EXPECT_EQ(paired.body, R"({"accessCode":"q7-hx"})");

    // The token is the access code from the pairing body, q7-hx, written in upper case without its
    // hyphen.
    const ControlResponse capabilities =
        SendControlRequest(context, Request("GET", "/v1/capabilities", "Q7HX", ""));
    EXPECT_TRUE(capabilities.success) << capabilities.message;

    simulator.Stop();
    // The record is read only after the simulator has been stopped. Each line is compacted so the
    // header search does not depend on the simulator's JSON spacing.
    std::vector<std::string> lines = simulator.RecordLines();
    for (std::string& line : lines) {
        line = Compact(line);
    }
    ASSERT_EQ(lines.size(), 5U) << "info, three pairing attempts, capabilities";
    // The identifier of the first pairing attempt is the reference for the two attempts that
    // follow it.
    const std::string pairId = RecordedHeader(lines[1], "X-Oru-Request-Id");
    EXPECT_EQ(pairId.size(), 38U);
    struct Expected {
        std::string call;
        std::string token;
        std::size_t bodySize;
    };
    const Expected expected[] = {
        {R"("method":"GET","path":"/v1/info")", "", 0},
        {R"("method":"POST","path":"/v1/pair/automatic")", "", 2},
        {R"("method":"POST","path":"/v1/pair/automatic")", "", 2},
        {R"("method":"POST","path":"/v1/pair/automatic")", "", 2},
        {R"("method":"GET","path":"/v1/capabilities")", "Q7HX", 0},
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        const std::string requestId = RecordedHeader(lines[i], "X-Oru-Request-Id");
        EXPECT_NE(lines[i].find(expected[i].call), std::string::npos);
        EXPECT_NE(
            lines[i].find(ExpectedHeaders(expected[i].token, requestId, expected[i].bodySize)),
            std::string::npos);
        // Only records 1 to 3, the pairing attempts, share that identifier. The info and
        // capabilities requests must each carry a different one.
        EXPECT_EQ(requestId == pairId, i >= 1 && i <= 3)
            << "one identifier per call, kept on retries";
    }
}

TEST_F(ControlClientSimTest, LimitAndBrokenAnswersOfAnotherStack) {
    const fs::path scenario = folders_.root() / "limits.json";
    // The simulator uses a route's responses in order, one per request, so the five entries line
    // up with the five cases below. 4194304 bytes is the response size limit, and the next entry
    // is one byte over it.
    test::WriteFileText(scenario, R"({
  "receiver": {"product": "ORU Stream Receiver", "protocolVersion": 2},
  "routes": {
    "GET /v1/info": [
      {"oversize": 4194304, "oversizeIsTotal": true},
      {"oversize": 4194305, "oversizeIsTotal": true},
      {"stallMs": 2000},
      {"close": true},
      {"raw": "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n"}
    ]
  }
})");
    test::SimulatorProcess simulator(folders_.root(), scenario);
    ASSERT_NE(simulator.port(), 0) << "the receiver simulator did not start";
    struct Case {
        const char* name;
        bool success;
        std::string message;
    };
    const Case cases[] = {
        {"exactly the limit", true, ""},
        {"one byte over the limit", false, "Control response exceeds limit"},
        {"stalls", false, "Invalid control response"},
        {"drops the connection", false, "Invalid control response"},
        {"no blank line", false, "Invalid control response"},
    };
    ControlRequest request = Request("GET", "/v1/info", "", "");
    // The 500 ms timeout is much shorter than the 2000 ms stall, so the stalling answer fails
    // instead of arriving.
    request.timeout = 500ms;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every iteration uses the same simulator, so each request takes the next scripted answer
        // for GET /v1/info.
        const ControlResponse response = SendControlRequest(Context(simulator), request);
        EXPECT_EQ(response.success, c.success);
        EXPECT_EQ(response.message, c.message);
    }
}

}  // namespace
}  // namespace oru

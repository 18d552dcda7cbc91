#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/Text.h"
#include "net/ReceiverConnect.h"
#include "tests/net/support/MemoryReceiver.h"

namespace oru {
namespace {

using test::Answer;
using test::MemoryReceiver;

using namespace std::chrono_literals;

constexpr const char* kInfo =
    R"({"protocolVersion":2,"device":"Living Room TV","deviceId":"tv-1","requiresConnectionCode":false})";

class ReceiverConnectTest : public ::testing::Test {
  protected:
    ConnectResult Connect(ConnectRequest request) {
        ConnectServices services{
            .send = receiver_.Sender(),
            .rememberDeviceId = [this](std::string_view address, std::string_view deviceId) {
                remembered_.emplace_back(std::string(address) + "=" + std::string(deviceId));
            }};
        return ConnectReceiver(request, services);
    }

    static ConnectRequest Request(std::string code) {
        return ConnectRequest{.name = "",
                              .address = "10.0.0.7",
                              .deviceId = "tv-1",
                              .code = std::move(code),
                              .generation = 9,
                              .cast = true,
                              .launchMode = "desktop",
                              .width = 1280,
                              .height = 720};
    }

    MemoryReceiver receiver_;
    std::vector<std::string> remembered_;
};

TEST_F(ReceiverConnectTest, CodeChoiceAndTheCallsMade) {
    struct Case {
        const char* name;
        ControlResponse pair;
        std::string typed;
        std::string bearer;  // "" when capabilities must not be read
        bool success;
        std::string message;
    };
    const Case cases[] = {
        {"lower-case automatic code with a hyphen", Answer(200, R"({"accessCode":"q7-hx"})"),
         "B8SY", "Q7HX", true, ""},
        {"automatic code of three characters: the typed one",
         Answer(200, R"({"accessCode":"k7-m"})"), "B8SY", "B8SY", true, ""},
        {"automatic code of five characters: the typed one",
         Answer(200, R"({"accessCode":"K7M2A"})"), "B8SY", "B8SY", true, ""},
        {"401: the typed code", Answer(401, R"({"error":"connection_code_required"})"), "B8SY",
         "B8SY", true, ""},
        {"401 and nothing typed", Answer(401, "{}"), "", "", false, Text("host_message_40")},
        {"401 and three typed characters", Answer(401, "{}"), "B8S", "", false,
         Text("host_message_40")},
        {"other refusal ends the connect",
         Answer(500, R"({"error":"x"})", "Receiver rejected request (HTTP 500): x"), "B8SY", "",
         false, "Receiver rejected request (HTTP 500): x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        receiver_ = MemoryReceiver();
        remembered_.clear();
        receiver_.On("/v1/info", {Answer(200, kInfo)});
        receiver_.On("/v1/pair/automatic", {c.pair});
        receiver_.On("/v1/capabilities", {Answer(200, R"({"streamSettings":{}})")});

        const ConnectResult result = Connect(Request(c.typed));
        EXPECT_EQ(result.success, c.success);
        EXPECT_EQ(result.message, c.message);
        EXPECT_EQ(result.token, c.success ? c.bearer : "");
        EXPECT_EQ(result.name, c.success ? "Living Room TV" : "");
        EXPECT_EQ(remembered_, std::vector<std::string>{"10.0.0.7=tv-1"});

        std::vector<std::string> expected{"GET /v1/info", "POST /v1/pair/automatic"};
        if (!c.bearer.empty()) {
            expected.push_back("GET /v1/capabilities");
        }
        ASSERT_EQ(receiver_.Paths(), expected);
        const ControlRequest& info = receiver_.requests[0];
        const ControlRequest& pair = receiver_.requests[1];
        EXPECT_EQ(info.token, "");
        EXPECT_EQ(info.deviceId, "tv-1") << "the known device is pinned";
        EXPECT_EQ(pair.token, "");
        EXPECT_EQ(pair.body, "{}");
        EXPECT_EQ(pair.deviceId, "");
        for (const ControlRequest& request : receiver_.requests) {
            EXPECT_EQ(request.timeout, 5000ms);
            EXPECT_EQ(request.address, "10.0.0.7");
        }
        if (!c.bearer.empty()) {
            EXPECT_EQ(receiver_.requests[2].token, c.bearer);
            EXPECT_EQ(receiver_.requests[2].body, "");
        }
    }
}

TEST_F(ReceiverConnectTest, ResultCarriesTheRequestThrough) {
    receiver_.On("/v1/info", {Answer(200, kInfo)});
    receiver_.On("/v1/pair/automatic", {Answer(200, R"({"accessCode":"K7M2"})")});
    receiver_.On("/v1/capabilities", {Answer(200, "{}")});
    ConnectRequest request = Request("");
    request.name = "My TV";
    const ConnectResult result = Connect(request);
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_EQ(result.name, "My TV") << "a known name is kept";
    EXPECT_EQ(result.address, "10.0.0.7");
    EXPECT_EQ(result.generation, 9U);
    EXPECT_TRUE(result.cast);
    EXPECT_EQ(result.launchMode, "desktop");
    EXPECT_EQ(result.width, 1280);
    EXPECT_EQ(result.height, 720);
    EXPECT_FALSE(result.requiresCode);
    EXPECT_FALSE(result.identityChange.has_value());
}

TEST_F(ReceiverConnectTest, FailuresAndWhatTheyCarry) {
    ControlResponse changed = Answer(0, "", "Receiver TLS identity changed; connection rejected");
    changed.hasIdentityChange = true;
    changed.identityChange = ReceiverIdentityChange("10.0.0.7", "aa", "bb", "tv-1", "initial");
    struct Case {
        const char* name;
        ControlResponse info;
        ControlResponse capabilities;
        std::size_t calls;
        std::string message;
        bool requiresCode;
        bool identityChange;
    };
    const Case cases[] = {
        {"info refused", Answer(0, "", "Receiver connection failed"), Answer(200, "{}"), 1,
         "Receiver connection failed", false, false},
        {"identity changed at info", changed, Answer(200, "{}"), 1, changed.message, false, true},
        {"protocol 3", Answer(200, R"({"protocolVersion":3})"), Answer(200, "{}"), 1,
         Text("host_message_39"), false, false},
        {"protocol 2.0", Answer(200, R"({"protocolVersion":2.0})"), Answer(200, "{}"), 1,
         Text("host_message_39"), false, false},
        {"capabilities 401", Answer(200, kInfo), Answer(401, "{}", Text("host_message_12")), 3,
         Text("host_message_40"), true, false},
        {"capabilities from a changed identity", Answer(200, kInfo), changed, 3, changed.message,
         false, true},
        {"capabilities cut off", Answer(200, kInfo), Answer(0, "", "Invalid control response"), 3,
         "Invalid control response", false, false},
        {"receiver demands a typed code",
         Answer(200, R"({"protocolVersion":"2","requiresConnectionCode":true})"),
         Answer(503, "", "Receiver rejected request (HTTP 503): "), 3,
         "Receiver rejected request (HTTP 503): ", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        receiver_ = MemoryReceiver();
        receiver_.On("/v1/info", {c.info});
        receiver_.On("/v1/pair/automatic", {Answer(200, R"({"accessCode":"K7M2"})")});
        receiver_.On("/v1/capabilities", {c.capabilities});
        const ConnectResult result = Connect(Request("B8SY"));
        EXPECT_FALSE(result.success);
        EXPECT_EQ(receiver_.requests.size(), c.calls);
        EXPECT_EQ(result.message, c.message);
        EXPECT_EQ(result.requiresCode, c.requiresCode);
        EXPECT_EQ(result.token, "");
        ASSERT_EQ(result.identityChange.has_value(), c.identityChange);
        if (c.identityChange) {
            EXPECT_EQ(result.identityChange->fingerprint, "bb");
        }
        EXPECT_EQ(result.generation, 9U) << "a failed result still names its request";
    }
}

TEST(CompatibleReceiver, ProtocolTwoWithinTheShortTimeout) {
    struct Case {
        ControlResponse info;
        bool compatible;
    };
    const Case cases[] = {
        {Answer(200, R"({"protocolVersion":2})"), true},
        {Answer(200, R"({"protocolVersion":"2"})"), true},
        {Answer(200, R"({"protocolVersion":3})"), false},
        {Answer(200, R"({"protocolVersion":22})"), false},
        {Answer(200, "{}"), false},
        {Answer(404, R"({"protocolVersion":2})"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.info.body);
        MemoryReceiver receiver;
        receiver.On("/v1/info", {c.info});
        EXPECT_EQ(IsCompatibleReceiver("10.0.0.8", receiver.Sender()), c.compatible);
        ASSERT_EQ(receiver.requests.size(), 1U);
        EXPECT_EQ(receiver.requests[0].timeout, 1500ms);
        EXPECT_EQ(receiver.requests[0].token, "");
        EXPECT_EQ(receiver.requests[0].deviceId, "");
        EXPECT_EQ(receiver.requests[0].address, "10.0.0.8");
    }
}

}  // namespace
}  // namespace oru

/*
 * Exercises the receiver audio check and the speaker test through a MemoryReceiver.
 * CheckReceiverAudio reads the audio object from /v1/capabilities and reports the route, the PCM
 * channel limit and the pass-through formats. TestReceiverSpeakers reads audioChannels from
 * streamSettings in the same answer and then posts it to /v1/audio-test. Case tables cover report
 * formatting, parse and transport failures, identity changes and settings the speaker test
 * refuses, while the fixture keeps the UI in English for each test and restores the saved language
 * afterwards.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/UiLanguage.h"
#include "net/ReceiverAudio.h"
#include "tests/net/support/MemoryReceiver.h"

namespace oru {
namespace {

using test::Answer;
using test::MemoryReceiver;
using namespace std::chrono_literals;

// Builds a full stream-settings object in which only audioChannels varies, so SettingsWith(6)
// yields ..."audioChannels":6,... and the speaker tests change nothing else.
std::string SettingsWith(int channels) {
    return R"({"width":1920,"height":1080,"fps":60,"bitrate":20,"automaticBitrate":false,)"
           R"("codec":"auto","framePacing":"balanced","hdr":false,"touchscreenTrackpad":false,)"
           R"("audioChannels":)" +
           std::to_string(channels) +
           R"(,"unlockFps":false,"fullRange":false,"stretch":false,)"
           R"("playAudioOnPc":false,"desktopMouse":true})";
}

class ReceiverAudioTest : public ::testing::Test {
  protected:
    ~ReceiverAudioTest() override { ExchangeUiLanguage(savedLanguage_); }

    MemoryReceiver receiver_;

  private:
    // Set before any test code runs and handed back to ExchangeUiLanguage by the destructor, so
    // the English expectations hold and no language change outlives the test.
    std::uint32_t savedLanguage_ = ExchangeUiLanguage(kUiLanguageEnglish);
};

TEST_F(ReceiverAudioTest, AudioCheckReportsRouteChannelsAndPassThroughFormats) {
    struct Case {
        const char* capabilities;
        std::string report;
    };
    // The route line shows routeLabel followed by the route in parentheses when both are present,
    // and only the one that exists otherwise. A missing pcmMaxChannels prints 0, and an ac3 flag
    // outside the audio object is ignored.
    const Case cases[] = {
        {R"({"audio":{"route":"hdmi","routeLabel":"HDMI ARC","pcmMaxChannels":8,"ac3":true,)"
         R"("eac3":true,"eac3Joc":true,"dts":true,"dtsHd":true,"trueHd":true}})",
         "Receiver audio route: HDMI ARC (hdmi)\r\nMaximum PCM channels: 8\r\n"
         "Supported pass-through formats: Dolby Digital, Dolby Digital Plus, Dolby Atmos (E-AC-3 "
         "JOC), DTS, DTS-HD, Dolby TrueHD\r\n"},
        // Only true counts; "eac3Joc" is not "eac3".
        {R"({"audio":{"route":"speaker","pcmMaxChannels":2,"ac3":"yes","eac3Joc":true,)"
         R"("dts":1,"trueHd":false}})",
         "Receiver audio route: speaker\r\nMaximum PCM channels: 2\r\n"
         "Supported pass-through formats: Dolby Atmos (E-AC-3 JOC)\r\n"},
        {R"({"audio":{"routeLabel":"Bluetooth"},"ac3":true})",
         "Receiver audio route: Bluetooth\r\nMaximum PCM channels: 0\r\n"
         "The receiver reports no pass-through formats.\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capabilities);
        receiver_.On("/v1/capabilities", {Answer(200, c.capabilities)});
        const ReceiverAudioResult result =
            CheckReceiverAudio("192.168.1.50", "K7M2", receiver_.Sender());
        EXPECT_TRUE(result.success);
        EXPECT_EQ(result.message, c.report);
    }
    // receiver_ serves all three cases, so three capability requests build up; the first shows the
    // pairing code and a 5 s timeout being used.
    ASSERT_EQ(receiver_.requests.size(), 3u);
    EXPECT_EQ(receiver_.requests[0].token, "K7M2");
    EXPECT_EQ(receiver_.requests[0].timeout, 5000ms);
}

TEST_F(ReceiverAudioTest, AudioCheckFailures) {
    struct Case {
        ControlResponse answer;
        std::string message;
    };
    // Any body that is not JSON with an object under "audio", including a truncated object, gets
    // the same message; a sender error such as a 401 or a timeout passes through verbatim.
    const Case cases[] = {
        {Answer(200, R"({"audio":"hdmi"})"), "Receiver did not report its audio path"},
        {Answer(200, R"({"audio":[1,2]})"), "Receiver did not report its audio path"},
        {Answer(200, R"({"audio":{"route":"hdmi")"), "Receiver did not report its audio path"},
        {Answer(200, "garbage"), "Receiver did not report its audio path"},
        {Answer(401, "", "Wrong code"), "Wrong code"},
        {Answer(0, "", "Receiver connection timed out"), "Receiver connection timed out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer.body);
        receiver_.On("/v1/capabilities", {c.answer});
        const ReceiverAudioResult result =
            CheckReceiverAudio("192.168.1.50", "K7M2", receiver_.Sender());
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.message, c.message);
    }
}

TEST_F(ReceiverAudioTest, AnUnknownReceiverKeyIsHandedOnForReview) {
    ControlResponse changed = Answer(0, "", "Receiver identity changed");
    changed.hasIdentityChange = true;
    changed.identityChange =
        ReceiverIdentityChange("192.168.1.50", "", std::string(64, 'b'), "tv-1", "epoch-1");
    receiver_.On("/v1/capabilities", {changed});
    receiver_.On("/v1/audio-test", {Answer(200, "{}")});
    // When the key is unknown, both entry points stop after reading capabilities, so neither posts
    // to /v1/audio-test even though an answer is registered there.
    for (const ReceiverAudioResult& result :
         {CheckReceiverAudio("192.168.1.50", "K7M2", receiver_.Sender()),
          TestReceiverSpeakers("192.168.1.50", "K7M2", receiver_.Sender())}) {
        EXPECT_FALSE(result.success);
        ASSERT_TRUE(result.identityChange.has_value());
        EXPECT_EQ(result.identityChange->fingerprint, std::string(64, 'b'));
    }
    EXPECT_EQ(receiver_.Paths(),
              (std::vector<std::string>{"GET /v1/capabilities", "GET /v1/capabilities"}));
}

TEST_F(ReceiverAudioTest, SpeakerTestPlaysTheLayoutOfTheStreamSettings) {
    struct Case {
        int channels;
        const char* layout;
    };
    // Each of 2, 6 and 8 channels maps to its own layout line after the fixed first line.
    const Case cases[] = {
        {2, "Stereo 2.0 (2 kanal)"}, {6, "Surround 5.1 (6 kanal)"}, {8, "Surround 7.1 (8 kanal)"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channels);
        // A fresh receiver per case keeps Paths and requests limited to this case's two calls.
        MemoryReceiver receiver;
        receiver.On("/v1/capabilities",
                    {Answer(200, R"({"streamSettings":)" + SettingsWith(c.channels) + "}")});
        receiver.On("/v1/audio-test", {Answer(200, R"({"status":"playing"})")});
        const ReceiverAudioResult result =
            TestReceiverSpeakers("192.168.1.50", "K7M2", receiver.Sender());
        ASSERT_TRUE(result.success) << result.message;
        EXPECT_EQ(result.message,
                  std::string("Speaker test is running on the receiver. Listen to each channel in "
                              "turn.\r\n") +
                      c.layout);
        ASSERT_EQ(receiver.Paths(),
                  (std::vector<std::string>{"GET /v1/capabilities", "POST /v1/audio-test"}));
        const ControlRequest& played = receiver.requests[1];
        // The POST body carries the channel count taken from streamSettings, e.g. {"channels":6}
        // for the 5.1 case.
        EXPECT_EQ(played.body, "{\"channels\":" + std::to_string(c.channels) + "}");
        EXPECT_EQ(played.token, "K7M2");
        EXPECT_EQ(played.timeout, 5000ms);
    }
}

TEST_F(ReceiverAudioTest, SpeakerTestRefusals) {
    struct Case {
        const char* name;
        std::string capabilities;
        ControlResponse played;
        std::string message;
        std::size_t calls;
    };
    // Four channels or missing streamSettings are refused before any POST, so only one request is
    // made. A refusal from /v1/audio-test comes after two requests, and its error text is returned
    // unchanged.
    const Case cases[] = {
        {"four channels", R"({"streamSettings":)" + SettingsWith(4) + "}", Answer(200, "{}"),
         "Invalid settings. Bitrate must be 1-100 Mbps.", 1},
        {"no settings", R"({"audio":{}})", Answer(200, "{}"),
         "Invalid settings. Bitrate must be 1-100 Mbps.", 1},
        {"receiver refuses", R"({"streamSettings":)" + SettingsWith(6) + "}",
         Answer(409, "", "Receiver rejected request (HTTP 409): busy"),
         "Receiver rejected request (HTTP 409): busy", 2},
        {"no endpoint", R"({"streamSettings":)" + SettingsWith(2) + "}",
         Answer(404, "", "Receiver rejected request (HTTP 404): not_found"),
         "Receiver rejected request (HTTP 404): not_found", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryReceiver receiver;
        receiver.On("/v1/capabilities", {Answer(200, c.capabilities)});
        receiver.On("/v1/audio-test", {c.played});
        const ReceiverAudioResult result =
            TestReceiverSpeakers("192.168.1.50", "K7M2", receiver.Sender());
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.message, c.message);
        EXPECT_EQ(receiver.requests.size(), c.calls);
    }
}

}  // namespace
}  // namespace oru

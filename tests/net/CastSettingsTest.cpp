/*
 * Tests the stream-settings helpers that sit between a receiver's JSON and the cast request. These
 * helpers read a receiver's settings object into StreamSettings, check it against the validity
 * rules and a receiver's reported capabilities, apply a session size, limit the frame rate,
 * compose the cast body, and judge a receiver's status. Most cases start from Valid(), the parse
 * of kFullSettings, and change a single field or fragment, so each expectation isolates one rule.
 * Tables of cases run under SCOPED_TRACE so a failure names the case that broke. The text helpers
 * below edit kFullSettings in place, so each edited object stays a well-formed JSON object.
 */
#include <gtest/gtest.h>

#include <string>

#include "net/CastSettings.h"

namespace oru {
namespace {

// A receiver's settings object as the receivers write it, every member present.
constexpr std::string_view kFullSettings =
    R"({"width":1920,"height":1080,"fps":60,"bitrate":20,"automaticBitrate":false,)"
    R"("codec":"auto","framePacing":"balanced","hdr":false,"touchscreenTrackpad":true,)"
    R"("audioChannels":6,"unlockFps":false,"fullRange":true,"stretch":true,)"
    R"("playAudioOnPc":false,"desktopMouse":true})";

// Removes the first occurrence of member, which must be present. The find result is passed
// straight to erase, and npos there throws std::out_of_range. Callers include the adjacent comma,
// as in "unlockFps":false, or ,"desktopMouse":true for the last member, so the remaining text is
// still a valid object.
std::string Without(std::string text, const std::string& member) {
    const std::size_t at = text.find(member);
    text.erase(at, member.size());
    return text;
}

// Replaces only the first occurrence of from, which must be present for the same reason as in
// Without.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
}

// The baseline every validity, support and body test starts from; the first test below pins its
// exact contents.
StreamSettings Valid() {
    return ReadStreamSettings(kFullSettings);
}

TEST(StreamSettingsReading, MembersAndTheStrictFlags) {
    const StreamSettings full = Valid();
    EXPECT_EQ(full, (StreamSettings{.width = 1920,
                                    .height = 1080,
                                    .fps = 60,
                                    .bitrate = 20,
                                    .automaticBitrate = false,
                                    .codec = "auto",
                                    .framePacing = "balanced",
                                    .hdr = false,
                                    .touchscreenTrackpad = true,
                                    .audioChannels = 6,
                                    .unlockFps = false,
                                    .fullRange = true,
                                    .stretch = true,
                                    .playAudioOnPc = false,
                                    .desktopMouse = true}));

    // The read bitrate serves as the signal of whether the whole object was accepted: 20 from
    // kFullSettings, 0 when the read is refused.
    struct Case {
        const char* name;
        std::string object;
        std::int32_t bitrate;
    };
    const std::string text(kFullSettings);
    // Whitespace, including CR, LF and tab around the colon, is accepted. A missing flag, a quoted
    // or numeric flag, an upper-case literal, or a non-numeric bitrate all zero the bitrate, so
    // one bad member fails the entire read, not just that member.
    const Case cases[] = {
        {"complete", text, 20},
        {"pretty-printed", Replaced(text, R"("hdr":false)", "\"hdr\" :\r\n\tfalse"), 20},
        {"unlockFps missing", Without(text, R"("unlockFps":false,)"), 0},
        {"automaticBitrate missing", Without(text, R"("automaticBitrate":false,)"), 0},
        {"desktopMouse missing", Without(text, R"(,"desktopMouse":true)"), 0},
        {"hdr quoted", Replaced(text, R"("hdr":false)", R"("hdr":"false")"), 0},
        {"stretch as a number", Replaced(text, R"("stretch":true)", R"("stretch":1)"), 0},
        {"fullRange in capitals", Replaced(text, R"("fullRange":true)", R"("fullRange":TRUE)"), 0},
        {"integers are not flags", Replaced(text, R"("bitrate":20)", R"("bitrate":"x")"), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ReadStreamSettings(c.object).bitrate, c.bitrate);
    }
    // Checks the flag itself, not only the bitrate: a quoted "true" must not read as true.
    EXPECT_FALSE(
        ReadStreamSettings(Replaced(text, R"("stretch":true)", R"("stretch":"true")")).stretch)
        << "a quoted true is no flag";
}

// Each case applies one change to Valid() and expects the verdict. The accepted sizes here are
// 1920x1080, 3840x2160 and 854x480, while 1920x1200 and the portrait 1080x1920 fail. Pacing
// accepts balanced and limited, and channels accept 6 and 8 but not 4. Frame rates 60 and 144 pass
// and 59 fails. Bitrate passes at 1 and 100 and fails at 0 and 101. Codec names are compared in
// lower case only. HDR passes with hevc or auto and fails with h264.
TEST(StreamSettingsValidity, EachRule) {
    struct Case {
        const char* name;
        void (*change)(StreamSettings&);
        bool valid;
    };
    const Case cases[] = {
        {"as read", [](StreamSettings&) {}, true},
        {"4k", [](StreamSettings& s) { s.width = 3840, s.height = 2160; }, true},
        {"854x480", [](StreamSettings& s) { s.width = 854, s.height = 480; }, true},
        {"1920x1200", [](StreamSettings& s) { s.height = 1200; }, false},
        {"1080x1920", [](StreamSettings& s) { s.width = 1080, s.height = 1920; }, false},
        {"pacing limited", [](StreamSettings& s) { s.framePacing = "limited"; }, true},
        {"pacing unknown", [](StreamSettings& s) { s.framePacing = "fast"; }, false},
        {"8 channels", [](StreamSettings& s) { s.audioChannels = 8; }, true},
        {"4 channels", [](StreamSettings& s) { s.audioChannels = 4; }, false},
        {"144 fps", [](StreamSettings& s) { s.fps = 144; }, true},
        {"59 fps", [](StreamSettings& s) { s.fps = 59; }, false},
        {"bitrate 1", [](StreamSettings& s) { s.bitrate = 1; }, true},
        {"bitrate 100", [](StreamSettings& s) { s.bitrate = 100; }, true},
        {"bitrate 0", [](StreamSettings& s) { s.bitrate = 0; }, false},
        {"bitrate 101", [](StreamSettings& s) { s.bitrate = 101; }, false},
        {"av1", [](StreamSettings& s) { s.codec = "av1"; }, true},
        {"H264 in capitals", [](StreamSettings& s) { s.codec = "H264"; }, false},
        {"hdr with hevc", [](StreamSettings& s) { s.hdr = true, s.codec = "hevc"; }, true},
        {"hdr with auto", [](StreamSettings& s) { s.hdr = true; }, true},
        {"hdr with h264", [](StreamSettings& s) { s.hdr = true, s.codec = "h264"; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamSettings settings = Valid();
        c.change(settings);
        EXPECT_EQ(AreStreamSettingsValid(settings), c.valid);
    }
}

// A read that fails on a missing flag yields settings that the validity check rejects, so a
// refused read cannot pass as a usable set.
TEST(StreamSettingsValidity, MissingFlagMakesTheWholeSetInvalid) {
    EXPECT_FALSE(AreStreamSettingsValid(
        ReadStreamSettings(Without(std::string(kFullSettings), R"("unlockFps":false,)"))));
}

// The key is "p", then the height, then "_" and the frame rate; width plays no part. A height of
// 2160 is spelled "4k", so 3840x2160 at 60 gives p4k_60.
TEST(StreamModeKeys, HeightOr4kThenFrameRate) {
    EXPECT_EQ(StreamModeKey(1920, 1080, 60), "p1080_60");
    EXPECT_EQ(StreamModeKey(3840, 2160, 60), "p4k_60");
    EXPECT_EQ(StreamModeKey(854, 480, 144), "p480_144");
    EXPECT_EQ(StreamModeKey(2560, 1440, 24), "p1440_24");
}

// Capabilities are one object holding a display object and per-codec objects, which map mode keys
// to a bare JSON true. With codec auto, the cases accept a true key in any of h264, hevc or av1.
// With HDR on, only hevcHdr counts, and only when hdr10Display is true. A named codec is looked up
// only in its own object. The frame rate must be within 1.0 of maxRefreshRate unless unlockFps is
// set. A reported rate of 1.0 puts no limit on 240 fps.
TEST(ReceiverSupport, DisplayLimitsAndCodecObjects) {
    struct Case {
        const char* name;
        void (*change)(StreamSettings&);
        std::string capabilities;
        bool supported;
    };
    // Ends in a comma so it can be spliced between the opening brace and the codec objects.
    const std::string display = R"("display":{"maxRefreshRate":60.0,"hdr10Display":false},)";
    const std::string hdrDisplay = R"("display":{"maxRefreshRate":60.0,"hdr10Display":true},)";
    const auto hdrOn = [](StreamSettings& s) { s.hdr = true; };
    const Case cases[] = {
        {"auto, 1080p60 in h264", [](StreamSettings&) {},
         "{" + display + R"("h264":{"p1080_60":true},"hevc":{"p1080_60":false}})", true},
        {"auto, 1080p60 only in av1", [](StreamSettings&) {},
         "{" + display + R"("h264":{"p1080_30":true},"av1":{"p1080_60":true}})", true},
        {"auto, 1080p60 nowhere", [](StreamSettings&) {},
         "{" + display + R"("h264":{"p1080_30":true},"hevc":{"p1080_60":false}})", false},
        {"auto, HDR: the plain objects do not count", hdrOn,
         "{" + hdrDisplay + R"("h264":{"p1080_60":true},"hevc":{"p1080_60":true}})", false},
        {"auto, HDR: hevcHdr counts", hdrOn,
         "{" + hdrDisplay + R"("h264":{"p1080_60":true},"hevcHdr":{"p1080_60":true}})", true},
        {"HDR on a display without HDR10", hdrOn, "{" + display + R"("hevcHdr":{"p1080_60":true}})",
         false},
        {"codec named: only its object", [](StreamSettings& s) { s.codec = "hevc"; },
         "{" + display + R"("h264":{"p1080_60":true},"hevc":{"p1080_30":true}})", false},
        {"4k mode key", [](StreamSettings& s) { s.width = 3840, s.height = 2160; },
         "{" + display + R"("hevc":{"p2160_60":true,"p4k_60":true}})", true},
        {"the mode must be a bare true", [](StreamSettings&) {},
         "{" + display + R"("h264":{"p1080_60":"true"}})", false},
        {"61 fps is within 1.0 of 60 Hz", [](StreamSettings& s) { s.fps = 61; },
         "{" + display + R"("h264":{"p1080_61":true}})", true},
        {"90 fps on a 60 Hz display", [](StreamSettings& s) { s.fps = 90; },
         "{" + display + R"("h264":{"p1080_90":true}})", false},
        {"90 fps unlocked", [](StreamSettings& s) { s.fps = 90, s.unlockFps = true; },
         "{" + display + R"("h264":{"p1080_90":true}})", true},
        {"no refresh rate reported", [](StreamSettings& s) { s.fps = 240; },
         R"({"display":{"maxRefreshRate":1.0},"h264":{"p1080_240":true}})", true},
        {"the codec named in the settings does not hide the codec object",
         [](StreamSettings& s) { s.codec = "h264"; },
         R"({"streamSettings":{"codec":"h264","framePacing":"balanced"},)" + display +
             R"("h264":{"p1080_60":true}})",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamSettings settings = Valid();
        c.change(settings);
        EXPECT_EQ(IsSupportedByReceiver(settings, c.capabilities), c.supported);
    }
}

// The size is written into the settings and into every "width" and "height" member of the text,
// including nested ones. The space before the colon is dropped in the rewrite. A string value
// "width" and the distinct key "widthMax" are left alone.
TEST(SessionSize, RewritesTheSettingsAndTheirText) {
    StreamSettings settings = Valid();
    std::string text = R"({"width" : 1920,"height":1080,"nested":{"width":1920},"label":"width",)"
                       R"("widthMax":3840,"fps":60})";
    ASSERT_TRUE(ApplySessionSize(settings, text, 1280, 720));
    EXPECT_EQ(settings.width, 1280);
    EXPECT_EQ(settings.height, 720);
    EXPECT_EQ(text, R"({"width":1280,"height":720,"nested":{"width":1280},"label":"width",)"
                    R"("widthMax":3840,"fps":60})");

    struct Case {
        std::int32_t width, height;
        bool applied;
    };
    // 0x0 and the current 1920x1080 are accepted, while 2560x1440 and 1280x1200 are refused.
    const Case cases[] = {
        {0, 0, true}, {1920, 1080, true}, {2560, 1440, false}, {1280, 1200, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        StreamSettings same = Valid();
        std::string sameText(kFullSettings);
        EXPECT_EQ(ApplySessionSize(same, sameText, c.width, c.height), c.applied);
        // A refused size, or 0x0, must leave both the settings and the text byte-for-byte as read.
        if (!c.applied || (c.width == 0 && c.height == 0)) {
            EXPECT_EQ(same, Valid()) << "nothing changes";
            EXPECT_EQ(sameText, kFullSettings);
        }
    }
}

// With limited pacing, the cases expect these results. 60 fps at 60 Hz and at 59.94 Hz both give
// 59, 50 at 50 gives 49, and 144 at 144 gives 143. 120 at 60 and 30 at 60 stay unchanged. Session
// rates of 1.9 and 0.0 also leave the rate alone. Balanced and smooth pacing never change it.
TEST(FrameRateLimit, LimitedPacingStaysUnderTheSessionRate) {
    struct Case {
        const char* pacing;
        std::int32_t fps;
        double sessionRate;
        std::int32_t expected;
    };
    const Case cases[] = {
        {"limited", 60, 60.0, 59}, {"limited", 60, 59.94, 59},   {"limited", 120, 60.0, 120},
        {"limited", 30, 60.0, 30}, {"limited", 60, 1.9, 60},     {"limited", 60, 0.0, 60},
        {"limited", 50, 50.0, 49}, {"limited", 144, 144.0, 143}, {"balanced", 60, 60.0, 60},
        {"smooth", 60, 60.0, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pacing) + " " + std::to_string(c.fps) + " fps at " +
                     std::to_string(c.sessionRate));
        StreamSettings settings = Valid();
        settings.framePacing = c.pacing;
        settings.fps = c.fps;
        EXPECT_EQ(LimitedFrameRate(settings, c.sessionRate), c.expected);
    }
}

// A number is accepted with or without a space after the colon. A string, the non-JSON literal
// nan, or a missing member each return 0, the value passed as the third argument here.
TEST(FrameRateLimit, SessionRateIsReadAsANumber) {
    EXPECT_DOUBLE_EQ(JsonFieldNumber(R"({"sessionRefreshRate":59.94})", "sessionRefreshRate", 0),
                     59.94);
    EXPECT_DOUBLE_EQ(JsonFieldNumber(R"({"sessionRefreshRate": 60})", "sessionRefreshRate", 0),
                     60.0);
    EXPECT_DOUBLE_EQ(JsonFieldNumber(R"({"sessionRefreshRate":"x"})", "sessionRefreshRate", 0),
                     0.0);
    EXPECT_DOUBLE_EQ(JsonFieldNumber(R"({"sessionRefreshRate":nan})", "sessionRefreshRate", 0),
                     0.0);
    EXPECT_DOUBLE_EQ(JsonFieldNumber("{}", "sessionRefreshRate", 0), 0.0);
}

// Inputs() builds one complete, valid set of cast inputs. The token is the largest 64-bit value,
// so the body must carry it in full as a quoted decimal string.
class CastBodyTest : public ::testing::Test {
  protected:
    CastBodyInputs Inputs() const {
        return CastBodyInputs{.hostAddress = "192.168.1.20",
                              .clientId = "{0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9}",
                              .hostName = "DESK",
                              .settings = Valid(),
                              .pcSettings = std::string(kFullSettings),
                              .transportToken = 18446744073709551615ULL,
                              .gamepadAvailable = true,
                              .requestTakeover = false};
    }
};

// value_or("refused") turns a refused body into a plain mismatch instead of a crash. The expected
// text fixes member order and the constant port and platform. It also fixes the mappings from true
// flags: stretch gives "stretch", desktopMouse gives "desktopAbsolute" and touchscreenTrackpad
// gives "touchpad". pcSettings is embedded verbatim as a nested object.
TEST_F(CastBodyTest, MembersInOrderByteForByte) {
    EXPECT_EQ(
        CastBody(Inputs()).value_or("refused"),
        R"({"hostAddress":"192.168.1.20","port":48300,"scalingMode":"stretch",)"
        R"("mouseMode":"desktopAbsolute","clientId":"{0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9}",)"
        R"("hostName":"DESK","touchControlMode":"touchpad","gamepadAvailable":true,)"
        R"("width":1920,"height":1080,"fps":60,"hdr":false,"pcSettings":)" +
            std::string(kFullSettings) +
            R"(,"hostPlatform":"windows","transportToken":"18446744073709551615",)"
            R"("requestTakeover":false})");

    // Flipping each flag shows the other side of each mapping: fit, gameRawRelative and
    // directTouch.
    CastBodyInputs other = Inputs();
    other.settings.stretch = false;
    other.settings.desktopMouse = false;
    other.settings.touchscreenTrackpad = false;
    other.settings.hdr = true;
    other.gamepadAvailable = false;
    other.requestTakeover = true;
    other.transportToken = 42;
    const std::string body = CastBody(other).value_or("refused");
    for (const char* member :
         {R"("scalingMode":"fit")", R"("mouseMode":"gameRawRelative")",
          R"("touchControlMode":"directTouch")", R"("gamepadAvailable":false)", R"("hdr":true)",
          R"("transportToken":"42")", R"("requestTakeover":true})"}) {
        EXPECT_NE(body.find(member), std::string::npos) << member;
    }
}

// One ApplySessionSize call on the inputs' settings and pcSettings must reach both the top-level
// size and the embedded object. No 1920 may be left anywhere in the body.
TEST_F(CastBodyTest, SessionSizeReachesBothPlaces) {
    CastBodyInputs inputs = Inputs();
    ASSERT_TRUE(ApplySessionSize(inputs.settings, inputs.pcSettings, 1280, 720));
    const std::string body = CastBody(inputs).value_or("refused");
    EXPECT_NE(
        body.find(
            R"("width":1280,"height":720,"fps":60,"hdr":false,"pcSettings":{"width":1280,"height":720,)"),
        std::string::npos)
        << body;
    EXPECT_EQ(body.find("1920"), std::string::npos) << body;
}

// Host names are escaped for JSON: quote and backslash are backslash-escaped, newline and tab
// become \n and \t, and other control characters are dropped. An empty name or one that is not
// UTF-8 is sent as "Windows PC". A quote in the client id must still leave the body parseable.
TEST_F(CastBodyTest, EveryTextStaysValidJson) {
    struct Case {
        const char* name;
        std::string hostName;
        std::string clientId;
        std::string sentName;
    };
    const Case cases[] = {
        {"quote and backslash", R"(Bob"s\PC)", "id", R"(Bob\"s\\PC)"},
        {"line break and tab", "A\nB\tC", "id", R"(A\nB\tC)"},
        {"other control characters dropped",
         std::string("A\x01\x1f"
                     "B"),
         "id", "AB"},
        {"not UTF-8", "PC\xff", "id", "Windows PC"},
        {"empty", "", "id", "Windows PC"},
        {"client id with a quote", "DESK", "x\"y", "DESK"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CastBodyInputs inputs = Inputs();
        inputs.hostName = c.hostName;
        inputs.clientId = c.clientId;
        const std::optional<std::string> body = CastBody(inputs);
        ASSERT_TRUE(body.has_value());
        EXPECT_TRUE(IsValidJson(*body)) << *body;
        EXPECT_NE(body->find("\"hostName\":\"" + c.sentName + "\""), std::string::npos) << *body;
    }
}

TEST_F(CastBodyTest, ReceiverSettingsThatAreNotJsonAreRefused) {
    // Each of these pcSettings texts is refused with nullopt rather than embedded: a bad literal,
    // a trailing comma, a leading zero, empty text, an array, and a string that is not UTF-8.
    for (const char* pcSettings :
         {R"({"width":1920,"hdr":nope})", R"({"width":1920,})", R"({"width":01})", "",
          R"(["width",1920])", "{\"name\":\"a\xff\"}"}) {
        SCOPED_TRACE(pcSettings);
        CastBodyInputs inputs = Inputs();
        inputs.pcSettings = pcSettings;
        EXPECT_FALSE(CastBody(inputs).has_value());
    }
}

// Busy means a state of exactly "streaming" or "starting"; the comparison is case-sensitive. The
// stream is ours when activeClientId equals our id. When that id is empty, it is ours if
// activeHost equals our host name, and an empty activeHost never matches.
TEST(ReceiverStatusRules, BusyAndOwnership) {
    struct Case {
        const char* body;
        bool busy;
        bool own;
    };
    const std::string_view self = "{self-id}";
    const Case cases[] = {
        {R"({"state":"streaming","activeClientId":"{self-id}","activeHost":"OTHER"})", true, true},
        {R"({"state":"starting","activeClientId":"{other}","activeHost":"DESK"})", true, false},
        {R"({"state":"streaming","activeClientId":"","activeHost":"DESK"})", true, true},
        {R"({"state":"streaming","activeClientId":"","activeHost":"LAPTOP"})", true, false},
        {R"({"state":"streaming","activeClientId":"","activeHost":""})", true, false},
        {R"({"state":"idle","activeClientId":"","activeHost":""})", false, false},
        {R"({"state":"Streaming"})", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const ReceiverStatus status = ReadReceiverStatus(c.body);
        EXPECT_EQ(IsReceiverBusy(status), c.busy);
        EXPECT_EQ(IsOwnStream(status, self, "DESK"), c.own);
    }
    // Our own name is compared in the form the cast body sends. An empty name or one that is not
    // UTF-8 becomes "Windows PC", so a stream started under that name still counts as ours.
    EXPECT_TRUE(IsOwnStream(ReadReceiverStatus(R"({"activeHost":"Windows PC"})"), self, ""))
        << "a Host without a readable name is \"Windows PC\"";
    EXPECT_TRUE(IsOwnStream(ReadReceiverStatus(R"({"activeHost":"Windows PC"})"), self, "PC\xff"))
        << "and so is one whose name is not UTF-8";
}

// The question is the prefix, a space, the other host's name and a fixed closing sentence that
// starts with ".\r\n\r\n". CR, LF, tab and DEL are stripped from the name so it stays on one line.
// A name that is empty, or empty after stripping, is replaced by the fixed fallback. Quotes and
// backslashes pass through unchanged, since the text is not JSON.
TEST(TakeoverQuestion, NamesTheOtherHostOnOneLine) {
    const std::string sentence =
        ".\r\n\r\nKirim permintaan mengambil alih? Pengguna di receiver harus menyetujuinya.";
    EXPECT_EQ(TakeoverQuestionText("Receiver is being used by", "LAPTOP"),
              "Receiver is being used by LAPTOP" + sentence);
    EXPECT_EQ(TakeoverQuestionText("Receiver is being used by", ""),
              "Receiver is being used by PC lain" + sentence);
    EXPECT_EQ(TakeoverQuestionText("Used by", "EVIL.\r\n\r\nClick Yes\x7f"),
              "Used by EVIL.Click Yes" + sentence);
    EXPECT_EQ(TakeoverQuestionText("Used by", "\n\t"), "Used by PC lain" + sentence);
    EXPECT_EQ(TakeoverQuestionText("Used by", "Bob\"s \\PC"), "Used by Bob\"s \\PC" + sentence);
}

}  // namespace
}  // namespace oru

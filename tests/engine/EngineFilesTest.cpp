/*
 * Checks the text files shared by the engine and the host. Control text written by ControlFileText
 * must parse back. Status text from EngineStatusText must be readable by the host-side field
 * readers. Key=value encoder tuning text is parsed, and the SRT passphrase is derived from a
 * number. Each area is tested with both accepted and refused input.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/JsonFields.h"
#include "engine/EncoderTuning.h"
#include "engine/EngineControl.h"
#include "engine/EngineStatus.h"
#include "engine/SrtListener.h"
#include "session/EngineSupervisor.h"

namespace oru::engine {
namespace {

TEST(EngineControlTest, ReadsWhatTheHostWrites) {
    for (const bool muted : {false, true}) {
        for (const bool cursor : {false, true}) {
            // For all four muted and cursor combinations, the written file must parse to volume
            // 1.0 with the same two flags.
            const auto control = ParseEngineControl(oru::ControlFileText(muted, cursor));
            ASSERT_TRUE(control.has_value());
            EXPECT_EQ(*control, (EngineControl{1.0, muted, cursor}));
        }
    }
    // Spaces around the braces, keys and commas are accepted.
    EXPECT_EQ(
        ParseEngineControl(R"( {"audioVolume": 0.25 , "audioMuted": false, "showCursor": true} )"),
        (EngineControl{0.25, false, true}));
}

TEST(EngineControlTest, IgnoresAFileThatIsNotWhole) {
    // None of these may parse: empty or truncated text, a missing showCursor, a string where a
    // bool belongs, a negative volume, a bare word, a number that overflows a double, and an array
    // in place of an object.
    const char* const refused[] = {
        "",
        "{",
        R"({"audioVolume":1.0,"audioMu)",
        R"({"audioVolume":1.0,"audioMuted":false})",
        R"({"audioVolume":1.0,"audioMuted":"yes","showCursor":true})",
        R"({"audioVolume":-1,"audioMuted":false,"showCursor":true})",
        R"({"audioVolume":loud,"audioMuted":false,"showCursor":true})",
        R"({"audioVolume":1e999,"audioMuted":false,"showCursor":true})",
        R"(["audioVolume",1.0,"audioMuted",false,"showCursor",true])",
    };
    for (const char* text : refused) {
        EXPECT_FALSE(ParseEngineControl(text).has_value()) << text;
    }
}

TEST(EngineStatusTest, TheHostReadsEveryFieldBack) {
    EngineStatus status;
    status.state = "streaming";
    // Quotes, a newline and a trailing backslash check that escaping survives the round trip.
    status.message = "Line \"one\"\nline two \\";
    status.width = 1920;
    status.height = 1080;
    status.fps = 60;
    status.receiverTargetFps = 60;
    status.codec = "h264";
    status.targetBitrateMbps = 20;
    status.packetLossPercent = 1.25;
    const std::string text = EngineStatusText(status);
    EXPECT_EQ(oru::StreamSessionSummary(text), "1920x1080 / 60 FPS / 20 Mbps / h264");
    EXPECT_EQ(JsonFieldText(text, "message"), status.message);
    // The percentage is written with one decimal place, so 1.25 reads back as "1.2".
    EXPECT_EQ(JsonFieldText(text, "packetLossPercent"), "1.2");
    // These fields are never set above, yet each must still appear in the text.
    for (const char* field : {"receiverFps", "encodeMs", "receiverAvailableMemoryMb",
                              "receiverMaxDecoderQueue", "receiverThermalStatus"}) {
        EXPECT_FALSE(JsonFieldText(text, field).empty()) << field;
    }
    status.message.clear();
    // An empty message leaves the "message" key out entirely.
    EXPECT_EQ(EngineStatusText(status).find("\"message\""), std::string::npos);
}

TEST(EncoderTuningTest, TakesTheOptionsThatMeanSomethingHere) {
    // A CRLF line ending is accepted. nvenc_preset is present in the text but is not checked among
    // the results.
    const EncoderTuning tuning = ParseEncoderTuning(
        "encoder=software\r\nhevc_mode=disabled\nav1_mode=hdr\nchroma=444\nsw_preset=veryfast\n"
        "sw_tune=film\nmin_threads=8\nnvenc_preset=7\n");
    EXPECT_EQ(tuning.encoder, "software");
    EXPECT_EQ(tuning.hevcMode, "disabled");
    EXPECT_EQ(tuning.av1Mode, "hdr");
    EXPECT_EQ(tuning.chroma, "444");
    EXPECT_EQ(tuning.softwarePreset, "veryfast");
    EXPECT_EQ(tuning.softwareTune, "film");
    EXPECT_EQ(tuning.minThreads, 8);
}

TEST(EncoderTuningTest, KeepsDefaultsForValuesOutOfRange) {
    // An unknown encoder, chroma 422, preset "placebo", zero threads, a line without '=', and a
    // line with an empty key all leave the defaults in place.
    const EncoderTuning tuning = ParseEncoderTuning(
        "encoder=gpu\nchroma=422\nsw_preset=placebo\nmin_threads=0\nmin_threads\n=x\n");
    const EncoderTuning defaults;
    EXPECT_EQ(tuning.encoder, defaults.encoder);
    EXPECT_EQ(tuning.chroma, defaults.chroma);
    EXPECT_EQ(tuning.softwarePreset, defaults.softwarePreset);
    EXPECT_EQ(tuning.minThreads, defaults.minThreads);
}

TEST(SrtPassphraseTest, FollowsTheWrittenRule) {
    // printf 'oru-srt:%s' 1234567890123 | sha256sum | cut -c1-32
    EXPECT_EQ(SrtPassphrase(1234567890123ULL), "cc90bd21db677c946407a96a050ac328");
    // Different ids must give different passphrases.
    EXPECT_NE(SrtPassphrase(1), SrtPassphrase(2));
}

}  // namespace
}  // namespace oru::engine

/*
 * Tests the engine's choices: which encoders to try, in order, from the settings and a flag;
 * opening the software encoder and forcing a key frame; turning a monitor name and an optional
 * area into a screen rectangle; and picking a top-level window by process, application or title.
 * Each test builds its inputs inline and compares them with literal expectations, so no state is
 * shared between tests.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "engine/CaptureSource.h"
#include "engine/VideoEncoder.h"

namespace oru::engine {
namespace {

// Reduces the choices to their ffmpegName strings, so a whole ordered list can be compared with
// one EXPECT_EQ.
std::vector<std::string> Names(const std::vector<EncoderChoice>& choices) {
    std::vector<std::string> names;
    for (const EncoderChoice& choice : choices) {
        names.emplace_back(choice.ffmpegName);
    }
    return names;
}

TEST(EncoderCandidatesTest, PrefersHardwareThenTheCodecEveryReceiverDecodes) {
    using Names_ = std::vector<std::string>;
    VideoEncoderSettings automatic;
    automatic.codec = "auto";
    // With the flag true the two VAAPI encoders lead the list. With it false only the software
    // encoders remain, in the same H.264, HEVC, AV1 order.
    EXPECT_EQ(Names(EncoderCandidates(automatic, true)),
              (Names_{"h264_vaapi", "hevc_vaapi", "libx264", "libx265", "libsvtav1"}));
    EXPECT_EQ(Names(EncoderCandidates(automatic, false)),
              (Names_{"libx264", "libx265", "libsvtav1"}));

    // Encoder "software" drops the VAAPI entries even though the flag is true, and hevcMode
    // "disabled" removes libx265.
    VideoEncoderSettings software = automatic;
    software.tuning.encoder = "software";
    software.tuning.hevcMode = "disabled";
    EXPECT_EQ(Names(EncoderCandidates(software, true)), (Names_{"libx264", "libsvtav1"}));

    // With HDR on, no H.264 encoder is listed, and av1Mode "sdr" also removes libsvtav1, which
    // leaves only the HEVC pair.
    VideoEncoderSettings hdr = automatic;
    hdr.hdr = true;
    hdr.tuning.av1Mode = "sdr";
    EXPECT_EQ(Names(EncoderCandidates(hdr, true)), (Names_{"hevc_vaapi", "libx265"}));

    // An explicit "av1" codec narrows the list to the single AV1 encoder, even with the flag true.
    VideoEncoderSettings av1;
    av1.codec = "av1";
    EXPECT_EQ(Names(EncoderCandidates(av1, true)), (Names_{"libsvtav1"}));
}

TEST(EncoderTest, OpensTheSoftwareEncoderAndHonoursAKeyFrameRequest) {
    VideoEncoderSettings settings;
    settings.width = 320;
    settings.height = 180;
    settings.fps = 30;
    settings.bitrateMbps = 2;
    settings.tuning.encoder = "software";
    const auto encoder = VideoEncoder::Open(settings);
    EXPECT_STREQ(encoder->choice().ffmpegName, "libx264");
    // The source is 640x360 at 4 bytes per pixel, twice the 320x180 output, so Encode is fed a
    // frame larger than the encoder size. The stride is 640 * 4 = 2560 bytes.
    std::vector<std::uint8_t> pixels(640 * 360 * 4, 0x80);
    int packets = 0;
    int keyFrames = 0;
    for (int frame = 0; frame < 10; ++frame) {
        // Timestamps step by 33333 per frame, and the sixth argument asks for a key frame only on
        // frame 7.
        encoder->Encode(pixels.data(), 640, 360, 640 * 4, frame * 33333, frame == 7,
                        [&](AVPacket& packet) {
                            ++packets;
                            keyFrames += (packet.flags & AV_PKT_FLAG_KEY) != 0 ? 1 : 0;
                        });
    }
    // Every frame comes out at once (nothing held back for reordering); frames 0 and 7 are
    // key frames.
    EXPECT_EQ(packets, 10);
    EXPECT_EQ(keyFrames, 2);
}

TEST(MonitorRectTest, FindsTheMonitorAndTheAreaWithinIt) {
    const std::vector<platform::DisplayMonitor> monitors = {
        {"DP-1", 0, 0, 1920, 1080, false},
        {"HDMI-1", 1920, 0, 2560, 1440, true},
    };
    // An empty name takes the monitor whose last field is true, HDMI-1 here, even though it is
    // listed second.
    EXPECT_EQ(MonitorRect(monitors, "", std::nullopt), (ScreenRect{1920, 0, 2560, 1440}));
    EXPECT_EQ(MonitorRect(monitors, "DP-1", std::nullopt), (ScreenRect{0, 0, 1920, 1080}));
    // The area is offset from the monitor origin (1920 + 100 = 2020, 0 + 50 = 50), and its size is
    // kept.
    EXPECT_EQ(MonitorRect(monitors, "HDMI-1", CaptureArea{100, 50, 1280, 720}),
              (ScreenRect{2020, 50, 1280, 720}));
    // When no monitor has the flag set, the first one in the list is used.
    EXPECT_EQ(MonitorRect({{"A", 0, 0, 800, 600, false}, {"B", 800, 0, 800, 600, false}}, "",
                          std::nullopt),
              (ScreenRect{0, 0, 800, 600}));
    // The following calls throw: an unknown name, an area past the monitor edge (1000 + 1000 >
    // 1920), a negative offset, and an empty monitor list.
    EXPECT_THROW(MonitorRect(monitors, "VGA-1", std::nullopt), std::runtime_error);
    EXPECT_THROW(MonitorRect(monitors, "DP-1", CaptureArea{1000, 0, 1000, 100}),
                 std::runtime_error);
    EXPECT_THROW(MonitorRect(monitors, "DP-1", CaptureArea{-1, 0, 100, 100}), std::runtime_error);
    EXPECT_THROW(MonitorRect({}, "", std::nullopt), std::runtime_error);
}

// Windows 1 and 2 share pid 10 and class "steam". Window 2 has no executablePath, so only its pid,
// class and title can match.
TEST(ApplicationWindowTest, TakesTheLargestWindowOfTheApplication) {
    std::vector<platform::TopLevelWindow> windows = {
        {.id = 1,
         .pid = 10,
         .title = "Steam",
         .wmInstance = "steamwebhelper",
         .wmClass = "steam",
         .executablePath = "/usr/lib/steam/steam",
         .width = 800,
         .height = 600},
        {.id = 2,
         .pid = 10,
         .title = "Steam Big Picture Mode",
         .wmInstance = "steamwebhelper",
         .wmClass = "steam",
         .width = 1920,
         .height = 1080},
        {.id = 3,
         .pid = 20,
         .title = "Editor - notes.txt",
         .wmInstance = "gedit",
         .wmClass = "Gedit",
         .executablePath = "/usr/bin/gedit",
         .width = 1000,
         .height = 700},
    };
    const struct {
        const char* name;
        EngineOptions options;
        std::uint64_t expected;
    } cases[] = {
        {"process", {.captureProcess = 10}, 2},
        {"class", {.captureApplication = "STEAM"}, 2},
        {"program", {.captureApplication = "gedit"}, 3},
        {"application and title",
         {.captureApplication = "steam", .captureWindowTitle = "Steam"},
         2},
        {"title only", {.captureWindowTitle = "notes"}, 3},
        {"title narrows", {.captureProcess = 10, .captureWindowTitle = "Big Picture"}, 2},
        {"absent", {.captureApplication = "vlc"}, 0},
        {"title of another", {.captureProcess = 10, .captureWindowTitle = "notes"}, 0},
    };
    for (const auto& c : cases) {
        // Streaming c.name into the assertion labels which case failed.
        EXPECT_EQ(ApplicationWindow(windows, c.options), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace oru::engine

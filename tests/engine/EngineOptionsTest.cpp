/*
 * Checks that ParseEngineSwitches reads back every value the host's argument builders put on the
 * engine's command line, and that it refuses malformed input with exact messages. HostLaunches
 * builds six stream launches, one for each capture target, and each one goes through
 * EngineStreamArguments and then the parser. The result is compared field by field with the
 * settings it came from. The refusal tests start from the smallest valid stream list and add one
 * fault at a time. Each refusal must surface as std::invalid_argument carrying the expected text.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "engine/EngineOptions.h"
#include "session/EngineSupervisor.h"

namespace oru::engine {
namespace {

// The paths are only compared as strings after the round trip; nothing here opens them.
const EngineFiles kFiles{"/data/status.json", "/data/encoder-settings.ini", "/data/control.json"};
// This is the largest value a std::uint64_t holds, so the round trip covers the top of the token's
// range. The last test shows that one more than this is refused.
constexpr std::uint64_t kToken = 18446744073709551615ULL;

// The base for the monitor and area launches: an audio device and an output name, with every other
// field left at its default.
EngineStreamSettings Monitor() {
    EngineStreamSettings s;
    s.audioDevice = "alsa_output.pci-0000_00_1f.3.analog-stereo";
    s.captureOutput = "HDMI-1";
    return s;
}

struct HostLaunch {
    const char* name;
    EngineStreamSettings stream;
    EngineHostSettings host;
};

// Each launch names a different capture target. Host settings are filled in only where a switch
// needs them: mute and cursor on the window launch, the gamepad backend on the application launch.
// The title launch also changes the codec, the channel count and the flags.
std::vector<HostLaunch> HostLaunches() {
    std::vector<HostLaunch> launches;
    launches.push_back({"monitor", Monitor(), {}});
    EngineStreamSettings area = Monitor();
    area.captureRegion = CaptureRegion{10, 20, 640, 360};
    launches.push_back({"area", area, {}});
    EngineStreamSettings window;
    window.captureWindow = 0x3a00007;
    launches.push_back({"window", window, {.audioMuted = true, .showCursor = true}});
    EngineStreamSettings process;
    process.captureProcess = 4242;
    launches.push_back({"process", process, {}});
    EngineStreamSettings application;
    application.captureApplication = "steam";
    application.captureWindowTitle = "Steam Big Picture Mode";
    launches.push_back({"application", application, {.gamepadBackend = "uinput"}});
    EngineStreamSettings title;
    title.captureWindowTitle = "Untitled - Editor";
    title.automaticBitrate = true;
    title.hdr = true;
    title.fullRange = true;
    title.codec = "hevc";
    title.audioChannels = 8;
    launches.push_back({"title", title, {}});
    return launches;
}

// Bitrate is compared with EngineBitrateMbps(s) because the host derives it rather than copying a
// field. fixedBitrate is the inverse of automaticBitrate.
TEST(EngineOptionsTest, AcceptsEveryStreamTheHostStarts) {
    for (const HostLaunch& launch : HostLaunches()) {
        SCOPED_TRACE(launch.name);
        const EngineStreamSettings& s = launch.stream;
        const EngineOptions o =
            ParseEngineSwitches(oru::EngineStreamArguments(s, launch.host, kFiles, kToken));
        EXPECT_EQ(o.task, EngineTask::Stream);
        EXPECT_EQ(o.statusFile, kFiles.statusFile);
        EXPECT_EQ(o.controlFile, kFiles.controlFile);
        EXPECT_EQ(o.encoderConfig, kFiles.encoderSettingsFile);
        EXPECT_EQ(o.width, s.width);
        EXPECT_EQ(o.height, s.height);
        EXPECT_EQ(o.fps, s.fps);
        EXPECT_EQ(o.bitrateMbps, oru::EngineBitrateMbps(s));
        EXPECT_EQ(o.videoCodec, s.codec);
        EXPECT_EQ(o.hdr, s.hdr);
        EXPECT_EQ(o.fullRange, s.fullRange);
        EXPECT_EQ(o.fixedBitrate, !s.automaticBitrate);
        EXPECT_EQ(o.audioDevice, s.audioDevice);
        EXPECT_EQ(o.audioChannels, s.audioChannels);
        EXPECT_EQ(o.audioMuted, launch.host.audioMuted);
        EXPECT_EQ(o.showCursor, launch.host.showCursor);
        EXPECT_EQ(o.gamepadBackend, launch.host.gamepadBackend);
        EXPECT_EQ(o.sessionToken, kToken);
        EXPECT_EQ(o.captureOutput, s.captureOutput);
        EXPECT_EQ(o.captureWindow, s.captureWindow);
        EXPECT_EQ(o.captureProcess, s.captureProcess);
        EXPECT_EQ(o.captureApplication, s.captureApplication);
        EXPECT_EQ(o.captureWindowTitle, s.captureWindowTitle);
        // ASSERT rather than EXPECT, because the lines below dereference captureArea and need it
        // present whenever a region was sent.
        ASSERT_EQ(o.captureArea.has_value(), s.captureRegion.has_value());
        if (s.captureRegion) {
            EXPECT_EQ(o.captureArea->x, s.captureRegion->x);
            EXPECT_EQ(o.captureArea->y, s.captureRegion->y);
            EXPECT_EQ(o.captureArea->width, s.captureRegion->width);
            EXPECT_EQ(o.captureArea->height, s.captureRegion->height);
        }
    }
}

// Each query task is chosen by its own switch, and only the values that task reads are checked.
TEST(EngineOptionsTest, AcceptsTheHostsQuestions) {
    const EngineOptions probe =
        ParseEngineSwitches(oru::EncoderProbeArguments("/data/encoder-settings.ini", "DP-2"));
    EXPECT_EQ(probe.task, EngineTask::EncoderCapabilities);
    EXPECT_EQ(probe.captureOutput, "DP-2");
    EXPECT_EQ(ParseEngineSwitches({"--list-audio-devices"}).task, EngineTask::ListAudioDevices);
    const EngineOptions gamepad = ParseEngineSwitches(
        {"--probe-gamepad", "--gamepad-backend", "uinput", "--gamepad-profile", "xbox"});
    EXPECT_EQ(gamepad.task, EngineTask::ProbeGamepad);
    EXPECT_EQ(gamepad.gamepadProfile, "xbox");
    const EngineOptions restore =
        ParseEngineSwitches({"--restore-display", "/data/display-state.json"});
    EXPECT_EQ(restore.task, EngineTask::RestoreDisplay);
    EXPECT_EQ(restore.displayState, "/data/display-state.json");
}

// Every case is appended to a valid stream list, so the extra switches are the only fault. The
// cases also pin down the parser's rules. The whole value must parse ("1920px" fails). A bare word
// without dashes counts as a switch. "nan" is refused. A region needs all four of its switches.
// When two task switches meet, the second one is the one reported.
TEST(EngineOptionsTest, RefusesWhatTheHostNeverSends) {
    const std::vector<std::string> stream = {"--status-file", "/s", "--session-token", "7"};
    struct Case {
        std::vector<std::string> extra;
        const char* message;
    };
    const Case cases[] = {
        {{"--frobnicate"}, "Unknown switch: --frobnicate"},
        {{"hdr"}, "Unknown switch: hdr"},
        {{"--width"}, "Missing value for switch: --width"},
        {{"--width", "wide"}, "Invalid value for switch: --width"},
        {{"--width", "0"}, "Invalid value for switch: --width"},
        {{"--width", "1920px"}, "Invalid value for switch: --width"},
        {{"--height", "8193"}, "Invalid value for switch: --height"},
        {{"--fps", "-60"}, "Invalid value for switch: --fps"},
        {{"--bitrate-mbps", "1001"}, "Invalid value for switch: --bitrate-mbps"},
        {{"--video-codec", "vp9"}, "Invalid value for switch: --video-codec"},
        {{"--audio-channels", "4"}, "Invalid value for switch: --audio-channels"},
        {{"--audio-volume", "loud"}, "Invalid value for switch: --audio-volume"},
        {{"--audio-volume", "nan"}, "Invalid value for switch: --audio-volume"},
        {{"--capture-window", "-1"}, "Invalid value for switch: --capture-window"},
        {{"--capture-process", "0"}, "Invalid value for switch: --capture-process"},
        {{"--hdr", "--hdr"}, "Repeated switch: --hdr"},
        {{"--status-file", "/t"}, "Repeated switch: --status-file"},
        {{"--capture-x", "0", "--capture-y", "0", "--capture-width", "64"},
         "Missing switch: --capture-height"},
        {{"--list-audio-devices", "--probe-gamepad"}, "Conflicting switch: --probe-gamepad"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments = stream;
        arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
        SCOPED_TRACE(c.message);
        try {
            ParseEngineSwitches(arguments);
            // ADD_FAILURE lets the loop go on to the remaining cases. An exception of any other
            // type escapes the catch and fails the test.
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

// The token must be a plain unsigned decimal above zero that fits in 64 bits. "+7", "0" and a
// value one past the largest are all refused, and so is leaving out either required switch.
TEST(EngineOptionsTest, AStreamNeedsItsStatusFileAndAValidToken) {
    const struct {
        std::vector<std::string> arguments;
        const char* message;
    } cases[] = {
        {{"--session-token", "7"}, "Missing switch: --status-file"},
        {{"--status-file", "/s"}, "Missing switch: --session-token"},
        {{"--status-file", "/s", "--session-token", "0"},
         "Invalid value for switch: --session-token"},
        {{"--status-file", "/s", "--session-token", "18446744073709551616"},
         "Invalid value for switch: --session-token"},
        {{"--status-file", "/s", "--session-token", "+7"},
         "Invalid value for switch: --session-token"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            ParseEngineSwitches(c.arguments);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

}  // namespace
}  // namespace oru::engine

/*
 * Checks how the engine probe runs a program: the default engine it probes, output captured up to
 * a byte limit, exit codes, arguments passed through unchanged, a run that does not end, programs
 * that cannot start, and the audio-device listing built on the probe. Each test runs
 * child_tool.exe from the executable directory, with a mode word first, or runs a path that is not
 * a usable program. It then compares the result's started, exitCode and output fields.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/Folders.h"
#include "session/AudioDevices.h"
#include "session/EngineProbe.h"
#include "tests/support/TestEnvironment.h"

// Probes on Windows: the child tool beside the tests stands in for an engine that writes,
// echoes or hangs, the stand-in engine for one that answers a probe.
namespace oru {
namespace {

namespace fs = std::filesystem;

// The most output a probe keeps: 1048576 = 1024 × 1024 bytes. The cases below write exactly this
// many bytes and then one byte more.
constexpr std::size_t kOutputLimit = 1048576;

fs::path Tool() {
    return platform::ExecutableDirectory() / "child_tool.exe";
}

TEST(EngineProbeWindowsTest, ProbesRunTheEngineBesideTheHost) {
    EXPECT_EQ(ProbeEngine(), platform::ExecutableDirectory() / "oru-engine-host.exe");
}

TEST(EngineProbeWindowsTest, OutputAndExitCodeUpToTheLimit) {
    struct Case {
        std::size_t written;
        int exitCode;  // the tool's own is 3; a run cut off reports 1
    };
    // Traced: 2 bytes gives exit code 3 and "xx"; 1048576 bytes still gives 3 and all of them;
    // 1048577 bytes gives 1 with only the first 1048576 kept.
    const Case cases[] = {{2, 3}, {kOutputLimit, 3}, {kOutputLimit + 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        const EngineProbeResult result =
            RunEngineProbe(Tool(), {"print", std::to_string(c.written), "x"});
        EXPECT_TRUE(result.started);
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_EQ(result.output, std::string(std::min(c.written, kOutputLimit), 'x'));
    }
}

TEST(EngineProbeWindowsTest, ArgumentsArriveExactlyAsGiven) {
    // Each argument holds something a command line could mangle: spaces, embedded quotes, a
    // trailing backslash, an empty string, shell-like characters and non-ASCII bytes.
    const std::vector<std::string> arguments = {
        "--encoder-config",
        "C:\\Users\\u\\AppData\\Local\\ORU Stream Host\\oru-engine\\encoder-settings.ini",
        "say \"hi\"",
        R"(back\slash\)",
        "",
        "%PATH% *; exit 9",
        "Layar \xC3\xA9",
    };
    // In "args" mode the tool prints each later argument on its own line, so the expected output
    // is every argument followed by "\n", the empty one included.
    std::vector<std::string> withMode{"args"};
    withMode.insert(withMode.end(), arguments.begin(), arguments.end());
    const EngineProbeResult result = RunEngineProbe(Tool(), withMode);
    std::string expected;
    for (const std::string& argument : arguments) {
        expected += argument + "\n";
    }
    EXPECT_EQ(result.output, expected);
    EXPECT_EQ(result.exitCode, 0);
}

TEST(EngineProbeWindowsTest, EngineStillRunningAfterFiveSecondsIsTerminated) {
    // The tool is told to sleep 60000 ms, far past the probe's wait. The run still counts as
    // started, reports exit code 1 and leaves no output.
    const EngineProbeResult result = RunEngineProbe(Tool(), {"sleep", "60000"});
    EXPECT_TRUE(result.started);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output, "");
}

// Three ways to fail at start: no file, a file that is not a real program, and a folder with an
// .exe name. Both the raw probe and ListAudioDevices must see each of them.
TEST(EngineProbeWindowsTest, EngineThatCannotStart) {
    test::TempDir dir;
    test::WriteFileText(dir.path() / "not-a-program.exe", "MZ but nothing more");
    fs::create_directory(dir.path() / "folder.exe");
    for (const fs::path& engine : {dir.path() / "missing.exe", dir.path() / "not-a-program.exe",
                                   dir.path() / "folder.exe"}) {
        SCOPED_TRACE(engine.filename());
        EXPECT_FALSE(RunEngineProbe(engine, {kListAudioDevicesSwitch}).started);
        EXPECT_EQ(test::FailureOf([&] { ListAudioDevices(engine); }),
                  "Streaming engine unavailable");
    }
}

// ListAudioDevices turns the engine's answer into AudioDevice values; here exactly one, with the
// two strings shown.
TEST(EngineProbeWindowsTest, ListAudioDevicesAsksTheEngineForItsOutputs) {
    EXPECT_EQ(ListAudioDevices(ORU_FAKE_ENGINE),
              (std::vector<AudioDevice>{{"fake-output.analog-stereo", "Fake Speakers"}}));
}

}  // namespace
}  // namespace oru

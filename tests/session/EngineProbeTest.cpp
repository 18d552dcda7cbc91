/*
 * Checks how RunEngineProbe starts an engine executable, hands it arguments and gathers what it
 * prints, and how ListAudioDevices builds on it. Each test writes a shell script into its own
 * temporary directory with FakeEngine, runs it once and compares the started flag, exit code and
 * collected output with what the script was made to do. The cases cover plain output, argument
 * passing, the output cap, a run that never ends and paths that cannot be started.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "session/AudioDevices.h"
#include "session/EngineProbe.h"
#include "tests/support/TestEnvironment.h"

namespace oru {
namespace {

namespace fs = std::filesystem;

// The output cap these tests expect, 1024 × 1024 bytes: a script writing exactly this many bytes
// keeps its own exit code, while one byte more cuts the run off.
constexpr std::size_t kOutputLimit = 1048576;

// A stand-in for the streaming engine: a shell script that does what a test needs.
fs::path FakeEngine(const test::TempDir& dir, std::string_view script) {
    // Every call uses the same file name, which is harmless because each test owns a separate
    // TempDir.
    const fs::path engine = dir.path() / "oru-engine-host";
    test::WriteFileText(engine, "#!/bin/sh\n" + std::string(script) + "\n");
    // owner_all gives the owner read, write and execute. Without the execute bit the run would
    // fail the way the "not-executable" case does.
    fs::permissions(engine, fs::perms::owner_all);
    return engine;
}

TEST(EngineProbeTest, CollectsOutputAndExitCode) {
    test::TempDir dir;
    // "cat" ends at once only when standard input is empty, not the Host's own.
    const fs::path engine =
        FakeEngine(dir, "cat; printf '{\"gpu\":\"x\"}\\nsecond'; echo noise >&2; exit 3");
    // The stderr line "noise" must be missing from output, so only standard output is collected.
    // The trailing "second" has no newline, so the output is neither trimmed nor split into lines,
    // and exit code 3 comes back unchanged.
    const EngineProbeResult result = RunEngineProbe(engine, {});
    EXPECT_TRUE(result.started);
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_EQ(result.output, "{\"gpu\":\"x\"}\nsecond");
}

TEST(EngineProbeTest, ArgumentsArriveExactlyAsGiven) {
    test::TempDir dir;
    // The script prints the argument count and then each argument in brackets. An argument that is
    // split, merged, dropped or expanded therefore changes either the count or the bracketed text.
    const fs::path engine = FakeEngine(dir, R"(printf '%d' $#; printf '[%s]' "$@")");
    // The arguments cover spaces, quotes, a trailing backslash, an empty string, shell
    // metacharacters and non-ASCII UTF-8 bytes. If a shell saw "$HOME *; exit 9", it would expand
    // it or end the script with code 9.
    const std::vector<std::string> arguments = {
        "--encoder-config",
        "/data/ORU Stream Host/encoder-settings.ini",
        "say \"hi\"",
        R"(back\slash\)",
        "",
        "$HOME *; exit 9",
        "Layar \xC3\xA9",
    };
    const EngineProbeResult result = RunEngineProbe(engine, arguments);
    // For these seven arguments the expected text begins "7[--encoder-config][/data/ORU Stream
    // Host/…".
    std::string expected = std::to_string(arguments.size());
    for (const std::string& argument : arguments) {
        expected += "[" + argument + "]";
    }
    EXPECT_EQ(result.output, expected);
    EXPECT_EQ(result.exitCode, 0);
}

TEST(EngineProbeTest, OutputBeyondTheLimitCutsTheRunOff) {
    struct Case {
        std::size_t written;
        int exitCode;
    };
    // The script's own exit code is 5; a run cut off reports 1.
    const Case cases[] = {{kOutputLimit, 5}, {kOutputLimit + 1, 1}, {4 * kOutputLimit, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        test::TempDir dir;
        const fs::path engine = FakeEngine(
            dir, "head -c " + std::to_string(c.written) + " /dev/zero | tr '\\0' x; exit 5");
        const EngineProbeResult result = RunEngineProbe(engine, {});
        EXPECT_EQ(result.exitCode, c.exitCode);
        // The output is truncated to the cap, so even the 4 MiB case yields 1048576 x's.
        EXPECT_EQ(result.output, std::string(std::min(c.written, kOutputLimit), 'x'));
    }
}

TEST(EngineProbeTest, EngineStillRunningAfterFiveSecondsIsTerminated) {
    test::TempDir dir;
    // The 60 s sleep outlasts the probe's time limit. The text printed before the hang is still
    // returned, and the forced end reports exit code 1.
    const fs::path engine = FakeEngine(dir, "printf partial; sleep 60; exit 0");
    const EngineProbeResult result = RunEngineProbe(engine, {});
    EXPECT_TRUE(result.started);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output, "partial");
}

TEST(EngineProbeTest, EngineThatCannotStart) {
    test::TempDir dir;
    // The script is written without the permissions FakeEngine grants, so it cannot be executed.
    test::WriteFileText(dir.path() / "not-executable", "#!/bin/sh\nexit 0\n");
    fs::create_directory(dir.path() / "folder");
    for (const fs::path& engine :
         {dir.path() / "missing", dir.path() / "not-executable", dir.path() / "folder"}) {
        SCOPED_TRACE(engine.filename());
        // A missing path, a non-executable file and a directory all give started false, and
        // ListAudioDevices turns that into its "Streaming engine unavailable" failure.
        EXPECT_FALSE(RunEngineProbe(engine, {kListAudioDevicesSwitch}).started);
        EXPECT_EQ(test::FailureOf([&] { ListAudioDevices(engine); }),
                  "Streaming engine unavailable");
    }
}

TEST(EngineProbeTest, ListAudioDevicesAsksTheEngineForItsOutputs) {
    test::TempDir dir;
    // The script exits with 2 unless it gets exactly the one switch --list-audio-devices, so the
    // device list only appears when ListAudioDevices passes that switch and nothing else. Its JSON
    // array spans two lines and must parse into AudioDevice entries in the same order.
    const fs::path engine = FakeEngine(dir, R"(
[ "$#" = 1 ] && [ "$1" = --list-audio-devices ] || exit 2
printf '%s\n' '[{"id":"alsa_output.pci-0000_00_1f.3.analog-stereo","name":"Built-in Audio"},'
printf '%s\n' ' {"id":"bluez_output.00_1B_66_A1_B2_C3.1","name":"Headphones"}]')");
    EXPECT_EQ(ListAudioDevices(engine),
              (std::vector<AudioDevice>{
                  {"alsa_output.pci-0000_00_1f.3.analog-stereo", "Built-in Audio"},
                  {"bluez_output.00_1B_66_A1_B2_C3.1", "Headphones"},
              }));
}

}  // namespace
}  // namespace oru

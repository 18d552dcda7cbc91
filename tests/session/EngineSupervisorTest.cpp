/*
 * Tests EngineSupervisor, which launches, reuses, stops and polls the streaming engine, along with
 * the free functions it relies on for bitrate, launch signatures, argument lists, session
 * summaries and encoder descriptions. The fixture copies the executable named by ORU_FAKE_ENGINE
 * into an app directory and steers it through ORU_FAKE_ENGINE_* environment variables. Those
 * variables set the sequence of status states, a misbehaviour and how long each state lasts. The
 * engine appends each run's arguments as one command line to the record file, and Runs reads them
 * back. The fixture destructor destroys the supervisor and then expects no child processes, so
 * every test also checks that teardown leaves nothing running.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/CommandLine.h"
#include "platform/Process.h"
#include "session/EngineProbe.h"
#include "session/EngineSupervisor.h"
#include "tests/support/TestEnvironment.h"

namespace oru {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Tries up to 200 rounds of 25 ms, about 5 s, and returns silently on timeout. Callers therefore
// follow it with an assertion that restates the condition.
void WaitUntil(const std::function<bool()>& condition) {
    for (int round = 0; round < 200 && !condition(); ++round) {
        std::this_thread::sleep_for(25ms);
    }
}

// Serves as the supervisor's text function: a key comes back in brackets, so "host_message_84"
// yields "[host_message_84]". That lets tests see which text was chosen. Strings without brackets,
// such as "ENGINE ERROR", cannot be outputs of this function.
std::string Key(std::string_view key) {
    return "[" + std::string(key) + "]";
}

// An app directory holding the stand-in engine, an engine data directory, and a supervisor
// whose texts are their keys in brackets.
class EngineSupervisorTest : public ::testing::Test {
  protected:
    // Places the engine under EngineExecutableName() in the directory given to the supervisor as
    // runtimeDirectory. It also writes the encoder settings file whose path reaches
    // --encoder-config.
    EngineSupervisorTest() {
        fs::create_directories(appDir());
        fs::copy_file(ORU_FAKE_ENGINE, appDir() / EngineExecutableName());
        test::WriteFileText(encoderSettings(), "[video]\nencoder=auto\n");
    }

    ~EngineSupervisorTest() override {
        // Resetting first lets the supervisor's destruction end its engine before the
        // child-process check runs.
        supervisor_.reset();
        EXPECT_EQ(test::ChildProcessIds(), std::vector<unsigned long>());
    }

    fs::path appDir() const { return dir_.path() / "app"; }
    fs::path dataDir() const { return dir_.path() / "data" / "oru-engine"; }
    fs::path encoderSettings() const { return dir_.path() / "encoder-settings.ini"; }
    fs::path recordFile() const { return dir_.path() / "record.txt"; }

    // The callbacks capture this and read the fields on each call. A test may therefore change
    // connectionCode_, prepareFailure_ or host_ between launches and the same supervisor sees the
    // new values, as FailuresBeforeTheEngineStarts does.
    EngineSupervisor& supervisor() {
        if (!supervisor_) {
            EngineSupervisorContext context{
                .dataDirectory = dataDir(),
                .runtimeDirectory = appDir(),
                .encoderSettingsFile = encoderSettings(),
                .text = Key,
                .connectionCode = [this] { return connectionCode_; },
                .hostSettings = [this] { return host_; },
                .prepareApplication =
                    [this](std::string_view profile) {
                        // The profile is recorded before the optional throw, so a failed
                        // preparation still appears in prepared_. The exception text becomes
                        // LastEngineError in the failure test.
                        prepared_.emplace_back(profile);
                        if (!prepareFailure_.empty()) {
                            throw std::runtime_error(prepareFailure_);
                        }
                    },
                .resetApplication = [this] { ++resets_; },
                .launchedApplicationEnded = [this] { return applicationEnded_; },
            };
            supervisor_ = std::make_unique<EngineSupervisor>(std::move(context));
        }
        return *supervisor_;
    }

    // Every run of the engine so far, each as its arguments.
    std::vector<std::vector<std::string>> Runs() const {
        // The record file is read anew on each call. If no run has created it yet, the stream
        // fails and the result is empty, which is how tests check for zero runs.
        std::vector<std::vector<std::string>> runs;
        std::ifstream in(recordFile());
        for (std::string line; std::getline(in, line);) {
            runs.push_back(SplitCommandLine(line));
        }
        return runs;
    }

    static std::string ValueAfter(const std::vector<std::string>& run, std::string_view name) {
        // The value follows the first occurrence of name. A switch that is missing or comes last
        // yields "(absent)", which makes a failed comparison show a readable value.
        for (std::size_t i = 0; i + 1 < run.size(); ++i) {
            if (run[i] == name) {
                return run[i + 1];
            }
        }
        return "(absent)";
    }

    test::TempDir dir_;
    // Declared after dir_, so dir_ is already constructed when recordFile() uses its path here.
    test::ScopedEnv record_{"ORU_FAKE_ENGINE_RECORD", recordFile().string()};
    test::ScopedEnv scenario_{"ORU_FAKE_ENGINE_SCENARIO", std::nullopt};
    test::ScopedEnv misbehave_{"ORU_FAKE_ENGINE_MISBEHAVE", std::nullopt};
    // Longer than the supervisor's 100 ms look at the status, so that "ready" is seen.
    test::ScopedEnv step_{"ORU_FAKE_ENGINE_STEP_MS", "300"};
    // Four characters long. AuthorizationComponent returns 0 for three or five characters, and a
    // launch with "K7Q" fails with host_message_83.
    std::string connectionCode_ = "K7QX";
    EngineHostSettings host_;
    std::vector<std::string> prepared_;
    std::string prepareFailure_;
    int resets_ = 0;
    bool applicationEnded_ = false;
    std::unique_ptr<EngineSupervisor> supervisor_;
};

TEST(EngineBitrateTest, AutomaticBitrateFollowsWidthAndFrameRate) {
    struct Case {
        std::int32_t width, fps;
        bool automatic;
        std::int32_t expected;
    };
    // With automatic off, the fixed 37 is returned unchanged. Going from 1920@60 to 1920@120
    // raises 20 to 40. The small cases 854@30 and 640@30 both give 3, and 3840@144 and an fps of
    // two billion both give 100, so these results never leave the range 3..100 even when the input
    // is extreme.
    const Case cases[] = {
        {1920, 60, false, 37},  {854, 30, true, 3},
        {3840, 144, true, 100}, {1920, 60, true, 20},
        {1920, 120, true, 40},  {1280, 90, true, 18},
        {640, 30, true, 3},     {2560, 60, true, 45},
        {1366, 60, true, 80},   {3840, 2000000000, true, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "@" + std::to_string(c.fps));
        EngineStreamSettings settings;
        settings.width = c.width;
        settings.fps = c.fps;
        settings.automaticBitrate = c.automatic;
        // All cases set 37, so only the non-automatic case can return it.
        settings.bitrateMbps = 37;
        EXPECT_EQ(EngineBitrateMbps(settings), c.expected);
    }
}

TEST(EngineSignatureTest, AuthorizationComponentAndModeSeparateSignatures) {
    EXPECT_EQ(AuthorizationComponent("K7QX"), 10993570227933108402ULL);
    EXPECT_EQ(AuthorizationComponent("ABCD"), 16225925589184631474ULL);
    // Any code that is not exactly four characters gives 0. The nonzero values are compared as
    // given.
    EXPECT_EQ(AuthorizationComponent("ABC"), 0U);
    EXPECT_EQ(AuthorizationComponent("ABCDE"), 0U);

    const EngineLaunchInputs base{.connectionCode = "K7QX", .launchMode = "desktop"};
    EngineLaunchInputs otherCode = base;
    otherCode.connectionCode = "ABCD";
    EngineLaunchInputs otherMode = base;
    otherMode.launchMode = "steam_big_picture";
    // Each variant changes one input: connection code, launch mode, encoder settings text or host
    // cursor. An equal copy must match while each variant must differ, so all four feed the
    // signature.
    EngineLaunchInputs otherEncoder = base;
    otherEncoder.encoderSettingsText = "x";
    EngineLaunchInputs otherCursor = base;
    otherCursor.host.showCursor = true;
    EXPECT_EQ(LaunchSignature(base), LaunchSignature(EngineLaunchInputs(base)));
    for (const auto& other : {otherCode, otherMode, otherEncoder, otherCursor}) {
        EXPECT_NE(LaunchSignature(base), LaunchSignature(other));
    }
}

TEST(EngineArgumentsTest, CaptureSourcePreference) {
    struct Case {
        const char* name;
        void (*change)(EngineStreamSettings&);
        std::vector<std::string> tail;
    };
    // The cases establish the precedence of capture sources: an output beats a window, a window
    // beats a process and a process beats an application. A title is added after an application, a
    // region follows its output, and choosing nothing adds no capture switches.
    const Case cases[] = {
        {"display wins",
         [](EngineStreamSettings& s) {
             s.captureOutput = "HDMI-1";
             s.captureWindow = 77;
         },
         {"--capture-output", "HDMI-1"}},
        {"window before process",
         [](EngineStreamSettings& s) {
             s.captureWindow = 77;
             s.captureProcess = 12;
         },
         {"--capture-window", "77"}},
        {"process before application",
         [](EngineStreamSettings& s) {
             s.captureProcess = 12;
             s.captureApplication = "game";
         },
         {"--capture-process", "12"}},
        {"application with its title",
         [](EngineStreamSettings& s) {
             s.captureApplication = "game";
             s.captureWindowTitle = "Main Menu";
         },
         {"--capture-application", "game", "--capture-window-title", "Main Menu"}},
        {"region of a display",
         [](EngineStreamSettings& s) {
             s.captureOutput = "DP-2";
             s.captureRegion = CaptureRegion{10, 20, 640, 360};
         },
         {"--capture-output", "DP-2", "--capture-x", "10", "--capture-y", "20", "--capture-width",
          "640", "--capture-height", "360"}},
        {"nothing chosen", [](EngineStreamSettings&) {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineStreamSettings settings;
        // Automatic bitrate keeps "--fixed-bitrate", which otherwise comes after the capture
        // switches, out of the compared tail.
        settings.automaticBitrate = true;
        c.change(settings);
        const auto arguments = EngineStreamArguments(settings, {}, {}, 5);
        const auto sessionToken = std::find(arguments.begin(), arguments.end(), "--session-token");
        ASSERT_NE(sessionToken, arguments.end());
        // Adding 2 skips "--session-token" and its value, leaving only the capture switches.
        EXPECT_EQ(std::vector<std::string>(sessionToken + 2, arguments.end()), c.tail);
    }
}

TEST_F(EngineSupervisorTest, LaunchPassesEverySwitchInOrderAndWritesTheControlFile) {
    host_ = {.audioMuted = true, .showCursor = true, .gamepadBackend = "xinput"};
    EngineStreamSettings settings;
    settings.width = 2560;
    settings.height = 1440;
    settings.fps = 120;
    settings.bitrateMbps = 50;
    settings.codec = "hevc";
    settings.hdr = true;
    settings.fullRange = true;
    settings.audioDevice = "fake-output.analog-stereo";
    settings.audioChannels = 6;
    settings.captureApplication = "game";
    settings.captureRegion = CaptureRegion{0, 0, 1280, 720};
    // The launch mode "steam_game:570" reaches prepareApplication only as the part before the
    // colon, as prepared_ shows.
    ASSERT_TRUE(supervisor().LaunchEngine(settings, false, "steam_game:570"))
        << supervisor().LastEngineError();
    EXPECT_TRUE(supervisor().IsEngineRunning());
    EXPECT_EQ(prepared_, std::vector<std::string>{"steam_game"});
    EXPECT_NE(supervisor().SessionToken(), 0U);

    // The full order is: status file, video size, rate and codec, gamepad, encoder config, the HDR
    // and range flags, audio, control file, session token and capture. After those come
    // "--fixed-bitrate", because automatic bitrate is off here, and then the host's mute and
    // cursor flags. The unset profile becomes "auto" and the volume becomes "1.0".
    const std::vector<std::string> expected = {"--status-file",
                                               (dataDir() / "status.json").string(),
                                               "--width",
                                               "2560",
                                               "--height",
                                               "1440",
                                               "--fps",
                                               "120",
                                               "--bitrate-mbps",
                                               "50",
                                               "--video-codec",
                                               "hevc",
                                               "--gamepad-backend",
                                               "xinput",
                                               "--gamepad-profile",
                                               "auto",
                                               "--encoder-config",
                                               encoderSettings().string(),
                                               "--hdr",
                                               "--full-range",
                                               "--audio-device",
                                               "fake-output.analog-stereo",
                                               "--audio-volume",
                                               "1.0",
                                               "--audio-channels",
                                               "6",
                                               "--control-file",
                                               (dataDir() / "control.json").string(),
                                               "--session-token",
                                               std::to_string(supervisor().SessionToken()),
                                               "--capture-application",
                                               "game",
                                               "--capture-x",
                                               "0",
                                               "--capture-y",
                                               "0",
                                               "--capture-width",
                                               "1280",
                                               "--capture-height",
                                               "720",
                                               "--fixed-bitrate",
                                               "--audio-muted",
                                               "--show-cursor"};
    ASSERT_EQ(Runs().size(), 1U);
    EXPECT_EQ(Runs()[0], expected);
    // The control file holds the volume and the host's mute and cursor settings as one exact JSON
    // line.
    EXPECT_EQ(test::ReadFileText(dataDir() / "control.json"),
              "{\"audioVolume\":1.0,\"audioMuted\":true,\"showCursor\":true}");
}

TEST_F(EngineSupervisorTest, AutomaticBitrateReachesTheEngine) {
    struct Case {
        std::int32_t width, height, fps;
        const char* bitrate;
    };
    // The computed rate, 3 for the small case and 100 for the large one, reaches --bitrate-mbps,
    // and no fixed-bitrate switch is passed.
    for (const Case& c : {Case{854, 480, 30, "3"}, Case{3840, 2160, 144, "100"}}) {
        SCOPED_TRACE(c.bitrate);
        EngineStreamSettings settings;
        settings.width = c.width;
        settings.height = c.height;
        settings.fps = c.fps;
        settings.automaticBitrate = true;
        ASSERT_TRUE(supervisor().LaunchEngine(settings, false, "desktop"))
            << supervisor().LastEngineError();
        const auto run = Runs().back();
        EXPECT_EQ(ValueAfter(run, "--bitrate-mbps"), c.bitrate);
        EXPECT_EQ(std::count(run.begin(), run.end(), "--fixed-bitrate"), 0);
    }
}

TEST_F(EngineSupervisorTest, EqualSignatureKeepsTheEngineAndAnotherModeRestartsIt) {
    const EngineStreamSettings settings;
    ASSERT_TRUE(supervisor().LaunchEngine(settings, false, "desktop"));
    const std::uint64_t firstToken = supervisor().SessionToken();
    // A second launch with the same settings and mode starts nothing and keeps the token. resets_
    // stays at 1, so only a real launch resets the application.
    ASSERT_TRUE(supervisor().LaunchEngine(settings, false, "desktop"));
    EXPECT_EQ(Runs().size(), 1U);
    EXPECT_EQ(supervisor().SessionToken(), firstToken);
    EXPECT_EQ(resets_, 1);  // the first launch stopped what might have run before

    // A new mode means a new run with a fresh token passed as --session-token. Preparation happens
    // once per real launch, which gives two entries.
    ASSERT_TRUE(supervisor().LaunchEngine(settings, false, "steam_big_picture"));
    EXPECT_EQ(Runs().size(), 2U);
    EXPECT_NE(supervisor().SessionToken(), firstToken);
    EXPECT_EQ(ValueAfter(Runs()[1], "--session-token"),
              std::to_string(supervisor().SessionToken()));
    EXPECT_EQ(prepared_, (std::vector<std::string>{"desktop", "steam_big_picture"}));
    EXPECT_TRUE(supervisor().IsEngineRunning());
}

TEST_F(EngineSupervisorTest, StreamingEngineIsReplacedOnlyWhenAsked) {
    test::ScopedEnv scenario("ORU_FAKE_ENGINE_SCENARIO", "ready,streaming");
    const EngineStreamSettings settings;
    ASSERT_TRUE(supervisor().LaunchEngine(settings, false, "desktop"));
    WaitUntil([&] {
        return test::ReadFileText(supervisor().StatusFilePath())->find("streaming") !=
               std::string::npos;
    });
    // While the status says streaming, a launch whose second argument is false is refused with
    // host_message_84 and leaves the engine running. Passing true replaces the engine.
    EXPECT_FALSE(supervisor().LaunchEngine(settings, false, "steam_big_picture"));
    EXPECT_EQ(supervisor().LastEngineError(), "[host_message_84]");
    EXPECT_EQ(Runs().size(), 1U);
    EXPECT_TRUE(supervisor().IsEngineRunning());

    EXPECT_TRUE(supervisor().LaunchEngine(settings, true, "steam_big_picture"));
    EXPECT_EQ(Runs().size(), 2U);
}

TEST_F(EngineSupervisorTest, FailuresBeforeTheEngineStarts) {
    struct Case {
        const char* name;
        std::string code;
        std::string prepareFailure;
        bool blockRuntime;
        std::string error;
    };
    // All three cases share one fixture and supervisor, and connectionCode_ and prepareFailure_
    // are reset for each case. The blocking folder only appears for the last case. Every case must
    // fail before any run is recorded.
    const Case cases[] = {
        {"short connection code", "K7Q", "", false, "[host_message_83]"},
        {"application cannot be prepared", "K7QX", "Steam is not installed", false,
         "Steam is not installed"},
        // A folder in place of the runtime copy cannot be overwritten, whoever runs the test.
        {"runtime file cannot be replaced", "K7QX", "", true,
         "[host_message_86]" + EngineExecutableName() + ": "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        connectionCode_ = c.code;
        prepareFailure_ = c.prepareFailure;
        if (c.blockRuntime) {
            // A directory at the runtime copy's destination in the data directory makes the copy
            // fail.
            fs::create_directories(dataDir() / EngineExecutableName());
        }
        EXPECT_FALSE(supervisor().LaunchEngine({}, false, "desktop"));
        EXPECT_TRUE(supervisor().LastEngineError().starts_with(c.error))
            << supervisor().LastEngineError();
        EXPECT_FALSE(supervisor().IsEngineRunning());
        EXPECT_EQ(Runs().size(), 0U);
    }
}

TEST_F(EngineSupervisorTest, EngineEndingBeforeReadyIsReportedAtOnce) {
    test::ScopedEnv misbehave("ORU_FAKE_ENGINE_MISBEHAVE", "exit-before-ready");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(supervisor().LaunchEngine({}, false, "desktop"));
    // This message is not bracketed, so it does not pass through the text function.
    EXPECT_EQ(supervisor().LastEngineError(), "ORU Engine berhenti saat startup");
    // Far below the 6 s a silent engine is given: the exit itself ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_FALSE(supervisor().IsEngineRunning());
}

TEST_F(EngineSupervisorTest, EngineNeverReadyStaysUntilTheNextStop) {
    test::ScopedEnv misbehave("ORU_FAKE_ENGINE_MISBEHAVE", "never-ready");
    // The launch reports host_message_89 but leaves the engine running. Both running checks stay
    // true until StopEngine ends it.
    EXPECT_FALSE(supervisor().LaunchEngine({}, false, "desktop"));
    EXPECT_EQ(supervisor().LastEngineError(), "[host_message_89]");
    EXPECT_TRUE(supervisor().IsEngineRunning());
    EXPECT_TRUE(supervisor().MayEngineBeRunning());
    supervisor().StopEngine();
    EXPECT_FALSE(supervisor().IsEngineRunning());
    EXPECT_FALSE(supervisor().MayEngineBeRunning());
}

TEST_F(EngineSupervisorTest, StopAfterTheEngineExitedStillRestoresTheDisplay) {
    test::ScopedEnv scenario("ORU_FAKE_ENGINE_SCENARIO", "ready,exit");
    ASSERT_TRUE(supervisor().LaunchEngine({}, false, "desktop"));
    WaitUntil([&] { return !supervisor().IsEngineRunning(); });
    ASSERT_FALSE(supervisor().IsEngineRunning());
    const fs::path displayState = dataDir() / "display-state.json";
    // The file is written after the engine has exited, and the stop passes its path to a second
    // engine run with --restore-display.
    test::WriteFileText(displayState, "{\"outputs\":[]}");

    supervisor().StopEngine();
    ASSERT_EQ(Runs().size(), 2U);
    EXPECT_EQ(Runs()[1], (std::vector<std::string>{"--restore-display", displayState.string()}));
    // Nothing runs any more, so a second stop has nothing to restore.
    supervisor().StopEngine();
    EXPECT_EQ(Runs().size(), 2U);
}

// Every discovery answer asks whether the engine runs: that answer must not wait for a
// display restore, which may take 8 s.
TEST_F(EngineSupervisorTest, RunningCheckDoesNotWaitForTheDisplayRestore) {
    // With this setting the restore run hangs, so StopEngine is called on an async thread to keep
    // the test going.
    test::ScopedEnv misbehave("ORU_FAKE_ENGINE_MISBEHAVE", "hang-restore");
    ASSERT_TRUE(supervisor().LaunchEngine({}, false, "desktop")) << supervisor().LastEngineError();
    test::WriteFileText(dataDir() / "display-state.json", "{\"outputs\":[]}");
    auto stopping = std::async(std::launch::async, [this] { supervisor().StopEngine(); });
    // The restore run records its arguments as it begins.
    WaitUntil([&] { return Runs().size() == 2; });
    ASSERT_EQ(Runs().size(), 2U);
    // IsEngineRunning answers false while StopEngine is still blocked in the restore, and the
    // single child process is that restore.
    EXPECT_FALSE(supervisor().IsEngineRunning());
    const std::vector<unsigned long> restoring = test::ChildProcessIds();
    EXPECT_EQ(restoring.size(), 1U) << "the answer came while the restore still ran";
    // Ends the hanging restore rather than wait out its time limit.
    for (const unsigned long pid : restoring) {
        test::KillProcess(pid);
    }
    // get waits for StopEngine to return and rethrows anything it threw. This completes before the
    // fixture destructor counts child processes.
    stopping.get();
}

TEST_F(EngineSupervisorTest, StopSignalsTheEngineOrTerminatesIt) {
    // The stop arrives while the engine is still between two states.
    test::ScopedEnv scenario("ORU_FAKE_ENGINE_SCENARIO", "ready,streaming");
    // A 60 s step keeps the engine in "ready" until the stop arrives.
    test::ScopedEnv step("ORU_FAKE_ENGINE_STEP_MS", "60000");
    for (const char* misbehave : {"", "ignore-stop"}) {
        SCOPED_TRACE(misbehave);
        // The setting lasts one iteration. An empty value lets the engine honour the stop, while
        // "ignore-stop" forces the supervisor to terminate it; in both cases it must not be
        // running afterwards.
        test::ScopedEnv env("ORU_FAKE_ENGINE_MISBEHAVE", misbehave);
        ASSERT_TRUE(supervisor().LaunchEngine({}, false, "desktop"));
        supervisor().StopEngine();
        EXPECT_FALSE(supervisor().IsEngineRunning());
        // Only an engine that heeded the stop wrote its last state.
        EXPECT_EQ(test::ReadFileText(supervisor().StatusFilePath()) ==
                      std::optional<std::string>("{\"state\":\"stopped\"}\n"),
                  std::string(misbehave).empty());
    }
}

// The poll and the advanced window's session row show the same line.
TEST(SessionSummaryTest, StreamingShowsTheReceiversRateOtherStatesTheirName) {
    struct Case {
        const char* status;
        const char* summary;
    };
    // A streaming status shows the receiver's target rate (60) rather than the engine's fps (120).
    // Other states show only their name, and an empty status gives an empty summary.
    const Case cases[] = {
        {R"({"state":"streaming","width":1920,"height":1080,"fps":120,"receiverTargetFps":60,)"
         R"("targetBitrateMbps":20,"codec":"h264"})",
         "1920x1080 / 60 FPS / 20 Mbps / h264"},
        {R"({"state":"reconnecting","width":1920,"fps":60})", "reconnecting"},
        {R"({"state":"ready"})", "ready"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(StreamSessionSummary(c.status), c.summary);
    }
}

TEST(EncoderStatusTest, CapabilityLineNamesBackendAndSizeClass) {
    struct Case {
        std::string output;
        EncoderStatus expected;
    };
    // Known backend ids get display names and others pass through unchanged. The size class uses
    // both limits: 7680x4320 gives "8K", but 3840x1080 only gives "1080p", and 320x240 gets no
    // class. The second case finds the object on the line after "probing".
    const Case cases[] = {
        {"{\"gpu\":\"A\",\"backend\":\"nvenc\",\"maxWidth\":7680,\"maxHeight\":4320}",
         {"NVENC", "8K"}},
        {"probing\n{\"gpu\":\"B\",\"backend\":\"qsv\",\"maxWidth\":4096,\"maxHeight\":2304}\n",
         {"Quick Sync", "4K"}},
        // The size class needs both sides: a wide but short limit falls to a lower class.
        {"{\"gpu\":\"C\",\"backend\":\"h264_mf\",\"maxWidth\":3840,\"maxHeight\":1080}",
         {"Media Foundation", "1080p"}},
        {"{\"gpu\":\"D\",\"backend\":\"vaapi\",\"maxWidth\":854,\"maxHeight\":480}",
         {"vaapi", "480p"}},
        {"{\"gpu\":\"E\",\"backend\":\"x264\",\"maxWidth\":320,\"maxHeight\":240}", {"x264", ""}},
        // Only a line that begins with the capability object counts.
        {"note {\"gpu\":\"F\",\"backend\":\"nvenc\"}", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        EXPECT_EQ(DescribeEncoder(c.output), c.expected);
    }
}

TEST_F(EngineSupervisorTest, EncoderProbeRunsWhenDisplayOrSettingsChange) {
    // With no earlier probe, the first call is due. It asks for capabilities with the default
    // codec h264 and the encoder settings file.
    const auto first = supervisor().EncoderProbeDue("", false);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (std::vector<std::string>{"--encoder-capabilities", "--video-codec", "h264",
                                                "--encoder-config", encoderSettings().string()}));
    // The probe runs against the engine copied into the app directory, and its capability line
    // must describe as the expected backend and size class.
    const EngineProbeResult probe = RunEngineProbe(appDir() / EngineExecutableName(), *first);
    EXPECT_EQ(DescribeEncoder(probe.output), (EncoderStatus{"NVENC", "4K"}));

    // The same display with unchanged settings is not due. A new display is due and appends
    // "--capture-output" with its name last.
    EXPECT_FALSE(supervisor().EncoderProbeDue("", false));
    const auto otherDisplay = supervisor().EncoderProbeDue("HDMI-1", false);
    ASSERT_TRUE(otherDisplay);
    EXPECT_EQ(std::vector<std::string>(otherDisplay->end() - 2, otherDisplay->end()),
              (std::vector<std::string>{"--capture-output", "HDMI-1"}));
    test::WriteFileText(encoderSettings(), "[video]\nencoder=nvenc\n");
    // After the settings file changes, a call with true as its second argument is not due, while a
    // call with false is.
    EXPECT_FALSE(supervisor().EncoderProbeDue("HDMI-1", true));
    EXPECT_TRUE(supervisor().EncoderProbeDue("HDMI-1", false));
}

TEST_F(EngineSupervisorTest, RunningCheckAndPollDuringLaunchAndStop) {
    // The control server asks whether the engine runs and the main thread polls while a
    // worker launches and stops it.
    // The supervisor exists before any thread does, as the Host's does.
    EngineSupervisor& engine = supervisor();
    std::atomic<bool> done = false;
    // The watcher keeps calling the read-side methods on another thread during two launches and a
    // stop. This exercises the sharing of supervisor state between threads.
    std::thread watcher([&] {
        while (!done) {
            engine.IsEngineRunning();
            engine.PollEngineStatus({.now = std::chrono::steady_clock::now()});
            engine.IsStreamStartInProgress();
        }
    });
    for (const char* mode : {"desktop", "steam_big_picture"}) {
        // Each launch is preceded by BeginStreamStart, so the watcher also sees a start in
        // progress. The change of mode makes the second launch a new run, which gives two runs.
        engine.BeginStreamStart(std::chrono::steady_clock::now());
        EXPECT_TRUE(engine.LaunchEngine({}, false, mode)) << engine.LastEngineError();
    }
    engine.StopEngine();
    done = true;
    watcher.join();
    EXPECT_FALSE(engine.IsEngineRunning());
    EXPECT_EQ(Runs().size(), 2U);
}

class EngineStatusPollTest : public EngineSupervisorTest {
  protected:
    EngineStatusView Poll(const std::string& status, EnginePollInput input = {}) {
        // No launch has created the data directory, so the status file's folder is made here
        // before the write.
        fs::create_directories(dataDir());
        test::WriteFileText(supervisor().StatusFilePath(), status);
        return supervisor().PollEngineStatus(input);
    }
};

TEST_F(EngineStatusPollTest, StatesDriveTheWindow) {
    // With no status file yet, nothing counts as read.
    EXPECT_FALSE(supervisor().PollEngineStatus({}).statusRead);

    const EngineStatusView streaming =
        Poll(R"({"state":"streaming","width":1920,"height":1080,"fps":60,"codec":"h264",)"
             R"("targetBitrateMbps":20,"receiverTargetFps":60,"receiverFps":59,"encodeMs":3.5})");
    EXPECT_EQ(streaming.sessionSummary, "1920x1080 / 60 FPS / 20 Mbps / h264");
    EXPECT_EQ(streaming.streamBadge, "[host_message_161]");
    EXPECT_EQ(streaming.statusText, "[host_ui_streaming]");
    EXPECT_EQ(streaming.settingsLocked, true);
    ASSERT_TRUE(streaming.statistics);
    EXPECT_EQ(streaming.statistics->receiverFps, "59");
    EXPECT_EQ(streaming.statistics->encodeMs, "3.5");

    const EngineStatusView error =
        Poll(R"({"state":"error","message":"Encoder lost"})", {.receiverTestRunning = true});
    EXPECT_EQ(error.sessionSummary, "error");
    EXPECT_EQ(error.statusText, "ENGINE ERROR");
    EXPECT_EQ(error.statusLine, "Encoder lost");
    EXPECT_EQ(error.startButton, "[host_ui_start]");
    EXPECT_EQ(error.receiverTestFailure, "[host_message_164]");
    EXPECT_EQ(error.streamBadge, "") << "the badge goes with the stream";

    struct Case {
        std::string status;
        std::string statusLine;
    };
    // Reconnecting falls back to host_message_167 as its line unless the status carries its own
    // message.
    for (const Case& c :
         {Case{R"({"state":"reconnecting"})", "[host_message_167]"},
          Case{R"({"state":"reconnecting","message":"HDMI-1 gone"})", "HDMI-1 gone"}}) {
        const EngineStatusView reconnecting = Poll(c.status);
        EXPECT_EQ(reconnecting.statusText, "[host_message_166]");
        EXPECT_EQ(reconnecting.startButton, "[host_message_165]");
        EXPECT_EQ(reconnecting.statusLine, c.statusLine);
        EXPECT_EQ(reconnecting.settingsLocked, true);
        EXPECT_EQ(reconnecting.streamBadge, "");
    }

    // An unknown state still counts as read but leaves the window fields unset.
    const EngineStatusView unknown = Poll(R"({"state":"warming"})");
    EXPECT_TRUE(unknown.statusRead);
    EXPECT_FALSE(unknown.statusText || unknown.startButton || unknown.settingsLocked);
}

// The poll runs every second on the main thread: it reads nothing larger than a status can be,
// and nothing that is not a file.
TEST_F(EngineStatusPollTest, OversizedStatusOrAFolderInItsPlaceIsNoNews) {
    const std::string error = R"({"state":"error","message":"Encoder lost"})";
    // The JSON plus 60 KiB of padding is still read, and with 70 KiB it is ignored, so the size
    // cap lies between those two sizes.
    EXPECT_TRUE(Poll(error + std::string(60 * 1024, ' ')).statusRead);
    EXPECT_FALSE(Poll(error + std::string(70 * 1024, ' ')).statusRead);

    fs::remove(supervisor().StatusFilePath());
    // A folder at the status path also counts as nothing read.
    fs::create_directories(supervisor().StatusFilePath());
    EXPECT_FALSE(supervisor().PollEngineStatus({}).statusRead);
}

TEST_F(EngineStatusPollTest, ReadyWaitsForAStartInProgressUntilItsDeadline) {
    const auto now = std::chrono::steady_clock::now();
    supervisor().BeginStreamStart(now);
    // At 14 s after BeginStreamStart, "ready" only fails a running receiver test and the start
    // stays in progress.
    const EngineStatusView early =
        Poll(R"({"state":"ready"})", {.now = now + 14s, .receiverTestRunning = true});
    EXPECT_EQ(early.receiverTestFailure, "[host_message_168]");
    EXPECT_FALSE(early.statusText || early.settingsLocked || early.streamBadge);
    EXPECT_TRUE(supervisor().IsStreamStartInProgress());

    // At 16 s the deadline has passed: the start ends and "stopped" shows the ready texts with the
    // engine's message. The deadline therefore lies between 14 and 16 s.
    const EngineStatusView late =
        Poll(R"({"state":"stopped","message":"Receiver left"})", {.now = now + 16s});
    EXPECT_EQ(late.statusText, "[host_ui_ready]");
    EXPECT_EQ(late.startButton, "[host_ui_start]");
    EXPECT_EQ(late.statusLine, "Receiver left");
    EXPECT_EQ(late.settingsLocked, false);
    EXPECT_EQ(late.streamBadge, "");
    EXPECT_FALSE(supervisor().IsStreamStartInProgress());

    supervisor().BeginStreamStart(now);
    // A streaming status ends a start in progress at once, without waiting for the deadline.
    Poll(R"({"state":"streaming"})", {.now = now});
    EXPECT_FALSE(supervisor().IsStreamStartInProgress());
}

TEST_F(EngineStatusPollTest, StreamStopsWhenTheEngineOrTheApplicationEnds) {
    // "stopped" from an engine that still runs, and the launched application ending.
    test::ScopedEnv scenario("ORU_FAKE_ENGINE_SCENARIO", "ready,stopped");
    ASSERT_TRUE(supervisor().LaunchEngine({}, false, "desktop"));
    WaitUntil([&] {
        return test::ReadFileText(supervisor().StatusFilePath())->find("stopped") !=
               std::string::npos;
    });
    // A "stopped" status from a running engine asks the window to stop the stream, unless a stop
    // is already in progress.
    EXPECT_EQ(supervisor().PollEngineStatus({}).action, EngineWindowAction::StopStream);
    EXPECT_EQ(supervisor().PollEngineStatus({.stopInProgress = true}).action,
              EngineWindowAction::None);

    supervisor().StopEngine();
    // After StopEngine, a streaming status alone asks for nothing. Once launchedApplicationEnded
    // reports true, the same status asks for a stop and leaves statusText unset.
    EXPECT_EQ(Poll(R"({"state":"streaming"})").action, EngineWindowAction::None);
    applicationEnded_ = true;
    const EngineStatusView ended = Poll(R"({"state":"streaming"})");
    EXPECT_EQ(ended.action, EngineWindowAction::StopStream);
    EXPECT_FALSE(ended.statusText);
}

}  // namespace
}  // namespace oru

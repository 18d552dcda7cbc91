// The PC's sound around real processes: the Host's "--install-steam-audio" run, a Host killed
// while routed and the next start, and a stream of the stand-in engine that mutes or routes
// through the supervisor; all against a PulseAudio daemon of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/HostAudio.h"
#include "app/ProcessEntry.h"
#include "app/SettingsStore.h"
#include "base/CommandLine.h"
#include "platform/AudioServer.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "session/EngineSupervisor.h"
#include "session/SteamAudio.h"
#include "tests/support/PrivateSoundServer.h"

namespace oru {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The Steam speakers' sink name as a std::string, for comparisons with the names the sound server
// reports.
const std::string kSpeakers(kSteamSpeakersSink);

class StreamAudioTest : public ::testing::Test {
  protected:
    // The registry key marks an active route. It stays behind when a routed Host is killed and is
    // gone once the route is undone.
    bool RouteRecorded() { return registry_.KeyExists(kSteamAudioRouteKey); }

    // Runs the built Host binary with limits. It returns the exit code only when the run started
    // and was not terminated, and -100 otherwise, which is distinct from every code checked here.
    int InstallRun() {
        const platform::BoundedRun run = platform::RunWithLimits(
            ORU_HOST, {"--install-steam-audio"},
            {.timeout = 30s, .outputLimit = 4096, .readSize = 4096, .pollInterval = 20ms});
        return run.started && !run.terminated ? run.exitCode : -100;
    }

    test::PrivateSoundServer sound_;
    // The user's registry as every process of this test finds it (the private XDG folders).
    platform::Registry registry_{platform::Registry::DefaultDatabasePath()};
    SettingsStore settings_{registry_};
};

TEST_F(StreamAudioTest, TheInstallRunMakesTheSpeakersAndSaysWhenThereIsNoServer) {
    // The install run creates the sink with its description and format but leaves "Speakers" as
    // the default. With the server stopped, the same run exits with 2.
    EXPECT_EQ(InstallRun(), 0);
    EXPECT_EQ(sound_.DescriptionOf(kSpeakers), "Steam Streaming Speakers");
    EXPECT_EQ(sound_.SpecOf(kSpeakers), "s16le 2ch 48000Hz");
    EXPECT_EQ(sound_.DefaultSink(), "Speakers");

    sound_.Stop();
    EXPECT_EQ(InstallRun(), 2);
}

TEST_F(StreamAudioTest, AHostKilledWhileRoutedIsRepairedByTheNextStartBeforeItsWindow) {
    // The child routes the sound to the speakers and then pauses. Terminating it leaves both the
    // route marker and the changed default behind, as a crashed Host would.
    platform::ChildProcess host(ORU_ROUTE_CHILD, {}, sound_.folders().root());
    ASSERT_TRUE(test::Eventually([&] { return sound_.DefaultSink() == kSpeakers; }));
    host.Terminate();
    ASSERT_TRUE(RouteRecorded());
    EXPECT_EQ(sound_.DefaultSink(), kSpeakers);

    // runHost samples the default sink and the marker at the moment the window would open. The
    // expectations prove that HostMain runs restoreAudioRoute before it.
    EntryActions actions;
    actions.installSteamAudio = [] { return -1; };
    actions.restoreAudioRoute = [this] { PrepareAudioAtStart(settings_); };
    std::string defaultAtWindow;
    bool recordAtWindow = true;
    actions.runHost = [&](int, platform::InstanceLock&) {
        defaultAtWindow = sound_.DefaultSink();
        recordAtWindow = RouteRecorded();
        return 0;
    };
    EXPECT_EQ(HostMain("", kShowNormal, settings_, actions), 0);
    EXPECT_EQ(defaultAtWindow, "Speakers");
    EXPECT_FALSE(recordAtWindow);
}

TEST_F(StreamAudioTest, TheStartLoadsTheSpeakersAgainOnlyWhileSteamAudioIsOn) {
    // With SteamAudio unset, the start loads no speaker module. Once it is 1, the start loads the
    // sink again but keeps "Speakers" as the default.
    PrepareAudioAtStart(settings_);
    EXPECT_EQ(sound_.ModuleOf(kSpeakers), "");
    settings_.WriteDword("SteamAudio", 1);
    PrepareAudioAtStart(settings_);
    EXPECT_EQ(sound_.DescriptionOf(kSpeakers), "Steam Streaming Speakers");
    EXPECT_EQ(sound_.DefaultSink(), "Speakers");
}

// The supervisor with the stand-in engine, whose scenario ends streaming.
class StreamAudioEngineTest : public StreamAudioTest {
  protected:
    // The fake engine is copied under the name oru-engine-host into the runtime directory. text
    // wraps keys in brackets, so errors read like "[steam_audio_format_failed]".
    StreamAudioEngineTest() {
        fs::create_directories(appDir());
        fs::copy_file(ORU_FAKE_ENGINE, appDir() / "oru-engine-host");
        test::WriteFileText(encoderSettings(), "[video]\nencoder=auto\n");
        EngineSupervisorContext context{
            .dataDirectory = dir_.path() / "data",
            .runtimeDirectory = appDir(),
            .encoderSettingsFile = encoderSettings(),
            .text = [](std::string_view key) { return "[" + std::string(key) + "]"; },
            .connectionCode = [] { return std::string("K7QX"); },
            .hostSettings = [this] { return ReadEngineHostSettings(settings_); },
        };
        context.audio = &audio_;
        supervisor_ = std::make_unique<EngineSupervisor>(std::move(context));
    }
    // Destroyed in the destructor body, before audio_ and server_, which it holds pointers or
    // references into.
    ~StreamAudioEngineTest() override { supervisor_.reset(); }

    fs::path appDir() const { return dir_.path() / "app"; }
    fs::path encoderSettings() const { return dir_.path() / "encoder-settings.ini"; }

    // Each poll passes the current time. The fake reaches "streaming" after "ready", stepping
    // every 300 ms.
    bool StreamsAfterPolls() {
        return test::Eventually([this] {
            return supervisor_->PollEngineStatus({.now = std::chrono::steady_clock::now()}).state ==
                   "streaming";
        });
    }

    // The first line of record.txt is the engine's command line. The value after --audio-device is
    // returned, or "(absent)" when it is missing or last.
    std::string CapturedDevice() const {
        std::ifstream in(dir_.path() / "record.txt");
        std::string line;
        std::getline(in, line);
        const std::vector<std::string> run = SplitCommandLine(line);
        for (std::size_t i = 0; i + 1 < run.size(); ++i) {
            if (run[i] == "--audio-device") {
                return run[i + 1];
            }
        }
        return "(absent)";
    }

    test::TempDir dir_;
    // These variables steer the fake engine: where it records its command line, the states it goes
    // through, and the step between them.
    test::ScopedEnv record_{"ORU_FAKE_ENGINE_RECORD", (dir_.path() / "record.txt").string()};
    test::ScopedEnv scenario_{"ORU_FAKE_ENGINE_SCENARIO", "ready,streaming"};
    test::ScopedEnv step_{"ORU_FAKE_ENGINE_STEP_MS", "300"};
    // Opened after the base's sound_ is built, so it connects to the test's private server.
    std::unique_ptr<platform::AudioServer> server_ = platform::OpenAudioServer();
    SteamAudio audio_{settings_, *server_};
    std::unique_ptr<EngineSupervisor> supervisor_;
};

TEST_F(StreamAudioEngineTest, ASteamAudioStreamCapturesTheSpeakersRoutedInItsLayout) {
    settings_.WriteDword("SteamAudio", 1);
    ASSERT_EQ(audio_.InstallSteamSpeakers(), kInstallDone);
    EngineStreamSettings stream;
    // Six channels: the launch reformats the speaker sink to 6ch before the engine captures from
    // it.
    stream.audioChannels = 6;
    ASSERT_TRUE(supervisor_->LaunchEngine(stream, false, "desktop"))
        << supervisor_->LastEngineError();
    EXPECT_EQ(CapturedDevice(), kSpeakers);
    EXPECT_EQ(sound_.SpecOf(kSpeakers), "s16le 6ch 48000Hz");

    ASSERT_TRUE(StreamsAfterPolls());
    EXPECT_EQ(sound_.DefaultSink(), kSpeakers);
    EXPECT_TRUE(RouteRecorded());

    // Stopping the engine restores the previous default and removes the route marker.
    supervisor_->StopEngine();
    EXPECT_EQ(sound_.DefaultSink(), "Speakers");
    EXPECT_FALSE(RouteRecorded());
}

TEST_F(StreamAudioEngineTest, ALayoutTheSpeakersCannotTakeStopsTheStartBeforeAnyEngine) {
    settings_.WriteDword("SteamAudio", 1);
    ASSERT_EQ(audio_.InstallSteamSpeakers(), kInstallDone);
    const std::string module = sound_.ModuleOf(kSpeakers);
    EngineStreamSettings stream;
    // Four channels cannot be applied to the sink, so the launch fails before any engine runs: no
    // record file exists and the sink's module is unchanged.
    stream.audioChannels = 4;
    EXPECT_FALSE(supervisor_->LaunchEngine(stream, false, "desktop"));
    EXPECT_EQ(supervisor_->LastEngineError(), "[steam_audio_format_failed]");
    EXPECT_FALSE(fs::exists(dir_.path() / "record.txt"));
    EXPECT_EQ(sound_.ModuleOf(kSpeakers), module);
}

// Without SteamAudio, the engine captures "default", and the output is muted only once streaming
// starts and unmuted at stop, with no route marker written.
TEST_F(StreamAudioEngineTest, WithoutSteamAudioTheDefaultOutputIsMutedForTheStreamOnly) {
    EngineStreamSettings stream;
    ASSERT_TRUE(supervisor_->LaunchEngine(stream, false, "desktop"))
        << supervisor_->LastEngineError();
    EXPECT_EQ(CapturedDevice(), "default");
    EXPECT_FALSE(sound_.Muted("Speakers"));

    ASSERT_TRUE(StreamsAfterPolls());
    EXPECT_TRUE(sound_.Muted("Speakers"));
    EXPECT_FALSE(RouteRecorded());

    supervisor_->StopEngine();
    EXPECT_FALSE(sound_.Muted("Speakers"));
}

}  // namespace
}  // namespace oru

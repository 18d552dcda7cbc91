// The PC's sound against a PulseAudio daemon of the run's own: the status poll's audio step
// while a stream runs (paid once a second), and a route made and undone, beside pactl setting
// the default output twice (the same two changes a route makes) in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "app/SettingsStore.h"
#include "platform/AudioServer.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "session/SteamAudio.h"
#include "tests/support/PrivateSoundServer.h"

namespace {

using namespace std::chrono_literals;

struct Sound {
    oru::test::PrivateSoundServer daemon;
    oru::platform::Registry registry{daemon.folders().config() / "HKCU.sqlite3"};
    oru::SettingsStore settings{registry};
    std::unique_ptr<oru::platform::AudioServer> server = oru::platform::OpenAudioServer();
    oru::SteamAudio audio{settings, *server};
};

// One poll while streaming; `steamAudio` chooses routing over muting. The first poll mutes or
// routes; every later one is what a second of streaming costs.
void StreamingPoll(benchmark::State& state, bool steamAudio) {
    Sound sound;
    sound.settings.WriteDword("SteamAudio", steamAudio ? 1 : 0);
    if (sound.audio.InstallSteamSpeakers() != oru::kInstallDone) {
        state.SkipWithError("no speakers");
        return;
    }
    sound.audio.SetStreamFlags(steamAudio, false);
    if (sound.audio.UpdateStreamAudio("streaming", true)) {
        state.SkipWithError("the first poll failed");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(sound.audio.UpdateStreamAudio("streaming", true));
    }
    sound.audio.EndStreamAudio();
}
BENCHMARK_CAPTURE(StreamingPoll, muted, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(StreamingPoll, routed, true)->Unit(benchmark::kMicrosecond);

// The poll outside a stream with nothing recorded (every second while the engine is ready).
void IdlePoll(benchmark::State& state) {
    Sound sound;
    for (auto _ : state) {
        benchmark::DoNotOptimize(sound.audio.UpdateStreamAudio("ready", true));
    }
}
BENCHMARK(IdlePoll)->Unit(benchmark::kMicrosecond);

void ApplyAndRestoreRoute(benchmark::State& state) {
    Sound sound;
    if (sound.audio.InstallSteamSpeakers() != oru::kInstallDone) {
        state.SkipWithError("no speakers");
        return;
    }
    const std::string speakers = sound.audio.FindSteamSpeakers();
    for (auto _ : state) {
        sound.audio.ApplySteamRoute(speakers);
        sound.audio.RestoreSteamRoute();
    }
    if (sound.daemon.DefaultSink() != "Speakers") {
        state.SkipWithError("the default output was not put back");
    }
}
BENCHMARK(ApplyAndRestoreRoute)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peer: the command-line client changing the default output there and back.
void PactlSetDefaultSinkTwice(benchmark::State& state) {
    Sound sound;
    const std::string server = "--server=" + sound.daemon.server();
    for (auto _ : state) {
        for (const char* sink : {"Headphones", "Speakers"}) {
            const auto run =
                oru::platform::RunAndCapture({"pactl", server, "set-default-sink", sink}, 10s);
            if (!run || run->exitCode != 0) {
                state.SkipWithError("pactl failed");
                return;
            }
        }
    }
}
BENCHMARK(PactlSetDefaultSinkTwice)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

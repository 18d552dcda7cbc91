// Opening the advanced settings window as the Host does: the window and its renderer, the
// encoder settings read, every row built from the settings, the screen made of them, and the
// first frame drawn. The window is on SDL's off-screen driver, so no X server takes part; the
// figure is the Host's own share of opening the window. Target: under 100 ms.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/SettingsStore.h"
#include "app/Text.h"
#include "desktop/ShellRuntime.h"
#include "platform/Registry.h"
#include "screens/AdvancedSettingsUi.h"
#include "session/AdvancedSettingsRows.h"
#include "session/EncoderSettings.h"

namespace {

class Scratch {
  public:
    Scratch() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "oru-bench-XXXXXX").string();
        folder_ = ::mkdtemp(pattern.data());
    }
    ~Scratch() { std::filesystem::remove_all(folder_); }
    const std::filesystem::path& folder() const { return folder_; }

  private:
    std::filesystem::path folder_;
};

oru::SettingsEnvironment NoLegacy() {
    oru::SettingsEnvironment environment = oru::SettingsEnvironment::FromSystem();
    environment.legacyFolder = [] { return std::optional<std::filesystem::path>(); };
    return environment;
}

// state.range(0): the page the window opens on (0 General, 1 Audio, 5 Encoders, the longest).
void BM_OpenAdvancedSettings(benchmark::State& state) {
    ::setenv("SDL_VIDEODRIVER", "offscreen", 1);
    Scratch scratch;
    oru::platform::Registry registry(scratch.folder() / "HKCU.sqlite3");
    oru::SettingsStore settings(registry, NoLegacy());
    const std::filesystem::path encoderFile = scratch.folder() / oru::kEncoderSettingsFileName;
    oru::SaveEncoderSettings(oru::DefaultEncoderOptions(), scratch.folder());
    for (auto _ : state) {
        auto runtime = oru::desktop::ShellRuntime::Create(
            oru::platform::ShowCommand::Normal, oru::screens::AdvancedSettingsWindowOptions());
        oru::AdvancedFieldSources sources{
            .text = [](std::string_view key) { return std::string(oru::Text(key)); },
            .settings = settings};
        sources.audioDevices = {{"alsa_output.pci.analog-stereo", "Built-in Audio"},
                                {"alsa_output.usb.analog-stereo", "USB Headset"}};
        sources.encoderOptions = oru::LoadEncoderSettings(encoderFile);
        auto window = std::make_unique<oru::screens::AdvancedSettingsUi>(
            *runtime, oru::BuildAdvancedFields(sources), static_cast<int>(state.range(0)),
            oru::screens::AdvancedSettingsActions{});
        benchmark::DoNotOptimize(runtime->RenderIfNeeded());
        state.PauseTiming();
        window.reset();
        runtime.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_OpenAdvancedSettings)->Arg(0)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond);

}  // namespace

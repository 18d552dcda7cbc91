// Settings reads and durable writes per second on the emulated registry, in a private
// temporary folder. Every write is a committed, synced transaction.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "app/SettingsStore.h"
#include "platform/Registry.h"

namespace {

class Scratch {
  public:
    // mkdtemp replaces the trailing XXXXXX in place and creates the directory, so each benchmark
    // gets a fresh, empty registry database.
    Scratch() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "oru-bench-XXXXXX").string();
        folder_ = ::mkdtemp(pattern.data());
    }
    // Removes the database with its folder, so no settings carry over from one benchmark to the
    // next.
    ~Scratch() { std::filesystem::remove_all(folder_); }
    std::filesystem::path file() const { return folder_ / "HKCU.sqlite3"; }

  private:
    std::filesystem::path folder_;
};

// Replaces the legacy-folder lookup with one that finds none, so the store never reads settings
// from outside the scratch folder.
oru::SettingsEnvironment NoLegacy() {
    oru::SettingsEnvironment environment = oru::SettingsEnvironment::FromSystem();
    environment.legacyFolder = [] { return std::optional<std::filesystem::path>(); };
    return environment;
}

void BM_ReadString(benchmark::State& state) {
    Scratch scratch;
    oru::platform::Registry registry(scratch.file());
    oru::SettingsStore settings(registry, NoLegacy());
    // Written once before the loop so every timed read finds an existing value.
    settings.WriteString("TvAddress", "192.168.1.40");
    for (auto _ : state) {
        benchmark::DoNotOptimize(settings.ReadString("TvAddress", ""));
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ReadDword(benchmark::State& state) {
    Scratch scratch;
    oru::platform::Registry registry(scratch.file());
    oru::SettingsStore settings(registry, NoLegacy());
    settings.WriteDword("MinimizeToTray", 0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(settings.IsMinimizeToTray());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_DurableWrite(benchmark::State& state) {
    Scratch scratch;
    oru::platform::Registry registry(scratch.file());
    oru::SettingsStore settings(registry, NoLegacy());
    std::uint32_t value = 0;
    for (auto _ : state) {
        // The pre-increment makes each write store a new value, so no round can be a no-op repeat
        // of the last.
        benchmark::DoNotOptimize(settings.WriteDword("CaptureRegionX", ++value));
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ReadString);
BENCHMARK(BM_ReadDword);
// Real time, because a synced commit spends most of its time waiting on the disk, not on the CPU.
BENCHMARK(BM_DurableWrite)->UseRealTime();

}  // namespace

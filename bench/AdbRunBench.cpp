// What RunAdb adds to one short command: /bin/true run through RunAdb's command line (split,
// spawned with its pipe and /dev/null input, waited for in 15 ms steps, collected, checked as
// UTF-8), against spawning /bin/true directly with posix_spawn and waitpid in the same run. The
// runner's wait ends when the child does, so the difference is the runner's own work.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>

#include "android/AdbRunner.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

void RunAdbTrue(benchmark::State& state) {
    for (auto _ : state) {
        const auto run = oru::android::RunAdb(R"("/bin/true")", 5000ms, {});
        if (run.status != oru::android::AdbRunStatus::Succeeded) {
            state.SkipWithError("RunAdb did not succeed");
            return;
        }
    }
}
BENCHMARK(RunAdbTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

void SpawnTrue(benchmark::State& state) {
    char program[] = "/bin/true";
    char* argv[] = {program, nullptr};
    for (auto _ : state) {
        pid_t child = -1;
        if (::posix_spawn(&child, program, nullptr, nullptr, argv, environ) != 0) {
            state.SkipWithError("posix_spawn failed");
            return;
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        benchmark::DoNotOptimize(status);
    }
}
BENCHMARK(SpawnTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// Building the stream source list with 200 application windows open on a private Xvfb: the
// monitors, the windows with every property the filters read, the desktop entries and the
// list itself. The peer in the same run is what a script does for the same answer:
// `xprop -root _NET_CLIENT_LIST` and one `xprop` per window. The list must build in well under
// 50 ms, since the selector builds it each time it opens.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "platform/DesktopSources.h"
#include "platform/ProcessGroup.h"
#include "screens/SourceList.h"
#include "tests/support/TestDesktop.h"

namespace {

constexpr int kWindows = 200;

struct Desktop {
    Desktop() {
        server = oru::test::TestXServer::StartXvfb();
        if (!server) {
            return;
        }
        ::setenv("DISPLAY", server->display().c_str(), 1);
        windows.emplace(server->display());
        for (int i = 0; i < kWindows; ++i) {
            windows->Open({.title = "Document " + std::to_string(i),
                           .width = static_cast<std::uint16_t>(200 + i),
                           .pid = static_cast<std::uint32_t>(::getppid())});
        }
    }
    std::optional<oru::test::TestXServer> server;
    std::optional<oru::test::TestWindows> windows;
};

Desktop& TheDesktop() {
    static Desktop desktop;
    return desktop;
}

void BuildList(benchmark::State& state) {
    if (!TheDesktop().server) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    std::size_t entries = 0;
    for (auto _ : state) {
        const oru::platform::ApplicationNames names = oru::platform::ApplicationNames::Load();
        const oru::screens::SourceList list = oru::screens::BuildSourceList(
            oru::platform::ListMonitors(),
            oru::screens::KeptWindows(oru::platform::ListTopLevelWindows(), ::getpid(), names), {},
            [](const std::filesystem::path&) { return std::string(); });
        entries = list.entries.size();
        benchmark::DoNotOptimize(list);
    }
    state.counters["entries"] = static_cast<double>(entries);
}

void XpropPerWindow(benchmark::State& state) {
    if (!TheDesktop().server) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    for (auto _ : state) {
        auto shell = oru::platform::ProcessGroup::Start(
            "/bin/sh",
            {"-c",
             "for w in $(xprop -root _NET_CLIENT_LIST | sed 's/.*# //; s/,//g'); do "
             "xprop -id \"$w\" _NET_WM_NAME WM_CLASS _NET_WM_PID _NET_WM_WINDOW_TYPE "
             "_NET_WM_STATE > /dev/null; done"},
            {});
        if (!shell || shell->WaitExit(std::chrono::minutes(2)).value_or(-1) != 0) {
            state.SkipWithError("xprop failed");
            break;
        }
    }
}

BENCHMARK(BuildList)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(XpropPerWindow)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();

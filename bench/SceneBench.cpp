// Per-frame costs of a window-sized scene of 300 nodes at 1000 x 760: building the draw
// list, hit testing, and rendering at scale 1 and 2. A frame at 60 Hz has 16.7 ms; these
// figures say how much of that the toolkit takes.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "desktop/Scene.h"
#include "desktop/SceneRenderer.h"

namespace {

using oru::desktop::NodeId;
using oru::desktop::NodeKind;
using oru::desktop::SceneRect;

constexpr int kWidth = 1000;
constexpr int kHeight = 760;
constexpr int kNodes = 300;

// A main-window-like scene: a surface, a content panel, a scrolling list of rows with a
// label, a detail text and a button each, plus sliders and inputs.
void Build(oru::desktop::Scene& scene) {
    const NodeId root =
        scene.AddNode(NodeKind::Surface, SceneRect{0, 0, kWidth, kHeight}, "ORU Stream Host");
    const NodeId content =
        scene.AddNode(NodeKind::Panel, SceneRect{0, 44, kWidth, kHeight - 44}, "", root);
    const NodeId list =
        scene.AddNode(NodeKind::ScrollView, SceneRect{24, 60, 600, 660}, "", content);
    int added = 3;
    for (int row = 0; added + 4 <= kNodes - 20; ++row, added += 4) {
        const float y = 60 + row * 56.0f;
        const NodeId card = scene.AddNode(NodeKind::Panel, SceneRect{24, y, 600, 52}, "", list);
        scene.AddNode(NodeKind::Text, SceneRect{36, y + 6, 380, 20},
                      "Living room TV " + std::to_string(row), card);
        scene.AddNode(NodeKind::Text, SceneRect{36, y + 28, 380, 18},
                      "192.168.1." + std::to_string(row % 250) + " · ready", card);
        scene.AddNode(NodeKind::Button, SceneRect{500, y + 10, 110, 32}, "Connect", card);
    }
    for (; added < kNodes; ++added) {
        const float y = 60 + (added % 20) * 34.0f;
        if (added % 2 == 0) {
            const NodeId slider =
                scene.AddNode(NodeKind::Slider, SceneRect{650, y, 320, 28}, "", content);
            scene.SetSliderRange(slider, 0, 100);
            scene.SetSliderValue(slider, added % 100);
        } else {
            scene.AddNode(NodeKind::TextInput, SceneRect{650, y, 320, 28}, "192.168.1.40", content);
        }
    }
}

void BM_DrawList(benchmark::State& state) {
    oru::desktop::Scene scene;
    Build(scene);
    float offset = 0;
    for (auto _ : state) {
        // Scrolling invalidates the list, as a frame during a wheel scroll does.
        offset = offset > 0 ? -1.0f : 1.0f;
        scene.ScrollBy(scene.nodes()[2].id, 0, offset);
        benchmark::DoNotOptimize(scene.DrawList().size());
    }
}

void BM_HitTest(benchmark::State& state) {
    oru::desktop::Scene scene;
    Build(scene);
    scene.DrawList();
    float x = 0;
    for (auto _ : state) {
        x = x >= kWidth ? 0 : x + 7;
        benchmark::DoNotOptimize(scene.HitTest(oru::desktop::ScenePoint{x, 400}));
    }
}

void BM_Render(benchmark::State& state) {
    const float scale = static_cast<float>(state.range(0));
    oru::desktop::Scene scene;
    Build(scene);
    oru::desktop::SceneRenderer renderer;
    const int width = static_cast<int>(kWidth * scale);
    const int height = static_cast<int>(kHeight * scale);
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
    oru::desktop::RenderOptions options;
    options.scale = scale;
    for (auto _ : state) {
        renderer.Render(scene, pixels, width, height, width * 4, options);
        benchmark::ClobberMemory();
    }
}

BENCHMARK(BM_DrawList);
BENCHMARK(BM_HitTest);
BENCHMARK(BM_Render)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

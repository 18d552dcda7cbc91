// The NV12 rotation and letterbox fit run on every camera picture (the rotation on the link's
// thread, the fit on the frame socket's), and so does the loopback webcam's I420 conversion.
// Each is measured on a 1280 x 720 picture beside a plain memcpy of the same number of bytes
// in the same run: "x_memcpy" is how many memcpy copies one call costs.

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "camera/ColorConverter.h"
#include "camera/Nv12.h"

namespace {

constexpr std::uint32_t kWidth = 1280;
constexpr std::uint32_t kHeight = 720;
constexpr std::size_t kPictureBytes = std::size_t{kWidth} * kHeight * 3 / 2;
constexpr int kCalibrationRounds = 200;

std::vector<std::uint8_t> Picture(std::size_t bytes) {
    std::vector<std::uint8_t> picture(bytes);
    for (std::size_t i = 0; i < bytes; ++i) {
        picture[i] = static_cast<std::uint8_t>(i * 7);
    }
    return picture;
}

// Seconds per memcpy of `bytes` between two buffers already in use (the best of a few
// rounds, as the operation's own figure is after warm-up too).
double MemcpySeconds(std::size_t bytes) {
    std::vector<std::uint8_t> from = Picture(bytes);
    std::vector<std::uint8_t> to(bytes);
    double best = 1e9;
    for (int round = 0; round < 5; ++round) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kCalibrationRounds; ++i) {
            std::memcpy(to.data(), from.data(), bytes);
            benchmark::ClobberMemory();
        }
        const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
        best = std::min(best, spent.count() / kCalibrationRounds);
    }
    return best;
}

template <typename Operation>
void Measure(benchmark::State& state, std::size_t bytes, Operation operation) {
    const double memcpySeconds = MemcpySeconds(bytes);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        operation();
    }
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["x_memcpy"] =
        spent.count() / static_cast<double>(state.iterations()) / memcpySeconds;
}

void BM_Memcpy(benchmark::State& state) {
    const std::vector<std::uint8_t> from = Picture(static_cast<std::size_t>(state.range(0)));
    std::vector<std::uint8_t> to(from.size());
    Measure(state, from.size(), [&] {
        std::memcpy(to.data(), from.data(), from.size());
        benchmark::ClobberMemory();
    });
}

void BM_RotateNv12(benchmark::State& state) {
    std::vector<std::uint8_t> picture = Picture(kPictureBytes);
    const int degrees = static_cast<int>(state.range(0));
    Measure(state, kPictureBytes, [&] {
        std::uint32_t width = kWidth;
        std::uint32_t height = kHeight;
        oru::camera::RotateNv12(picture, width, height, degrees);
        benchmark::DoNotOptimize(picture.data());
    });
}

// 1280 x 720 into 1920 x 1080: the bytes counted are those of the larger answer written.
void BM_FitNv12(benchmark::State& state) {
    const std::vector<std::uint8_t> picture = Picture(kPictureBytes);
    Measure(state, std::size_t{1920} * 1080 * 3 / 2, [&] {
        benchmark::DoNotOptimize(oru::camera::FitNv12(picture, kWidth, kHeight, 1920, 1080));
    });
}

// The loopback webcam's work for one picture of 1280 x 720: the frame of the given height
// (720, or 1080 scaled down) and range (1 limited, 2 full) converted into I420 of 1280 x 720.
void BM_ConvertToI420(benchmark::State& state) {
    const auto height = static_cast<std::uint32_t>(state.range(0));
    const std::uint32_t width = height * 16 / 9;
    oru::camera::Frame frame;
    frame.width = width;
    frame.height = height;
    frame.colorspace = 1;
    frame.colorRange = static_cast<std::int32_t>(state.range(1));
    frame.nv12 = Picture(std::size_t{width} * height * 3 / 2);
    oru::camera::ColorConverter converter =
        oru::camera::LoadColorConverter(oru::camera::SwscalePath());
    std::vector<std::uint8_t> picture;
    Measure(state, kPictureBytes, [&] {
        oru::camera::ConvertToI420(converter, frame, kWidth, kHeight, picture);
        benchmark::DoNotOptimize(picture.data());
    });
}

// What the webcam did before it converted the range: the nearest-neighbour fit and the
// plane split of a 1280 x 720 frame, for comparison.
void BM_FitAndSplitI420(benchmark::State& state) {
    const std::vector<std::uint8_t> frame = Picture(kPictureBytes);
    std::vector<std::uint8_t> picture;
    Measure(state, kPictureBytes, [&] {
        oru::camera::Nv12ToI420(oru::camera::FitNv12(frame, kWidth, kHeight, kWidth, kHeight),
                                kWidth, kHeight, picture);
        benchmark::DoNotOptimize(picture.data());
    });
}

// Full HD pictures out of cache: twelve frames in turn (more than the caches hold), each
// operation beside memcpy of full HD frames in the same run. "rate_vs_memcpy" is the
// operation's bytes per second over memcpy's.
constexpr std::uint32_t kFullWidth = 1920;
constexpr std::uint32_t kFullHeight = 1080;
constexpr std::size_t kFullBytes = std::size_t{kFullWidth} * kFullHeight * 3 / 2;
constexpr std::size_t kCycledFrames = 12;

std::vector<std::vector<std::uint8_t>> Frames(std::size_t bytes) {
    std::vector<std::vector<std::uint8_t>> frames;
    for (std::size_t i = 0; i < kCycledFrames; ++i) {
        frames.push_back(Picture(bytes));
    }
    return frames;
}

// Processor time of the calling thread: the machine is shared, and time spent waiting for a
// processor says nothing about either side of the comparison.
double ThreadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Each iteration copies one full HD frame with memcpy (its own twelve frames, cycled) and then
// runs the operation on the next of its frames, so that both meet the same caches, clock
// speed and neighbours. The iteration's time is the operation's alone.
template <typename Operation>
void MeasureCycled(benchmark::State& state, std::size_t bytes, Operation operation) {
    auto from = Frames(kFullBytes);
    auto to = Frames(kFullBytes);
    double memcpySeconds = 0;
    double operationSeconds = 0;
    std::size_t frame = 0;
    for (auto _ : state) {
        const double start = ThreadSeconds();
        std::memcpy(to[frame].data(), from[(frame + 5) % kCycledFrames].data(), kFullBytes);
        benchmark::ClobberMemory();
        const double copied = ThreadSeconds();
        operation(frame);
        benchmark::ClobberMemory();
        const double done = ThreadSeconds();
        memcpySeconds += copied - start;
        operationSeconds += done - copied;
        state.SetIterationTime(done - copied);
        frame = (frame + 1) % kCycledFrames;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    // Bytes per second of the operation over those of memcpy.
    state.counters["rate_vs_memcpy"] = (static_cast<double>(bytes) / operationSeconds) /
                                       (static_cast<double>(kFullBytes) / memcpySeconds);
}

void BM_RotateNv12FullHd(benchmark::State& state) {
    auto frames = Frames(kFullBytes);
    const int degrees = static_cast<int>(state.range(0));
    MeasureCycled(state, kFullBytes, [&](std::size_t frame) {
        std::uint32_t width = kFullWidth;
        std::uint32_t height = kFullHeight;
        oru::camera::RotateNv12(frames[frame], width, height, degrees);
        benchmark::DoNotOptimize(frames[frame].data());
    });
}

// The decoder's work for each picture: its planar luma, Cb and Cr (rows padded as FFmpeg pads
// them) packed and turned into a frame's NV12 in one pass.
void BM_PackNv12FromPlanesFullHd(benchmark::State& state) {
    constexpr std::size_t kLumaStride = kFullWidth + 64;
    constexpr std::size_t kChromaStride = kFullWidth / 2 + 32;
    auto luma = Frames(kLumaStride * kFullHeight);
    auto cb = Frames(kChromaStride * kFullHeight / 2);
    auto cr = Frames(kChromaStride * kFullHeight / 2);
    auto packed = Frames(kFullBytes);
    const int degrees = static_cast<int>(state.range(0));
    MeasureCycled(state, kFullBytes, [&](std::size_t frame) {
        std::uint32_t width = kFullWidth;
        std::uint32_t height = kFullHeight;
        const oru::camera::Yuv420Planes planes{
            {luma[frame].data(), static_cast<std::ptrdiff_t>(kLumaStride)},
            {cb[frame].data(), static_cast<std::ptrdiff_t>(kChromaStride)},
            {cr[frame].data(), static_cast<std::ptrdiff_t>(kChromaStride)}};
        oru::camera::PackNv12(planes, width, height, degrees, packed[frame]);
        benchmark::DoNotOptimize(packed[frame].data());
    });
}

// 1280 x 720 into 1920 x 1080, counted in the bytes of the answer, into answers kept from
// one picture to the next as the frame socket keeps its answer.
void BM_FitNv12IntoFullHd(benchmark::State& state) {
    const auto frames = Frames(kPictureBytes);
    auto answers = Frames(kFullBytes);
    MeasureCycled(state, kFullBytes, [&](std::size_t frame) {
        oru::camera::FitNv12(frames[frame], kWidth, kHeight, kFullWidth, kFullHeight,
                             answers[frame]);
        benchmark::DoNotOptimize(answers[frame].data());
    });
}

BENCHMARK(BM_Memcpy)->Arg(kPictureBytes)->Arg(1920 * 1080 * 3 / 2);
BENCHMARK(BM_RotateNv12FullHd)->Arg(90)->Arg(180)->Arg(270)->UseManualTime();
BENCHMARK(BM_PackNv12FromPlanesFullHd)->Arg(0)->Arg(90)->Arg(180)->Arg(270)->UseManualTime();
BENCHMARK(BM_FitNv12IntoFullHd)->UseManualTime();
BENCHMARK(BM_RotateNv12)->Arg(90)->Arg(180)->Arg(270);
BENCHMARK(BM_FitNv12);
BENCHMARK(BM_ConvertToI420)->Args({720, 1})->Args({720, 2})->Args({1080, 2});
BENCHMARK(BM_FitAndSplitI420);

}  // namespace

BENCHMARK_MAIN();

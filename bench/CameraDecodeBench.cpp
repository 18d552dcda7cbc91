// The camera's decoding and preview at 1080p30, beside a peer in the same run:
//
//  1. packet to published frame: each access unit of an x264 stream through the camera
//     decoder (decoding, packing into NV12, publication), per picture: median and 99th
//     percentile of the time, and processor time per picture; beside `ffmpeg -threads 1`
//     decoding the same file, per picture: the processor time of a whole run less that of a
//     run that stops after the first picture (so the process start and the stream's opening
//     cancel out), and the same for the elapsed time. With the low-delay flag and one slice
//     per picture, one thread's speed is the limit for both.
//  2. the camera window's preview: the preview conversion fed those pictures at 30 per
//     second for a few seconds at the window's largest preview size, as processor time per
//     second of video.

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/H264Stream.h"
#include "camera/CameraDecoder.h"
#include "camera/ColorConverter.h"
#include "camera/PreviewConverter.h"
#include "platform/Process.h"
#include "tests/support/TestEnvironment.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr int kFrames = 300;
constexpr int kFps = 30;
// The camera window's preview area at its largest.
constexpr std::uint32_t kPreviewWidth = 720;
constexpr std::uint32_t kPreviewHeight = 405;
constexpr auto kPreviewRun = 4s;

double Seconds(const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) * 1e-6;
}

// Processor time (user and system) of this process or of its waited-for children.
double ProcessorSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

double Percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    const auto index =
        static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[index];
}

struct ChildRun {
    bool ok = false;
    double processor = 0;  // seconds
    double elapsed = 0;    // seconds
};

ChildRun FfmpegDecode(const fs::path& file, int frames) {
    std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel",  "error", "-threads",
                                     "1",      "-i",           file.string()};
    if (frames > 0) {
        argv.insert(argv.end(), {"-frames:v", std::to_string(frames)});
    }
    argv.insert(argv.end(), {"-f", "null", "-"});
    const double before = ProcessorSeconds(RUSAGE_CHILDREN);
    const Clock::time_point start = Clock::now();
    const auto run = oru::platform::RunAndCapture(argv, 10min);
    ChildRun result;
    result.elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    result.processor = ProcessorSeconds(RUSAGE_CHILDREN) - before;
    result.ok = run && run->exitCode == 0;
    return result;
}

}  // namespace

int main() {
    oru::test::TempDir work;
    const fs::path file = work.path() / "camera-1080p30.h264";
    if (!oru::bench::MakeTestStream(file, kWidth, kHeight, kFrames)) {
        std::fprintf(stderr, "ffmpeg could not make the stream\n");
        return 1;
    }
    const oru::bench::H264Stream stream = oru::bench::SplitAccessUnits(oru::bench::ReadBytes(file));
    std::printf("stream: %zu access units, 1920x1080 at 30 fps, x264 veryfast\n",
                stream.units.size());

    // Three rounds of each, alternating, and the best of each kept: the machine is shared.
    std::vector<double> perPicture;
    double decoderProcessor = 1e9;
    double ffmpegProcessor = 1e9;
    double ffmpegElapsed = 1e9;
    std::vector<oru::camera::SharedFrame> kept;
    for (int round = 0; round < 3; ++round) {
        std::vector<double> times;
        std::size_t published = 0;
        oru::camera::CameraDecoder decoder(kWidth, kHeight, false,
                                           [&](oru::camera::SharedFrame frame, std::string_view) {
                                               ++published;
                                               if (round == 0 && kept.size() < kFps) {
                                                   kept.push_back(std::move(frame));
                                               }
                                           });
        decoder.SetConfiguration(stream.configuration);
        const double before = ProcessorSeconds(RUSAGE_SELF);
        for (std::size_t i = 0; i < stream.units.size(); ++i) {
            const Clock::time_point start = Clock::now();
            decoder.DecodeVideoPacket(stream.units[i].bytes, stream.units[i].key,
                                      static_cast<std::int64_t>(i) * 1000000 / kFps);
            times.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        const double processor = ProcessorSeconds(RUSAGE_SELF) - before;
        if (published != stream.units.size()) {
            std::fprintf(stderr, "the decoder published %zu of %zu pictures\n", published,
                         stream.units.size());
            return 1;
        }
        if (perPicture.empty() || Percentile(times, 0.5) < Percentile(perPicture, 0.5)) {
            perPicture = times;
        }
        decoderProcessor = std::min(decoderProcessor, processor / static_cast<double>(published));

        const ChildRun whole = FfmpegDecode(file, 0);
        const ChildRun first = FfmpegDecode(file, 1);
        if (!whole.ok || !first.ok) {
            std::fprintf(stderr, "ffmpeg could not decode the stream\n");
            return 1;
        }
        const double pictures = static_cast<double>(stream.units.size() - 1);
        ffmpegProcessor = std::min(ffmpegProcessor, (whole.processor - first.processor) / pictures);
        ffmpegElapsed = std::min(ffmpegElapsed, (whole.elapsed - first.elapsed) / pictures);
    }
    const double median = Percentile(perPicture, 0.5);
    std::printf(
        "packet to published frame: median %.2f ms, p99 %.2f ms elapsed, %.2f ms processor per "
        "picture\n"
        "ffmpeg -threads 1: %.2f ms elapsed, %.2f ms processor per picture\n"
        "camera decoder / ffmpeg: %.2f elapsed (median), %.2f processor\n",
        median, Percentile(perPicture, 0.99), decoderProcessor * 1e3, ffmpegElapsed * 1e3,
        ffmpegProcessor * 1e3, median / (ffmpegElapsed * 1e3), decoderProcessor / ffmpegProcessor);

    // The preview: a new picture every 1/30 s, converted on the preview's own thread.
    std::mutex mutex;
    oru::camera::SharedFrame latest;
    std::atomic<std::uint64_t> pictures{0};
    oru::camera::PreviewConverter::Options options;
    options.swscalePath = oru::camera::SwscalePath();
    options.latestFrame = [&] {
        std::lock_guard lock(mutex);
        return latest;
    };
    options.onPicture = [&](oru::camera::PreviewPicture) { ++pictures; };
    options.maxWidth = kPreviewWidth;
    options.maxHeight = kPreviewHeight;
    double previewProcessor = 0;
    std::uint64_t frames = 0;
    {
        oru::camera::PreviewConverter preview(options);
        const double before = ProcessorSeconds(RUSAGE_SELF);
        const Clock::time_point start = Clock::now();
        for (; Clock::now() - start < kPreviewRun; ++frames) {
            {
                std::lock_guard lock(mutex);
                latest = kept[frames % kept.size()];
            }
            preview.FrameReady();
            std::this_thread::sleep_until(start + (frames + 1) * 1000ms / kFps);
        }
        previewProcessor = ProcessorSeconds(RUSAGE_SELF) - before;
    }
    const double seconds = static_cast<double>(frames) / kFps;
    std::printf(
        "preview at %ux%u: %.1f ms processor per second of 1080p30 video (%llu of %llu pictures "
        "converted, %.2f ms each)\n",
        kPreviewWidth, kPreviewHeight, previewProcessor * 1e3 / seconds,
        static_cast<unsigned long long>(pictures.load()), static_cast<unsigned long long>(frames),
        previewProcessor * 1e3 / static_cast<double>(std::max<std::uint64_t>(1, pictures.load())));
    return 0;
}

// The camera link's two figures at 1080p30, against the limit and a peer measured in the
// same run:
//
//  1. decoding speed: an x264 stream sent as fast as the link takes it, from the first packet
//     to the last published NV12 picture, beside `ffmpeg -threads 2 -i same-file -f null -`
//     on the same file (pictures per second of each and their ratio);
//  2. latency: the same stream paced at 30 fps, from the moment a packet goes onto loopback
//     to the publication of its picture (median and 99th percentile).
//
// The receiver listens on its fixed port, so the program runs only inside a private network
// namespace (tests/integration/in-private-network.sh).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/support/H264Stream.h"
#include "camera/CameraReceiver.h"
#include "net/DeviceAuthorization.h"
#include "platform/Process.h"
#include "tests/camera/support/LinkBytes.h"
#include "tests/camera/support/PhoneLink.h"
#include "tests/net/support/TlsTestPeers.h"
#include "tests/support/TestEnvironment.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using oru::test::LinkBytes;

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr std::uint32_t kFps = 30;
constexpr int kFrames = 300;
constexpr std::int64_t kMicroseconds = 1000000;

using oru::bench::H264Stream;
using Stream = H264Stream;

bool Run(const std::vector<std::string>& argv) {
    const auto run = oru::platform::RunAndCapture(argv, 600s);
    return run && run->exitCode == 0;
}

double Seconds(Clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

double Percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    const std::size_t index =
        static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[index];
}

class Bench {
  public:
    Bench() : code_(receiver_.Start(dataDirectory_, false)) {
        oru::AcceptReceiverIdentity(dataDirectory_,
                                    oru::ReceiverIdentityChange("127.0.0.1", "", phone_.fingerprint,
                                                                "bench-phone", oru::kInitialEpoch));
    }

    // Sends every access unit (paced at the frame rate when `paced`) while this thread notes
    // when each picture is published. Returns the send time and publication time per picture.
    void Session(const Stream& stream, bool paced, std::vector<Clock::time_point>& sent,
                 std::vector<Clock::time_point>& published) {
        sent.assign(stream.units.size(), {});
        published.assign(stream.units.size(), {});
        oru::test::PhoneLink link(phone_, oru::camera::kCameraPort);
        link.Send(oru::test::Handshake("OCW2", code_, kWidth, kHeight, kFps));
        if (link.Read(4) != "OCWB") {
            std::fprintf(stderr, "handshake refused: %s\n", receiver_.Status().detail.c_str());
            std::exit(1);
        }
        link.Send(oru::test::Packet(1, stream.configuration));
        std::atomic<bool> done{false};
        std::thread phone([&] {
            const Clock::time_point start = Clock::now();
            for (std::size_t i = 0; i < stream.units.size(); ++i) {
                if (paced) {
                    std::this_thread::sleep_until(
                        start + i * std::chrono::microseconds(kMicroseconds / kFps));
                }
                const std::uint64_t timestamp = i * kMicroseconds / kFps;
                const LinkBytes packet =
                    oru::test::Packet(2, stream.units[i].bytes, timestamp, stream.units[i].key);
                sent[i] = Clock::now();
                link.Send(packet);
            }
            done = true;
        });
        std::size_t count = 0;
        while (count < stream.units.size()) {
            if (!receiver_.WaitForFrame(frameNumber_, 3s)) {
                break;
            }
            const Clock::time_point now = Clock::now();
            const oru::camera::SharedFrame frame = receiver_.LatestFrame();
            if (!frame) {
                continue;
            }
            const auto index =
                static_cast<std::size_t>((frame->pts * kFps + kMicroseconds / 2) / kMicroseconds);
            if (index < published.size()) {
                published[index] = now;
            }
            count = receiver_.Status().frames;
        }
        phone.join();
    }

    oru::camera::CameraReceiver& receiver() { return receiver_; }

  private:
    oru::test::UserFolders folders_;
    fs::path dataDirectory_ = folders_.data() / "ORU Stream Host" / "oru-engine";
    oru::test::TestCertificate phone_ = oru::test::MakeCertificate();
    oru::camera::CameraReceiver receiver_;
    std::string code_;
    std::uint64_t frameNumber_ = 0;  // the last picture this bench has seen, across sessions
};

}  // namespace

int main() {
    if (const auto outside = oru::test::OutsidePrivateNetwork()) {
        std::fprintf(stderr,
                     "run through tests/integration/in-private-network.sh (%s): the receiver "
                     "binds its fixed port\n",
                     outside->c_str());
        return 2;
    }
    oru::test::TempDir work;
    const fs::path file = work.path() / "camera-1080p30.h264";
    if (!oru::bench::MakeTestStream(file, kWidth, kHeight, kFrames)) {
        std::fprintf(stderr, "ffmpeg could not make the stream\n");
        return 1;
    }
    const LinkBytes bytes = oru::bench::ReadBytes(file);
    const Stream stream = oru::bench::SplitAccessUnits(bytes);
    std::printf("stream: %zu access units, %zu bytes, 1920x1080 at 30 fps, x264 veryfast\n",
                stream.units.size(), bytes.size());

    const Clock::time_point ffmpegStart = Clock::now();
    if (!Run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-threads", "2", "-i", file.string(),
              "-f", "null", "-"})) {
        std::fprintf(stderr, "ffmpeg could not decode the stream\n");
        return 1;
    }
    const double ffmpegSeconds = Seconds(Clock::now() - ffmpegStart);

    Bench bench;
    std::vector<Clock::time_point> sent;
    std::vector<Clock::time_point> published;
    bench.Session(stream, false, sent, published);
    const Clock::time_point last = *std::max_element(published.begin(), published.end());
    const double linkSeconds = Seconds(last - sent.front());
    const double linkRate = static_cast<double>(stream.units.size()) / linkSeconds;
    const double ffmpegRate = static_cast<double>(stream.units.size()) / ffmpegSeconds;
    std::printf(
        "decode: link to published NV12 %.1f pictures/s (%.2f s); ffmpeg -threads 2 "
        "%.1f pictures/s (%.2f s, process start included); ratio %.2f; decoder %s\n",
        linkRate, linkSeconds, ffmpegRate, ffmpegSeconds, linkRate / ffmpegRate,
        bench.receiver().Status().decoder.c_str());

    std::this_thread::sleep_for(500ms);  // the receiver pauses before it accepts again
    bench.Session(stream, true, sent, published);
    std::vector<double> latencies;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        if (published[i] != Clock::time_point{}) {
            latencies.push_back(
                std::chrono::duration<double, std::milli>(published[i] - sent[i]).count());
        }
    }
    if (latencies.empty()) {
        std::fprintf(stderr, "no picture was published\n");
        return 1;
    }
    std::printf(
        "latency at 30 fps: %zu of %zu pictures seen, median %.2f ms, p99 %.2f ms, "
        "max %.2f ms\n",
        latencies.size(), sent.size(), Percentile(latencies, 0.5), Percentile(latencies, 0.99),
        Percentile(latencies, 1.0));
    return 0;
}

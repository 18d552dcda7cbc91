#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "camera/CameraDecoder.h"
#include "camera/CameraReceiver.h"
#include "camera/FrameSocketServer.h"
#include "camera/FrameSource.h"
#include "camera/Nv12.h"
#include "net/DeviceAuthorization.h"
#include "platform/Process.h"
#include "tests/support/TestEnvironment.h"

// The whole camera path with real peers on both ends: the phone simulator (its own process,
// its own certificate) sends x264's H.264 over TLS to the camera port, the receiver decodes
// it, and the frame client (another process) fetches a picture from the frame socket as the
// virtual camera would. Every picture of the stream is the same test card, so whatever
// picture is the latest when the client asks must show that card, as the ffmpeg command
// decodes it.
namespace oru::camera {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kToolLimit = 60s;
constexpr auto kPicturesLimit = 30s;  // the phone's first pictures, decoded
constexpr auto kHangUpLimit = 10s;    // the receiver noticing that the phone has gone
constexpr std::uint64_t kSettledPictures = 5;
constexpr int kStreamPictures = 30;
// The simulator repeats the stream at its frame rate for at most this many seconds; the
// test ends it as soon as it has what it needs.
constexpr int kStreamLoops = 60;
constexpr double kMinimumPsnr = 40.0;

fs::path SourceDirectory() {
    const char* source = std::getenv("ORU_SOURCE_DIR");
    return source != nullptr ? fs::path(source)
                             : fs::path(__FILE__).parent_path().parent_path().parent_path();
}

std::string SizeText(std::uint32_t width, std::uint32_t height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

std::optional<platform::CapturedRun> RunTool(const std::vector<std::string>& argv) {
    return platform::RunAndCapture(argv, kToolLimit);
}

bool Succeeded(const std::optional<platform::CapturedRun>& run) {
    return run && run->exitCode == 0;
}

std::vector<std::uint8_t> ReadBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::size_t Nv12Bytes(std::uint32_t width, std::uint32_t height) {
    return std::size_t{width} * height * 3 / 2;
}

struct Picture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> nv12;
};

// The frame client's .pgm: the NV12 bytes as a grey image of height*3/2 rows.
std::optional<Picture> ReadNv12Pgm(const fs::path& file) {
    const std::vector<std::uint8_t> bytes = ReadBytes(file);
    std::istringstream header(std::string(bytes.begin(), bytes.end()));
    std::string magic;
    Picture picture;
    std::uint32_t rows = 0;
    int maximum = 0;
    header >> magic >> picture.width >> rows >> maximum;
    if (!header || magic != "P5" || maximum != 255 || rows % 3 != 0) {
        return std::nullopt;
    }
    picture.height = rows / 3 * 2;
    const auto start = static_cast<std::size_t>(header.tellg()) + 1;  // one blank after 255
    if (bytes.size() != start + Nv12Bytes(picture.width, picture.height)) {
        return std::nullopt;
    }
    picture.nv12.assign(bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.end());
    return picture;
}

// Sums squared differences; PSNR over everything summed so far.
class PsnrMeter {
  public:
    void Add(std::uint8_t actual, std::uint8_t expected) {
        const int difference = int{actual} - int{expected};
        squares_ += static_cast<double>(difference * difference);
        ++samples_;
    }
    double Decibels() const {
        if (samples_ == 0) {
            return 0;
        }
        if (squares_ == 0) {
            return std::numeric_limits<double>::infinity();
        }
        return 10 * std::log10(255.0 * 255.0 * static_cast<double>(samples_) / squares_);
    }

  private:
    double squares_ = 0;
    std::size_t samples_ = 0;
};

double Psnr(const std::vector<std::uint8_t>& actual, const std::vector<std::uint8_t>& expected) {
    PsnrMeter meter;
    for (std::size_t i = 0; i < actual.size() && i < expected.size(); ++i) {
        meter.Add(actual[i], expected[i]);
    }
    return actual.size() == expected.size() ? meter.Decibels() : 0;
}

// Where the picture sits inside the frame the client asked for.
struct Placement {
    std::uint32_t left, top, width, height;
};

struct LetterboxCheck {
    double psnr = 0;               // of the picture area, luma and chroma, against the source
    std::size_t notBlackBars = 0;  // bytes outside it that are not black
};

// Compares a fetched frame with `source` shown at `at`, taken pixel by pixel (the nearest
// source pixel, chroma in Cb/Cr pairs) and surrounded by black.
LetterboxCheck CompareLetterboxed(const Picture& fetched, const Picture& source,
                                  const Placement& at) {
    const std::size_t width = fetched.width;
    const std::size_t height = fetched.height;
    const auto inside = [&](std::size_t x, std::size_t y) {
        return x >= at.left && x < at.left + at.width && y >= at.top && y < at.top + at.height;
    };
    LetterboxCheck check;
    PsnrMeter meter;
    for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            const std::uint8_t value = fetched.nv12[y * width + x];
            if (!inside(x, y)) {
                check.notBlackBars += value != kBlackLuma ? 1 : 0;
                continue;
            }
            const std::size_t sourceY = (y - at.top) * source.height / at.height;
            const std::size_t sourceX = (x - at.left) * source.width / at.width;
            meter.Add(value, source.nv12[sourceY * source.width + sourceX]);
        }
    }
    const std::uint8_t* chroma = fetched.nv12.data() + width * height;
    const std::uint8_t* sourceChroma =
        source.nv12.data() + std::size_t{source.width} * source.height;
    for (std::size_t y = 0; y < height / 2; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            const std::uint8_t value = chroma[y * width + x];
            const std::size_t pairX = x & ~std::size_t{1};
            if (!inside(pairX, y * 2)) {
                check.notBlackBars += value != kNeutralChroma ? 1 : 0;
                continue;
            }
            const std::size_t sourceY = (y - at.top / 2) * source.height / at.height;
            const std::size_t sourcePair =
                ((pairX - at.left) * source.width / at.width) & ~std::size_t{1};
            meter.Add(value, sourceChroma[sourceY * source.width + sourcePair + (x & 1U)]);
        }
    }
    check.psnr = meter.Decibels();
    return check;
}

struct PathCase {
    const char* name;
    std::uint32_t width, height;  // what the phone's camera sends
    int rotation;                 // clockwise, as the phone reports it
    std::uint32_t requestWidth, requestHeight;
    Placement placement;
};

const PathCase kCases[] = {
    // Same width: the rows go across one to one, with black bars above and below.
    {"640x360 in a 640x480 frame", 640, 360, 0, 640, 480, {0, 60, 640, 360}},
    {"1920x1080 copied as it is", 1920, 1080, 0, 1920, 1080, {0, 0, 1920, 1080}},
    // The upright 720x1280 picture scaled to the frame's height, bars left and right.
    {"1280x720 turned upright", 1280, 720, 90, 1280, 720, {438, 0, 404, 720}},
};

class CameraPathTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const auto outside = test::OutsidePrivateNetwork()) {
            GTEST_SKIP() << "needs its own network namespace: " << *outside;
        }
        const auto identity = RunTool({ORU_PYTHON, "-B", PhoneSimulator().string(), "identity",
                                       (work_.path() / "phone").string()});
        ASSERT_TRUE(Succeeded(identity));
        std::string fingerprint = identity->output;
        fingerprint.erase(fingerprint.find_last_not_of('\n') + 1);
        ASSERT_EQ(fingerprint.size(), 64U);
        // The user approved the simulator as a phone, as the pairing screen does.
        AcceptReceiverIdentity(
            dataDirectory_,
            ReceiverIdentityChange("127.0.0.1", "", fingerprint, "phone-simulator", kInitialEpoch));
        code_ = receiver_.Start(dataDirectory_, false);
        frameSocket_.Start(FrameSource{[this] { return receiver_.LatestFrame(); }});
    }

    void TearDown() override {
        frameSocket_.Stop();
        receiver_.Stop();
    }

    static fs::path PhoneSimulator() { return SourceDirectory() / "tools/phone-sim/phone_sim.py"; }

    // One test card repeated, encoded by x264 at a high quality without B-frames.
    fs::path MakeStream(const PathCase& row) {
        const fs::path file = work_.path() / (SizeText(row.width, row.height) + ".h264");
        EXPECT_TRUE(
            Succeeded(RunTool({"ffmpeg",
                               "-hide_banner",
                               "-loglevel",
                               "error",
                               "-y",
                               "-f",
                               "lavfi",
                               "-i",
                               "testsrc2=size=" + SizeText(row.width, row.height) + ":rate=30",
                               "-vf",
                               "loop=loop=-1:size=1",
                               "-frames:v",
                               std::to_string(kStreamPictures),
                               "-c:v",
                               "libx264",
                               "-preset",
                               "veryfast",
                               "-crf",
                               "10",
                               "-pix_fmt",
                               "yuv420p",
                               "-bf",
                               "0",
                               "-x264-params",
                               "keyint=30:min-keyint=30:scenecut=0",
                               "-f",
                               "h264",
                               file.string()})));
        return file;
    }

    // The first picture as the ffmpeg command decodes it, turned as the phone asks.
    Picture Reference(const fs::path& stream, const PathCase& row) {
        const fs::path raw = work_.path() / (SizeText(row.width, row.height) + ".nv12");
        std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel",    "error",
                                         "-y",     "-i",           stream.string()};
        if (row.rotation == 90) {
            argv.insert(argv.end(), {"-vf", "transpose=clock"});
        }
        argv.insert(argv.end(),
                    {"-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "nv12", raw.string()});
        EXPECT_TRUE(Succeeded(RunTool(argv)));
        const bool turned = row.rotation == 90;
        return {turned ? row.height : row.width, turned ? row.width : row.height, ReadBytes(raw)};
    }

    platform::ChildProcess StartPhone(const fs::path& stream, const PathCase& row) {
        return platform::ChildProcess(
            ORU_PYTHON,
            {"-B", PhoneSimulator().string(), "send", "--identity",
             (work_.path() / "phone").string(), "--code", code_, "--stream", stream.string(),
             "--size", SizeText(row.width, row.height), "--rotation", std::to_string(row.rotation),
             "--realtime", "--loops", std::to_string(kStreamLoops), "--linger", "0"},
            work_.path());
    }

    // Whether the receiver published kSettledPictures new pictures in time.
    bool WaitForPictures() {
        const auto deadline = std::chrono::steady_clock::now() + kPicturesLimit;
        std::uint64_t published = 0;
        while (published < kSettledPictures && std::chrono::steady_clock::now() < deadline) {
            published += receiver_.WaitForFrame(seen_, 100ms) ? 1 : 0;
        }
        return published == kSettledPictures;
    }

    bool WaitForReady() {
        const auto deadline = std::chrono::steady_clock::now() + kHangUpLimit;
        while (receiver_.Status().status != kCameraReady) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    // What the frame client saves when it asks the frame socket for a picture of this size.
    std::optional<Picture> Fetch(std::uint32_t width, std::uint32_t height) {
        const fs::path file = work_.path() / ("fetched-" + SizeText(width, height) + ".pgm");
        const auto run = RunTool({ORU_FRAME_CLIENT, frameSocket_.Path().string(),
                                  std::to_string(width), std::to_string(height), file.string()});
        if (!Succeeded(run)) {
            return std::nullopt;
        }
        return ReadNv12Pgm(file);
    }

    test::UserFolders folders_;
    test::TempDir work_;
    fs::path dataDirectory_ = folders_.data() / "ORU Stream Host" / "oru-engine";
    CameraReceiver receiver_;
    FrameSocketServer frameSocket_;
    std::string code_;
    std::uint64_t seen_ = 0;
};

TEST_F(CameraPathTest, PhonePicturesReachTheFrameClientUnchanged) {
    for (const PathCase& row : kCases) {
        SCOPED_TRACE(row.name);
        const fs::path stream = MakeStream(row);
        const Picture reference = Reference(stream, row);
        ASSERT_EQ(reference.nv12.size(), Nv12Bytes(reference.width, reference.height));

        platform::ChildProcess phone = StartPhone(stream, row);
        ASSERT_TRUE(WaitForPictures()) << "receiver: " << receiver_.Status().detail;

        // The receiver's own picture: decoded and turned upright.
        const SharedFrame latest = receiver_.LatestFrame();
        ASSERT_NE(latest, nullptr);
        ASSERT_EQ(latest->width, reference.width);
        ASSERT_EQ(latest->height, reference.height);
        EXPECT_EQ(receiver_.Status().decoder, kSoftwareDecoderName);
        const double receiverPsnr = Psnr(latest->nv12, reference.nv12);
        EXPECT_GT(receiverPsnr, kMinimumPsnr);

        // The same picture as another process receives it from the frame socket.
        const auto fetched = Fetch(row.requestWidth, row.requestHeight);
        ASSERT_TRUE(fetched.has_value());
        ASSERT_EQ(fetched->width, row.requestWidth);
        ASSERT_EQ(fetched->height, row.requestHeight);
        const LetterboxCheck check = CompareLetterboxed(*fetched, reference, row.placement);
        EXPECT_GT(check.psnr, kMinimumPsnr);
        EXPECT_EQ(check.notBlackBars, 0U);
        std::cout << "[ psnr     ] " << row.name << ": receiver " << receiverPsnr
                  << " dB, frame client " << check.psnr << " dB\n";

        phone.Terminate();
        EXPECT_TRUE(WaitForReady());
    }
}

}  // namespace
}  // namespace oru::camera

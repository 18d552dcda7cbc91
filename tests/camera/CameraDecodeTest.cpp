/*
 * End-to-end decode tests: a Python phone simulator encodes H.264 and streams it over the camera
 * link to the receiver. Every published picture is compared byte for byte with FFmpeg's own NV12
 * decoding of the same file, rotated as announced. SetUp creates and approves the simulator's
 * identity, and MakeStream encodes a file and its reference. Send runs the simulator on a thread
 * while the test thread collects published frames until the simulator exits and the receiver
 * leaves Streaming. Expected maps a frame's timestamp to its reference picture.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "camera/CameraDecoder.h"
#include "camera/CameraReceiver.h"
#include "camera/Nv12.h"
#include "platform/Process.h"
#include "tests/camera/support/CameraLinkFixture.h"

// Real H.264 from x264 through the link: the phone simulator sends what the ffmpeg command
// encoded, and every published picture must equal FFmpeg's own decoding of the same stream,
// rotated as the phone asked.
namespace oru::camera {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each external tool run, simulator or ffmpeg, is given at most two minutes.
constexpr auto kToolLimit = 120s;
// Frame timestamps are in microseconds.
constexpr std::int64_t kMicroseconds = 1000000;
constexpr std::uint32_t kFps = 30;

// ORU_SOURCE_DIR wins; otherwise the root is three directories above this file, from tests/camera
// up.
fs::path SourceDirectory() {
    const char* source = std::getenv("ORU_SOURCE_DIR");
    return source != nullptr ? fs::path(source)
                             : fs::path(__FILE__).parent_path().parent_path().parent_path();
}

std::optional<platform::CapturedRun> RunTool(const std::vector<std::string>& argv) {
    return platform::RunAndCapture(argv, kToolLimit);
}

// Prepends the interpreter and script; -B keeps Python from writing bytecode files.
std::vector<std::string> PhoneSim(std::vector<std::string> arguments) {
    arguments.insert(
        arguments.begin(),
        {"python3", "-B", (SourceDirectory() / "tools/phone-sim/phone_sim.py").string()});
    return arguments;
}

// Reads the whole file as bytes; a file that cannot be opened yields an empty vector.
std::vector<std::uint8_t> ReadBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Stream {
    fs::path file;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Each picture is width*height*3/2 bytes, e.g. 640x360 gives 345 600.
    std::vector<std::uint8_t> reference;  // FFmpeg's own decoding, NV12, picture after picture
};

struct Session {
    std::string output;     // what the simulator printed
    SharedFrame lastFrame;  // the newest picture seen while the phone was connected
    std::uint64_t seenFrames = 0;
    std::vector<SharedFrame> held;  // every picture seen, when asked to hold them
};

class CameraDecodeTest : public test::CameraLinkFixture {
  protected:
    void SetUp() override {
        CameraLinkFixture::SetUp();
        // The simulator prints its identity's fingerprint; trailing newlines are stripped and 64
        // characters are required before it is approved, so later sends are accepted.
        const auto identity = RunTool(PhoneSim({"identity", (work_.path() / "phone").string()}));
        ASSERT_TRUE(identity && identity->exitCode == 0);
        std::string fingerprint = identity->output;
        // On output made only of newlines find_last_not_of gives npos, and npos+1 wraps to 0,
        // erasing everything so the size check fails.
        fingerprint.erase(fingerprint.find_last_not_of('\n') + 1);
        ASSERT_EQ(fingerprint.size(), 64U);
        Approve(fingerprint, "phone-simulator");
    }

    Stream MakeStream(std::uint32_t width, std::uint32_t height, int frames, int keyint) {
        Stream stream{
            work_.path() / (std::to_string(width) + "x" + std::to_string(height) + ".h264"),
            width,
            height,
            {}};
        const std::string size = std::to_string(width) + "x" + std::to_string(height);
        const auto made = RunTool(PhoneSim({"make-stream", "--size", size, "--fps", "30",
                                            "--frames", std::to_string(frames), "--keyint",
                                            std::to_string(keyint), stream.file.string()}));
        EXPECT_TRUE(made && made->exitCode == 0);
        // FFmpeg decodes the same file to raw NV12, the pictures laid one after another in order.
        const fs::path raw = work_.path() / (size + ".nv12");
        const auto decoded =
            RunTool({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i",
                     stream.file.string(), "-f", "rawvideo", "-pix_fmt", "nv12", raw.string()});
        EXPECT_TRUE(decoded && decoded->exitCode == 0);
        stream.reference = ReadBytes(raw);
        return stream;
    }

    // Runs the simulator against the receiver and watches the published pictures meanwhile.
    Session Send(const Stream& stream, const std::string& announcedSize, int rotation,
                 std::vector<std::string> extra = {},
                 const std::function<void()>& onFirstPicture = {}, bool hold = false) {
        std::vector<std::string> argv =
            PhoneSim({"send", "--identity", (work_.path() / "phone").string(), "--code", code_,
                      "--stream", stream.file.string(), "--size", announcedSize, "--rotation",
                      std::to_string(rotation), "--linger", "1"});
        argv.insert(argv.end(), extra.begin(), extra.end());
        Session session;
        std::atomic<bool> done{false};
        // The simulator runs on its own thread so this thread can watch frames meanwhile; that
        // thread writes only session.output and done, and the output is read after join.
        std::thread phone([&] {
            const auto run = RunTool(argv);
            session.output = run ? run->output : "(simulator did not run)";
            done = true;
        });
        std::uint64_t number = 0;
        // The receiver may still be decoding what the simulator sent before it hung up.
        while (!done || receiver_.Status().status == "Streaming") {
            if (receiver_.WaitForFrame(number, 50ms)) {
                // The callback runs once, on the first picture seen.
                if (session.seenFrames++ == 0 && onFirstPicture) {
                    onFirstPicture();
                }
                if (SharedFrame frame = receiver_.LatestFrame()) {
                    session.lastFrame = frame;
                    // Consecutive repeats of the same shared frame are skipped; holding the
                    // pointers keeps those pictures alive so the test can check none was written
                    // again.
                    if (hold && (session.held.empty() || session.held.back() != frame)) {
                        session.held.push_back(frame);
                    }
                }
            }
        }
        phone.join();
        return session;
    }

    // FFmpeg's picture for the frame's timestamp, turned as the receiver should have.
    static std::vector<std::uint8_t> Expected(const Stream& stream, const Frame& frame,
                                              int rotation) {
        const std::size_t size = std::size_t{stream.width} * stream.height * 3 / 2;
        // Rounds the timestamp to the nearest frame: 1 300 000 µs at 30 fps gives (39 000 000 +
        // 500 000) / 1 000 000 = 39.
        const std::size_t index =
            static_cast<std::size_t>((frame.pts * kFps + kMicroseconds / 2) / kMicroseconds);
        // A frame beyond the reference's end yields an empty picture, which SamePicture reports as
        // a size mismatch.
        if ((index + 1) * size > stream.reference.size()) {
            return {};
        }
        std::vector<std::uint8_t> picture(
            stream.reference.begin() + static_cast<std::ptrdiff_t>(index * size),
            stream.reference.begin() + static_cast<std::ptrdiff_t>((index + 1) * size));
        // Local copies, so rotating leaves the stream's own size unchanged.
        std::uint32_t width = stream.width;
        std::uint32_t height = stream.height;
        RotateNv12(picture, width, height, rotation);
        return picture;
    }

    test::TempDir work_;
};

// Equal pictures; on a difference names the first byte that differs instead of printing
// megabytes.
testing::AssertionResult SamePicture(const std::vector<std::uint8_t>& actual,
                                     const std::vector<std::uint8_t>& expected) {
    // Reporting the size alone keeps the failure message short.
    if (actual.size() != expected.size()) {
        return testing::AssertionFailure()
               << actual.size() << " bytes instead of " << expected.size();
    }
    // The sizes are equal here, so expected has as many bytes as actual.
    const auto [got, wanted] = std::mismatch(actual.begin(), actual.end(), expected.begin());
    if (got != actual.end()) {
        return testing::AssertionFailure() << "byte " << (got - actual.begin()) << " is "
                                           << int{*got} << " instead of " << int{*wanted};
    }
    return testing::AssertionSuccess();
}

TEST_F(CameraDecodeTest, PublishesEveryPictureAsFfmpegDecodesIt) {
    // 40 frames at 640x360 with a keyframe every 15.
    const Stream stream = MakeStream(640, 360, 40, 15);
    // The phone advertised its one mode and an encoding range; the window asks for both.
    const Session session = Send(
        stream, "640x360", 0, {"--realtime"},
        [&] {
            receiver_.RequestConfiguration(1, 640, 360, 30, 90);
            receiver_.RequestEncoding(0, 2);
        },
        true);
    EXPECT_NE(session.output.find("reply OCWB"), std::string::npos) << session.output;
    EXPECT_NE(session.output.find("sent 40"), std::string::npos) << session.output;
    EXPECT_NE(session.output.find("control OCC1 1 640 360 30 90\ncontrol OCE1 0 2\n"),
              std::string::npos)
        << session.output;

    const CameraStatus status = receiver_.Status();
    EXPECT_EQ(status.frames, 40U);
    EXPECT_EQ(status.decoder, "CPU");
    EXPECT_EQ(status.width, 640U);
    EXPECT_EQ(status.height, 360U);
    // Paced at 30 fps the stream spans more than one measuring window.
    EXPECT_GT(status.decodeFps, 0.0);
    EXPECT_GT(status.bitrate, 0.0);

    ASSERT_NE(session.lastFrame, nullptr);
    // The last of 40 frames has index 39, so pts is 39 * 1 000 000 / 30 = 1 300 000 µs.
    EXPECT_EQ(session.lastFrame->pts, 39 * kMicroseconds / kFps);
    EXPECT_EQ(session.lastFrame->width, 640U);
    EXPECT_EQ(session.lastFrame->height, 360U);
    EXPECT_TRUE(SamePicture(session.lastFrame->nv12, Expected(stream, *session.lastFrame, 0)));
    // Pictures still held are never written again while later ones are decoded.
    EXPECT_GT(session.held.size(), 20U);
    for (const SharedFrame& frame : session.held) {
        EXPECT_TRUE(SamePicture(frame->nv12, Expected(stream, *frame, 0))) << frame->pts;
    }
}

struct RotationCase {
    std::uint32_t width, height;
    int rotation;
    std::uint32_t publishedWidth, publishedHeight;
};

// Rotations of 90 and 270 swap the published width and height; 180 keeps them.
const RotationCase kRotations[] = {
    {1280, 720, 90, 720, 1280},
    {1920, 1080, 270, 1080, 1920},
    {640, 360, 180, 640, 360},
};

TEST_F(CameraDecodeTest, PicturesAreTurnedUpright) {
    for (const RotationCase& row : kRotations) {
        SCOPED_TRACE(testing::Message()
                     << row.width << "x" << row.height << " at " << row.rotation);
        const Stream stream = MakeStream(row.width, row.height, 8, 4);
        const Session session = Send(
            stream, std::to_string(row.width) + "x" + std::to_string(row.height), row.rotation);
        EXPECT_EQ(receiver_.Status().frames, 8U) << session.output;
        ASSERT_NE(session.lastFrame, nullptr);
        EXPECT_EQ(session.lastFrame->width, row.publishedWidth);
        EXPECT_EQ(session.lastFrame->height, row.publishedHeight);
        EXPECT_TRUE(SamePicture(session.lastFrame->nv12,
                                Expected(stream, *session.lastFrame, row.rotation)));
    }
}

TEST_F(CameraDecodeTest, HardwareDecodingFallsBackToTheCpuWithoutARenderNode) {
    // On a machine with a working hardware decoder the fallback cannot be exercised, so the test
    // is skipped.
    if (CameraDecoder(640, 360, true, [](SharedFrame, std::string_view) {}).HasHardwareDevice()) {
        GTEST_SKIP() << "this machine has a working hardware decoder";
    }
    // Restarts the receiver with hardware decoding requested and keeps its new pairing code for
    // Send; the status must still report CPU.
    code_ = receiver_.Start(dataDirectory_, true);
    const Stream stream = MakeStream(640, 360, 4, 4);
    const Session session = Send(stream, "640x360", 0);
    EXPECT_EQ(receiver_.Status().frames, 4U) << session.output;
    EXPECT_EQ(receiver_.Status().decoder, "CPU");
    ASSERT_NE(session.lastFrame, nullptr);
    EXPECT_TRUE(SamePicture(session.lastFrame->nv12, Expected(stream, *session.lastFrame, 0)));
}

TEST_F(CameraDecodeTest, PictureOfAnotherSizeThanAnnouncedEndsTheLink) {
    const Stream stream = MakeStream(640, 360, 4, 4);
    // Announcing 640x480 for a 640x360 stream: the handshake reply still arrives, but no frame is
    // published and the status detail names the format.
    const Session session = Send(stream, "640x480", 0);
    EXPECT_NE(session.output.find("reply OCWB"), std::string::npos) << session.output;
    EXPECT_EQ(session.lastFrame, nullptr);
    const CameraStatus status = receiver_.Status();
    EXPECT_EQ(status.detail, "Unexpected camera frame format");
    EXPECT_EQ(status.frames, 0U);
}

}  // namespace
}  // namespace oru::camera

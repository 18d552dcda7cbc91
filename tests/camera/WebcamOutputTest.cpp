#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "camera/Nv12.h"
#include "camera/WebcamOutput.h"
#include "platform/ThreadName.h"
#include "platform/VideoOutputDevice.h"
#include "tests/support/TestEnvironment.h"

namespace oru::camera {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::FailureOf;

constexpr auto kWait = std::chrono::seconds(10);

SharedFrame MakeFrame(std::uint64_t receivedTick, std::uint8_t luma) {
    auto frame = std::make_shared<Frame>();
    frame->width = 64;
    frame->height = 36;
    frame->receivedTick = receivedTick;
    frame->nv12.assign(64 * 36 * 3 / 2, 100);
    std::fill_n(frame->nv12.begin(), 64 * 36, luma);
    return frame;
}

Bytes Expected(const Frame& frame) {
    Bytes i420;
    Nv12ToI420(FitNv12(frame.nv12, frame.width, frame.height, 640, 480), 640, 480, i420);
    return i420;
}

// The receiver and the device as the output sees them: a latest frame and a clock set by the
// test, and a writer that keeps what it is given (or fails on request).
class WebcamFixture : public testing::Test {
  protected:
    FrameSource Source() {
        FrameSource source;
        source.latestFrame = [this] {
            std::lock_guard lock(mutex_);
            return frame_;
        };
        source.now = [this] { return now_.load(); };
        return source;
    }

    WebcamWriter Writer() {
        return [this](std::span<const std::uint8_t> picture) {
            std::lock_guard lock(mutex_);
            threadName_ = platform::CurrentThreadName();
            if (failWrites_) {
                throw std::runtime_error("device gone");
            }
            last_.assign(picture.begin(), picture.end());
            ++written_;
            wrote_.notify_all();
        };
    }

    void Publish(SharedFrame frame) {
        std::lock_guard lock(mutex_);
        frame_ = std::move(frame);
    }

    // Waits for a picture written after this call that equals `expected`.
    bool WaitForPicture(const Bytes& expected) {
        std::unique_lock lock(mutex_);
        const std::uint64_t after = written_;
        return wrote_.wait_for(lock, kWait, [&] { return written_ > after && last_ == expected; });
    }

    std::mutex mutex_;
    std::condition_variable wrote_;
    SharedFrame frame_;
    std::atomic<std::uint64_t> now_{500000};
    Bytes last_;
    std::uint64_t written_ = 0;
    bool failWrites_ = false;
    std::string threadName_;
    WebcamOutput output_;  // last: destroyed (joined) before what its thread uses
};

TEST_F(WebcamFixture, WritesTheLiveFrameAndBlackOtherwise) {
    output_.Start(Source(), 640, 480, 30, Writer());
    EXPECT_TRUE(output_.Active());
    const Bytes black = BlackNv12(640, 480);
    ASSERT_TRUE(WaitForPicture(black));  // nothing published yet

    const SharedFrame frame = MakeFrame(now_, 200);
    Publish(frame);
    ASSERT_TRUE(WaitForPicture(Expected(*frame)));

    now_ += 1500;  // the same frame, now stale
    ASSERT_TRUE(WaitForPicture(black));
    now_ -= 1500;
    ASSERT_TRUE(WaitForPicture(Expected(*frame)));

    output_.Deactivate();
    ASSERT_TRUE(WaitForPicture(black));
    EXPECT_FALSE(output_.Active());
    // Starting again reactivates the running output.
    output_.Start(Source(), 640, 480, 30, Writer());
    ASSERT_TRUE(WaitForPicture(Expected(*frame)));
    EXPECT_GT(output_.FramesSent(), 5u);
    std::lock_guard lock(mutex_);
    EXPECT_EQ(threadName_, "ORU Camera webc");
}

TEST_F(WebcamFixture, FailuresTurnThePictureBlackUntilTheNextStart) {
    output_.Start(Source(), 640, 480, 30, Writer());
    auto broken = std::make_shared<Frame>(*MakeFrame(now_, 200));
    broken->nv12.resize(10);
    Publish(broken);
    ASSERT_TRUE(WaitForPicture(BlackNv12(640, 480)));
    EXPECT_EQ(output_.LastError(), "Invalid NV12 fit input");
    EXPECT_FALSE(output_.Active());

    const SharedFrame frame = MakeFrame(now_, 120);
    Publish(frame);
    output_.Start(Source(), 640, 480, 30, Writer());
    EXPECT_EQ(output_.LastError(), "");
    ASSERT_TRUE(WaitForPicture(Expected(*frame)));

    {
        std::lock_guard lock(mutex_);
        failWrites_ = true;
    }
    for (int i = 0; i < 100 && output_.Active(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(output_.Active());
    EXPECT_EQ(output_.LastError(), "device gone");
    {
        std::lock_guard lock(mutex_);
        failWrites_ = false;
    }
    ASSERT_TRUE(WaitForPicture(BlackNv12(640, 480)));
}

TEST_F(WebcamFixture, RefusesFormatsItCannotOffer) {
    struct Case {
        std::uint32_t width, height, fps;
    };
    constexpr Case kRefused[] = {{1280, 720, 25}, {800, 600, 30}, {1280, 720, 0}, {720, 1280, 30}};
    for (const Case& c : kRefused) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << "@" << c.fps);
        EXPECT_EQ(FailureOf([&] { output_.Start(Source(), c.width, c.height, c.fps, Writer()); }),
                  "Unsupported webcam output format");
    }
    output_.Start(Source(), 640, 480, 30, Writer());
    EXPECT_EQ(FailureOf([&] { output_.Start(Source(), 1280, 720, 30, Writer()); }),
              "Close webcam consumers and recreate the output session before changing format");
    EXPECT_EQ(FailureOf([&] { output_.Start(Source(), 640, 480, 60, Writer()); }),
              "Close webcam consumers and recreate the output session before changing format");
}

TEST(WebcamDeviceTest, UnavailableWithoutTheLoopbackDevice) {
    test::TempDir folder;
    EXPECT_FALSE(WebcamOutput::IsAvailable(folder.path()));
    // Files named like video devices that are not: a plain file and a folder.
    std::ofstream(folder.path() / "video0") << "not a device";
    std::filesystem::create_directory(folder.path() / "video1");
    EXPECT_FALSE(WebcamOutput::IsAvailable(folder.path()));
    EXPECT_FALSE(WebcamOutput::IsAvailable(folder.path() / "missing"));
    EXPECT_FALSE(platform::VideoOutputDevice::Open(folder.path() / "video0", 1280, 720, 30));

    WebcamOutput output;
    FrameSource source;
    source.latestFrame = [] { return SharedFrame(); };
    EXPECT_EQ(FailureOf([&] { output.Start(source, 1280, 720, 30, folder.path()); }),
              "ORU DirectShow camera component unavailable");
    EXPECT_FALSE(output.Active());
}

}  // namespace
}  // namespace oru::camera

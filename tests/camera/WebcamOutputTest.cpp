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

// What the output writes for a frame of MakeFrame: 640 x 480 I420, the 64 x 36 picture
// scaled to 640 x 360 between black bars of 60 rows above and below.
Bytes Expected(const Frame& frame) {
    Bytes i420 = BlackNv12(640, 480);
    std::fill_n(i420.begin() + 60 * 640, 360 * 640, frame.nv12.front());
    for (std::size_t plane = 0; plane < 2; ++plane) {
        std::fill_n(i420.begin() + 640 * 480 + plane * 320 * 240 + 30 * 320, 180 * 320,
                    frame.nv12[64 * 36 + plane]);
    }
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
    // A picture is counted once its write returned, a moment after the test saw it.
    EXPECT_TRUE(test::Eventually([this] { return output_.FramesSent() > 5u; }));
    std::lock_guard lock(mutex_);
    EXPECT_EQ(threadName_, "ORU Camera webc");
}

TEST_F(WebcamFixture, FailuresTurnThePictureBlackUntilTheNextStart) {
    output_.Start(Source(), 640, 480, 30, Writer());
    auto broken = std::make_shared<Frame>(*MakeFrame(now_, 200));
    broken->nv12.resize(10);
    Publish(broken);
    ASSERT_TRUE(WaitForPicture(BlackNv12(640, 480)));
    EXPECT_EQ(output_.LastError(), "Invalid camera frame dimensions");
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

// A full-range phone picture of known values: its left half black, its right half white,
// Cb at its lowest and Cr at its highest.
SharedFrame FullRangeFrame(std::uint32_t width, std::uint32_t height, std::int32_t colorRange,
                           std::int32_t colorspace, std::uint64_t receivedTick) {
    auto frame = std::make_shared<Frame>();
    frame->width = width;
    frame->height = height;
    frame->colorRange = colorRange;
    frame->colorspace = colorspace;
    frame->receivedTick = receivedTick;
    frame->nv12.resize(std::size_t{width} * height * 3 / 2);
    for (std::size_t i = 0; i < std::size_t{width} * height; ++i) {
        frame->nv12[i] = i % width < width / 2 ? 0 : 255;
    }
    for (std::size_t i = std::size_t{width} * height; i < frame->nv12.size(); i += 2) {
        frame->nv12[i] = 0;
        frame->nv12[i + 1] = 255;
    }
    return frame;
}

TEST_F(WebcamFixture, BringsFullRangePicturesIntoLimitedRange) {
    struct Case {
        const char* name;
        std::uint32_t width, height;
        std::int32_t colorRange, colorspace;
        int black, white, cb, cr;  // expected inside the picture
        std::uint32_t top, rows;   // where the picture lands in 640 x 480
    };
    const Case cases[] = {
        // The webcam's own size: no scaling, only the range changes.
        {"full range, same size", 640, 480, 2, 1, 16, 235, 16, 240, 0, 480},
        {"full range, BT.601, scaled", 64, 36, 2, 6, 16, 235, 16, 240, 60, 360},
        {"full range, unspecified matrix", 320, 180, 2, 2, 16, 235, 16, 240, 60, 360},
        // Limited (or unspecified) range passes as it is.
        {"limited range", 640, 480, 1, 1, 0, 255, 0, 255, 0, 480},
        {"unspecified range", 64, 36, 0, 2, 0, 255, 0, 255, 60, 360},
    };
    output_.Start(Source(), 640, 480, 30, Writer());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Publish(FullRangeFrame(c.width, c.height, c.colorRange, c.colorspace, now_));
        const auto written = [&] {
            std::unique_lock lock(mutex_);
            const std::uint64_t after = written_;
            // The second picture from now is of this frame; the first may have been
            // converted before it was published.
            wrote_.wait_for(lock, kWait, [&] { return written_ > after + 1; });
            return last_;
        }();
        ASSERT_EQ(written.size(), 640u * 480 * 3 / 2);
        const std::uint8_t* const luma = written.data();
        const std::uint8_t* const cb = luma + 640 * 480;
        const std::uint8_t* const cr = cb + 320 * 240;
        for (std::uint32_t y = 0; y < 480; ++y) {
            const bool inside = y >= c.top && y < c.top + c.rows;
            // Away from the picture's middle, where filtering blends the two halves.
            for (const std::uint32_t x : {0u, 100u, 300u, 340u, 500u, 639u}) {
                const int value = luma[y * 640 + x];
                if (!inside) {
                    ASSERT_EQ(value, 16) << y << "," << x;
                } else {
                    ASSERT_NEAR(value, x < 320 ? c.black : c.white, 1) << y << "," << x;
                }
            }
            if (y % 2 == 0) {
                for (const std::uint32_t x : {0u, 150u, 319u}) {
                    const std::size_t at = (y / 2) * 320 + x;
                    ASSERT_NEAR(cb[at], inside ? c.cb : 128, inside ? 1 : 0) << y << "," << x;
                    ASSERT_NEAR(cr[at], inside ? c.cr : 128, inside ? 1 : 0) << y << "," << x;
                }
            }
        }
    }
    EXPECT_EQ(output_.LastError(), "");
    EXPECT_TRUE(output_.Active());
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

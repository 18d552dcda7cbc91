/*
 * Tests the preview path: PreviewSize's shrink-to-fit arithmetic, WidenToBgra's widening of BGR to
 * opaque BGRA with optional mirroring, and PreviewConverter's conversion thread. The fixture
 * supplies the latestFrame, onPicture and onError callbacks that the converter calls from its own
 * thread. One mutex guards all state they share, and one condition variable wakes the test when a
 * picture or error arrives. Each test publishes a frame, signals it through FrameReady or a custom
 * waitForFrame, then waits for results. Rejected input is checked against the message FailureOf
 * reports.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "camera/ColorConverter.h"
#include "camera/PreviewConverter.h"
#include "platform/ThreadName.h"
#include "tests/support/TestEnvironment.h"

namespace oru::camera {
namespace {

using test::FailureOf;

// A thread's name as the system reports it: the whole name, or where the system keeps only
// the first 15 bytes (Linux), those.
testing::AssertionResult NamedAs(const std::string& reported, std::string_view name) {
    constexpr std::size_t kShortestKept = 15;
    // The reported name must be a prefix of the wanted name and at least min(name length, 15)
    // bytes long. "ORU Camera prev" passes for "ORU Camera preview conversion", while an empty or
    // shorter report fails.
    if (reported.size() >= std::min(name.size(), kShortestKept) && name.starts_with(reported)) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "named \"" << reported << "\"";
}

TEST(PreviewSizeTest, ShrinksToFitButNeverEnlarges) {
    struct Case {
        std::uint32_t width, height, maxWidth, maxHeight, previewWidth, previewHeight;
    };
    // Each case is a source size, a bound, and the expected result. For 1280x720 into 640x480 the
    // width limits, so 720 * 640 / 1280 = 360. For 1000x3 into 100x100 the height 3 * 100 / 1000 =
    // 0.3 becomes 1.
    constexpr Case kCases[] = {
        {1280, 720, 640, 480, 640, 360},  // width limits
        {720, 1280, 640, 480, 270, 480},  // height limits
        {640, 480, 1280, 720, 640, 480},  // already small enough
        {1000, 3, 100, 100, 100, 1},      // 0.3 rounds up
        {4096, 2, 100, 100, 100, 1},      // at least 1
        // Exact sides stay exact (in floating point these came out one pixel larger).
        {1920, 1080, 124, 1000, 124, 70},
        {1080, 1920, 1000, 248, 140, 248},
        {1920, 1920, 31, 4000, 31, 31},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        const auto [width, height] = PreviewSize(c.width, c.height, c.maxWidth, c.maxHeight);
        EXPECT_EQ(width, c.previewWidth);
        EXPECT_EQ(height, c.previewHeight);
    }
    // A zero side is rejected rather than producing a zero-sized preview.
    EXPECT_EQ(FailureOf([] { PreviewSize(0, 720, 640, 480); }), "Invalid preview frame dimensions");
    EXPECT_EQ(FailureOf([] { PreviewSize(1280, 0, 640, 480); }),
              "Invalid preview frame dimensions");
}

TEST(WidenToBgraTest, AddsOpaqueAlphaAndMirrorsOnRequest) {
    // Two rows of two pixels.
    const std::vector<std::uint8_t> bgr = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    PreviewPicture picture;
    // Unmirrored, pixel order is kept and 255 is appended to each pixel as alpha.
    WidenToBgra(bgr, 2, 2, false, picture);
    EXPECT_EQ(picture.width, 2u);
    EXPECT_EQ(picture.height, 2u);
    EXPECT_EQ(picture.bgra, (std::vector<std::uint8_t>{1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255, 10,
                                                       11, 12, 255}));
    // Mirroring reverses pixels within each row but keeps row order. The output replaces the
    // earlier contents of the reused picture rather than adding to them.
    WidenToBgra(bgr, 2, 2, true, picture);
    EXPECT_EQ(picture.bgra, (std::vector<std::uint8_t>{4, 5, 6, 255, 1, 2, 3, 255, 10, 11, 12, 255,
                                                       7, 8, 9, 255}));
}

// The receiver's side as the preview sees it: a latest frame that the test replaces, and
// what the thread handed back.
class PreviewFixture : public testing::Test {
  protected:
    PreviewConverter::Options Options() {
        PreviewConverter::Options options;
        options.swscalePath = SwscalePath();
        // Called from the converter's thread, so the shared frame pointer is copied out under the
        // lock.
        options.latestFrame = [this] {
            std::lock_guard lock(mutex_);
            return frame_;
        };
        options.onPicture = [this](PreviewPicture picture) {
            std::lock_guard lock(mutex_);
            // The name is captured inside the callback so the test can check which thread
            // delivered the picture.
            threadName_ = platform::CurrentThreadName();
            pictures_.push_back(std::move(picture));
            changed_.notify_all();
        };
        options.onError = [this](const std::string& error) {
            std::lock_guard lock(mutex_);
            errors_.push_back(error);
            changed_.notify_all();
        };
        // An 8x8 bound makes the 16x8 test frame shrink to 8x4.
        options.maxWidth = 8;
        options.maxHeight = 8;
        return options;
    }

    void Publish(SharedFrame frame) {
        std::lock_guard lock(mutex_);
        frame_ = std::move(frame);
    }

    // Waits until `count` pictures (or errors) have arrived.
    bool WaitFor(std::size_t count, const std::vector<PreviewPicture>* pictures) {
        std::unique_lock lock(mutex_);
        // Whether pictures_ or errors_ is counted depends only on whether the pointer is null. A
        // 10-second timeout returns false, so ASSERT_TRUE fails instead of the test hanging.
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] {
            return (pictures != nullptr ? pictures_.size() : errors_.size()) >= count;
        });
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    SharedFrame frame_;
    std::vector<PreviewPicture> pictures_;
    std::vector<std::string> errors_;
    std::string threadName_;
};

// A 16 x 8 frame, white on its left half and black on its right half.
SharedFrame HalfWhiteFrame() {
    auto frame = std::make_shared<Frame>();
    frame->width = 16;
    frame->height = 8;
    // 16*8*3/2 = 192 bytes: 128 luma bytes followed by 64 interleaved chroma bytes, all set to the
    // neutral value 128.
    frame->nv12.assign(16 * 8 * 3 / 2, 128);
    for (std::uint32_t y = 0; y < 8; ++y) {
        for (std::uint32_t x = 0; x < 16; ++x) {
            // 235 and 16 are limited-range white and black luma.
            frame->nv12[y * 16 + x] = x < 8 ? 235 : 16;
        }
    }
    return frame;
}

TEST_F(PreviewFixture, ConvertsEachNewFrameAndRedrawsOnMirror) {
    PreviewConverter preview(Options());
    Publish(HalfWhiteFrame());
    preview.FrameReady();
    ASSERT_TRUE(WaitFor(1, &pictures_));
    {
        std::lock_guard lock(mutex_);
        const PreviewPicture& picture = pictures_[0];
        // 16 x 8 shrunk into 8 x 8.
        ASSERT_EQ(picture.width, 8u);
        ASSERT_EQ(picture.height, 4u);
        // bgra[0] is the blue byte of the leftmost pixel, and bgra[7*4] is the blue byte of pixel
        // 7, the last in the 8-wide row.
        EXPECT_GE(picture.bgra[0], 250);    // left edge white
        EXPECT_EQ(picture.bgra[3], 255);    // opaque
        EXPECT_LE(picture.bgra[7 * 4], 5);  // right edge black
        EXPECT_TRUE(NamedAs(threadName_, "ORU Camera preview conversion"));
    }
    // Changing the mirror setting alone produces a second picture, with no new FrameReady, and
    // swaps the white and black halves.
    preview.SetMirror(true);
    ASSERT_TRUE(WaitFor(2, &pictures_));
    {
        std::lock_guard lock(mutex_);
        const PreviewPicture& picture = pictures_[1];
        EXPECT_LE(picture.bgra[0], 5);
        EXPECT_GE(picture.bgra[7 * 4], 250);
    }
    // The same frame again is not converted twice.
    preview.FrameReady();
    // The pause gives the thread time to act, so a repeated conversion would show up as a third
    // picture.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    std::lock_guard lock(mutex_);
    EXPECT_EQ(pictures_.size(), 2u);
    EXPECT_TRUE(errors_.empty());
}

TEST_F(PreviewFixture, ReportsFramesItCannotShow) {
    PreviewConverter preview(Options());
    // A default frame has zero size and fails the preview size check first.
    auto empty = std::make_shared<Frame>();
    Publish(empty);
    preview.FrameReady();
    ASSERT_TRUE(WaitFor(1, nullptr));
    auto odd = std::make_shared<Frame>();
    // An odd width is refused with a different message than a zero size.
    odd->width = 15;
    odd->height = 8;
    odd->nv12.assign(15 * 8 * 3 / 2, 16);
    Publish(odd);
    preview.FrameReady();
    ASSERT_TRUE(WaitFor(2, nullptr));
    std::lock_guard lock(mutex_);
    EXPECT_EQ(errors_[0], "Invalid preview frame dimensions");
    EXPECT_EQ(errors_[1], "Invalid camera frame dimensions");
    EXPECT_TRUE(pictures_.empty());
}

TEST_F(PreviewFixture, FollowsTheReceiversFrameSignal) {
    // The receiver's signal: a count of published frames and a wait for a newer one.
    std::uint64_t published = 0;
    PreviewConverter::Options options = Options();
    // Stands in for FrameReady: it returns true and updates seen once published differs from it,
    // and false on timeout. No FrameReady call is made, so the picture shows the converter waits
    // through this hook.
    options.waitForFrame = [&](std::uint64_t& seen, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, timeout, [&] { return published != seen; })) {
            return false;
        }
        seen = published;
        return true;
    };
    PreviewConverter preview(std::move(options));
    {
        std::lock_guard lock(mutex_);
        frame_ = HalfWhiteFrame();
        ++published;
    }
    // Notifies after releasing the lock, and the predicate re-check makes wakeups from onPicture
    // harmless.
    changed_.notify_all();
    ASSERT_TRUE(WaitFor(1, &pictures_));
    std::lock_guard lock(mutex_);
    EXPECT_EQ(pictures_[0].width, 8u);
}

TEST(PreviewConverterTest, RefusesARelativeLibraryPath) {
    PreviewConverter::Options options;
    // A relative swscale path makes the constructor throw before any conversion runs.
    options.swscalePath = "libswscale.so";
    options.latestFrame = [] { return SharedFrame(); };
    options.onPicture = [](PreviewPicture) {};
    EXPECT_EQ(FailureOf([&] { PreviewConverter preview(std::move(options)); }),
              "swscale path must be absolute");
}

}  // namespace
}  // namespace oru::camera

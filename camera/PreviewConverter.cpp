#include "camera/PreviewConverter.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>

#include "camera/ColorConverter.h"
#include "platform/ThreadName.h"

namespace oru::camera {
namespace {

// A missed frame-ready notification costs at most this long before the latest frame is
// looked at anyway.
constexpr auto kPollInterval = std::chrono::milliseconds(100);
constexpr auto kStep = std::chrono::milliseconds(50);

}  // namespace

std::pair<std::uint32_t, std::uint32_t> PreviewSize(std::uint32_t width, std::uint32_t height,
                                                    std::uint32_t maxWidth,
                                                    std::uint32_t maxHeight) {
    if (width == 0 || height == 0 || maxWidth == 0 || maxHeight == 0) {
        throw std::invalid_argument("Invalid preview frame dimensions");
    }
    // The scale as a fraction: in floating point a side that should come out exact (1,920
    // scaled by 124/1,920) can land a hair above it and round up to one pixel more. Every
    // product fits in 64 bits, as each factor is below 2^32.
    std::uint64_t numerator = 1;
    std::uint64_t denominator = 1;
    const auto limit = [&](std::uint64_t maximum, std::uint64_t side) {
        if (maximum * denominator < numerator * side) {
            numerator = maximum;
            denominator = side;
        }
    };
    limit(maxWidth, width);
    limit(maxHeight, height);
    const auto side = [&](std::uint64_t value) {
        return std::max<std::uint32_t>(
            1, static_cast<std::uint32_t>((value * numerator + denominator - 1) / denominator));
    };
    return {side(width), side(height)};
}

void WidenToBgra(std::span<const std::uint8_t> bgr, std::uint32_t width, std::uint32_t height,
                 bool mirror, PreviewPicture& picture) {
    const std::size_t pixels = static_cast<std::size_t>(width) * height;
    if (bgr.size() != pixels * 3) {
        throw std::invalid_argument("Invalid preview frame dimensions");
    }
    picture.width = width;
    picture.height = height;
    picture.bgra.resize(pixels * 4);
    for (std::size_t y = 0; y < height; ++y) {
        const std::uint8_t* from = bgr.data() + y * width * 3;
        std::uint8_t* to = picture.bgra.data() + y * width * 4;
        for (std::size_t x = 0; x < width; ++x) {
            const std::uint8_t* pixel = from + (mirror ? width - 1 - x : x) * 3;
            to[x * 4] = pixel[0];
            to[x * 4 + 1] = pixel[1];
            to[x * 4 + 2] = pixel[2];
            to[x * 4 + 3] = 255;
        }
    }
}

struct PreviewConverter::State {
    ColorConverter converter;
};

PreviewConverter::PreviewConverter(Options options)
    : options_(std::move(options)),
      mirror_(options_.mirror),
      maxWidth_(options_.maxWidth),
      maxHeight_(options_.maxHeight) {
    // Loaded here so that a missing library fails the caller, then owned by the thread alone.
    auto state = std::make_shared<State>(State{LoadColorConverter(options_.swscalePath)});
    thread_ = std::thread([this, state] { Run(*state); });
}

PreviewConverter::~PreviewConverter() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void PreviewConverter::FrameReady() {
    {
        std::lock_guard lock(mutex_);
        pending_ = true;
    }
    wake_.notify_all();
}

void PreviewConverter::SetMirror(bool mirror) {
    {
        std::lock_guard lock(mutex_);
        mirror_ = mirror;
        redraw_ = true;
    }
    wake_.notify_all();
}

void PreviewConverter::SetMaximumSize(std::uint32_t maxWidth, std::uint32_t maxHeight) {
    {
        std::lock_guard lock(mutex_);
        maxWidth_ = maxWidth;
        maxHeight_ = maxHeight;
        redraw_ = true;
    }
    wake_.notify_all();
}

void PreviewConverter::Run(State& state) {
    platform::SetCurrentThreadName("ORU Camera preview conversion");
    SharedFrame shown;
    std::vector<std::uint8_t> bgr;
    std::uint64_t seenFrame = 0;
    for (;;) {
        bool settingsChanged = false;
        bool mirror = false;
        std::uint32_t maxWidth = 0;
        std::uint32_t maxHeight = 0;
        // With the receiver's own signal the wait happens there, in short steps so that a
        // stop or a change of settings is seen soon.
        const bool signalled = options_.waitForFrame && options_.waitForFrame(seenFrame, kStep);
        {
            std::unique_lock lock(mutex_);
            pending_ = pending_ || signalled;
            wake_.wait_for(lock,
                           options_.waitForFrame ? std::chrono::milliseconds(0) : kPollInterval,
                           [this] { return stop_ || pending_ || redraw_; });
            if (stop_) {
                return;
            }
            // A change of mirror or size redraws the frame already shown.
            settingsChanged = redraw_;
            pending_ = false;
            redraw_ = false;
            mirror = mirror_;
            maxWidth = maxWidth_;
            maxHeight = maxHeight_;
        }
        SharedFrame frame = options_.latestFrame();
        if (frame == nullptr || (frame == shown && !settingsChanged)) {
            continue;
        }
        shown = frame;
        try {
            const auto [width, height] =
                PreviewSize(frame->width, frame->height, maxWidth, maxHeight);
            ConvertToBgr24(state.converter, *frame, width, height, bgr);
            PreviewPicture picture;
            WidenToBgra(bgr, width, height, mirror, picture);
            options_.onPicture(std::move(picture));
        } catch (const std::exception& error) {
            if (options_.onError) {
                options_.onError(error.what());
            }
        }
    }
}

}  // namespace oru::camera

/*
 * Drives the webcam output. Start checks the format, creates the converter and writer once and
 * runs Run on its own thread; later starts only swap the frame source and make the output active
 * again. Run converts each new frame to I420 into one reused buffer and writes the current picture
 * once per period. It falls back to black when there is no frame, while inactive or after a
 * failure, and Fail records that failure for LastError. mutex_ guards the source, the error and
 * the stop flag, while lifecycle_ keeps Start and destruction apart.
 */
#include "camera/WebcamOutput.h"

#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "camera/Nv12.h"
#include "platform/ThreadName.h"
#include "platform/VideoOutputDevice.h"

namespace oru::camera {
namespace {

struct Size {
    std::uint32_t width;
    std::uint32_t height;
};

// Only these exact sizes and rates pass. For example, 1280x720 at 30 is accepted, while 1280x720
// at 25 or 1366x768 at 30 throws in Begin.
constexpr Size kSizes[] = {{640, 480}, {1280, 720}, {1920, 1080}, {2560, 1440}, {3840, 2160}};
constexpr std::uint32_t kRates[] = {15, 24, 30, 60, 90, 120};

bool SupportedFormat(std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
    bool size = false;
    for (const Size& s : kSizes) {
        size = size || (s.width == width && s.height == height);
    }
    bool rate = false;
    for (const std::uint32_t r : kRates) {
        rate = rate || r == fps;
    }
    return size && rate;
}

}  // namespace

// stop_ is set under mutex_ so that Run's wait predicate sees it, and the notify cuts the current
// wait short instead of letting it run to the next period.
WebcamOutput::~WebcamOutput() {
    std::lock_guard lifecycle(lifecycle_);
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

bool WebcamOutput::IsAvailable(const std::filesystem::path& deviceFolder) {
    return platform::FindVideoOutputDevice(kVirtualCameraCard, deviceFolder).has_value();
}

void WebcamOutput::Start(FrameSource source, std::uint32_t width, std::uint32_t height,
                         std::uint32_t fps, const std::filesystem::path& deviceFolder) {
    // The lambda captures by reference and runs only inside Begin, and only while no thread runs,
    // so the device is opened at most once per output. The shared_ptr keeps the device open for as
    // long as writer_ holds the closure.
    Begin(std::move(source), width, height, fps, [&]() -> WebcamWriter {
        const auto device = platform::FindVideoOutputDevice(kVirtualCameraCard, deviceFolder);
        if (!device) {
            throw std::runtime_error("ORU DirectShow camera component unavailable");
        }
        auto opened = platform::VideoOutputDevice::Open(*device, width, height, fps);
        if (!opened) {
            throw std::runtime_error("ORU camera unavailable: close camera consumers and retry");
        }
        auto shared = std::make_shared<platform::VideoOutputDevice>(std::move(*opened));
        return [shared](std::span<const std::uint8_t> picture) {
            if (!shared->Write(picture)) {
                throw std::runtime_error("Cannot write to the virtual camera");
            }
        };
    });
}

void WebcamOutput::Start(FrameSource source, std::uint32_t width, std::uint32_t height,
                         std::uint32_t fps, WebcamWriter writer) {
    Begin(std::move(source), width, height, fps, [&] { return std::move(writer); });
}

void WebcamOutput::Begin(FrameSource source, std::uint32_t width, std::uint32_t height,
                         std::uint32_t fps, const std::function<WebcamWriter()>& makeWriter) {
    if (!SupportedFormat(width, height, fps)) {
        throw std::invalid_argument("Unsupported webcam output format");
    }
    std::lock_guard lifecycle(lifecycle_);
    // A running output keeps its format. Passing the same format only swaps the source, while a
    // different format throws before anything is touched.
    if (thread_.joinable() && (width != width_ || height != height_ || fps != fps_)) {
        throw std::runtime_error(
            "Close webcam consumers and recreate the output session before changing format");
    }
    {
        std::lock_guard lock(mutex_);
        source_ = std::move(source);
        lastError_.clear();
    }
    // The converter and writer are set up before the thread exists, so Run never sees them unset.
    // If either throws, no thread starts and a later Start tries again.
    if (!thread_.joinable()) {
        converter_ = LoadColorConverter(SwscalePath());
        writer_ = makeWriter();
        width_ = width;
        height_ = height;
        fps_ = fps;
        thread_ = std::thread(&WebcamOutput::Run, this);
    }
    active_ = true;
}

void WebcamOutput::Deactivate() {
    active_ = false;
    // The frames' owner may go away once the run is over; the thread reads the source under
    // this lock, so after this it never calls into the old one again.
    std::lock_guard lock(mutex_);
    source_.latestFrame = [] { return SharedFrame(); };
}

std::string WebcamOutput::LastError() const {
    std::lock_guard lock(mutex_);
    return lastError_;
}

void WebcamOutput::Fail(const std::string& error) {
    {
        std::lock_guard lock(mutex_);
        lastError_ = error;
    }
    active_ = false;
}

void WebcamOutput::Run() {
    platform::SetCurrentThreadName("ORU Camera webcam output");
    using Clock = std::chrono::steady_clock;
    // The period is one second divided by the rate; for example, at 30 fps it is about 33.3 ms.
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) / fps_;
    const std::vector<std::uint8_t> black = BlackNv12(width_, height_);  // black I420 as well
    std::vector<std::uint8_t> picture = black;
    SharedFrame drawn;
    auto next = Clock::now();
    for (;;) {
        SharedFrame frame;
        // While inactive, the source is not read at all, so frame stays null and black is written.
        if (active_.load()) {
            std::lock_guard lock(mutex_);
            frame = LiveFrame(source_);
        }
        // Conversion happens only when the frame pointer changes. The same frame is rewritten from
        // the existing picture without converting it again.
        if (frame != drawn) {
            try {
                if (frame != nullptr) {
                    ConvertToI420(*converter_, *frame, width_, height_, picture);
                } else {
                    picture = black;
                }
            } catch (const std::exception& error) {
                // A conversion failure deactivates the output and shows black. Because drawn
                // becomes null, frames are read again only after a later Start sets active_ again.
                Fail(error.what());
                frame = nullptr;
                picture = black;
            }
            drawn = frame;
        }
        try {
            writer_(picture);
            ++framesSent_;
        } catch (const std::exception& error) {
            Fail(error.what());
            // Resetting drawn forces the next frame to be converted afresh, since the picture
            // buffer now holds black.
            drawn = nullptr;
            picture = black;
        }
        // The device takes a picture at once, so the rate is kept by this clock; after a
        // stall the schedule starts afresh instead of catching up in a burst.
        next += period;
        const auto now = Clock::now();
        // For example, at 30 fps a wake-up that is 100 ms late leaves next more than one period
        // behind now, so next is reset and writes resume one period apart.
        if (next < now - period) {
            next = now;
        }
        std::unique_lock lock(mutex_);
        // wait_until returns true only when stop_ is set. A timeout means the next picture is due,
        // so the loop continues.
        if (wake_.wait_until(lock, next, [this] { return stop_; })) {
            return;
        }
    }
}

}  // namespace oru::camera

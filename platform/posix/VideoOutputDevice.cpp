/*
 * Finds a V4L2 video output device by the card name its driver reports and writes raw YUV 4:2:0
 * pictures to it. The search opens each /dev-style "videoN" node of a folder in number order and
 * asks it for its capabilities. Open then sets the picture format and frame rate on the chosen
 * node, and Write sends whole pictures one after another. VideoOutputDevice is move-only and holds
 * the single descriptor; a moved-from object is left holding -1.
 */
#include "platform/VideoOutputDevice.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/posix/UniqueFd.h"

namespace oru::platform {
namespace {

// Retries the ioctl while it is interrupted by a signal, so callers see only real failures, with
// errno set by the last attempt.
int Control(int fd, unsigned long request, void* argument) {
    int result = 0;
    do {
        result = ::ioctl(fd, request, argument);
    } while (result < 0 && errno == EINTR);
    return result;
}

// The card name a device reports, or std::nullopt when it is not a video device.
std::optional<std::string> CardName(int fd) {
    v4l2_capability capability{};
    if (Control(fd, VIDIOC_QUERYCAP, &capability) != 0) {
        return std::nullopt;
    }
    // The card field is a fixed-size byte array that need not be zero-terminated, so strnlen
    // bounds the copy to the field's size.
    const auto* card = reinterpret_cast<const char*>(capability.card);
    return std::string(card, ::strnlen(card, sizeof(capability.card)));
}

// "video12" -> 12; other names are not video device nodes.
std::optional<unsigned> VideoNodeNumber(std::string_view name) {
    constexpr std::string_view kPrefix = "video";
    // Example: "video12" gives 12, while "video", "video1a", "video-1" and a number too large for
    // unsigned are all rejected by the checks below.
    if (!name.starts_with(kPrefix)) {
        return std::nullopt;
    }
    name.remove_prefix(kPrefix.size());
    unsigned number = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), number);
    if (name.empty() || error != std::errc() || end != name.data() + name.size()) {
        return std::nullopt;
    }
    return number;
}

}  // namespace

// A folder that cannot be opened gives an empty search and std::nullopt instead of an exception.
std::optional<std::filesystem::path> FindVideoOutputDevice(
    std::string_view card, const std::filesystem::path& deviceFolder) {
    std::vector<std::pair<unsigned, std::filesystem::path>> nodes;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(deviceFolder, error)) {
        // Only entries named exactly "videoN" are considered; their number is kept for sorting.
        if (const auto number = VideoNodeNumber(entry.path().filename().string())) {
            nodes.emplace_back(*number, entry.path());
        }
    }
    // In number order, so that the choice does not depend on the folder's order.
    std::sort(nodes.begin(), nodes.end());
    for (const auto& [number, path] : nodes) {
        // Non-blocking: a busy device must not hold up the search.
        const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        // A node that fails to open or answer VIDIOC_QUERYCAP gives std::nullopt, which never
        // equals the card. With numeric sorting, video2 is chosen before video10 when both match,
        // whereas sorting by name would pick video10.
        if (fd && CardName(fd.get()) == card) {
            return path;
        }
    }
    return std::nullopt;
}

std::optional<VideoOutputDevice> VideoOutputDevice::Open(const std::filesystem::path& device,
                                                         std::uint32_t width, std::uint32_t height,
                                                         std::uint32_t fps) {
    // Unlike the search, this open blocks, so it waits for a busy device.
    UniqueFd fd(::open(device.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd) {
        return std::nullopt;
    }
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    format.fmt.pix.width = width;
    format.fmt.pix.height = height;
    format.fmt.pix.pixelformat = V4L2_PIX_FMT_YUV420;
    format.fmt.pix.field = V4L2_FIELD_NONE;
    // For planar YUV 4:2:0, a line of the Y plane is one byte per pixel, and the two chroma planes
    // add a quarter of that each. For example, 640×480 needs 307200 + 2 × 76800 = 460800 bytes.
    format.fmt.pix.bytesperline = width;
    format.fmt.pix.sizeimage = width * height * 3 / 2;
    // What the pictures are: limited-range BT.601, as they are converted.
    format.fmt.pix.colorspace = V4L2_COLORSPACE_SMPTE170M;
    // The driver may adjust the requested format. Any change to the size or pixel format is
    // refused, because pictures built for the requested layout would then be misread.
    if (Control(fd.get(), VIDIOC_S_FMT, &format) != 0 || format.fmt.pix.width != width ||
        format.fmt.pix.height != height || format.fmt.pix.pixelformat != V4L2_PIX_FMT_YUV420) {
        return std::nullopt;
    }
    // The advertised rate; a driver that has no notion of it still takes the pictures.
    v4l2_streamparm rate{};
    rate.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    rate.parm.output.timeperframe.numerator = 1;
    // The time per frame is 1/fps seconds, so fps 30 asks for 1/30 s.
    rate.parm.output.timeperframe.denominator = fps;
    // The result is ignored, because the device works without a frame rate.
    Control(fd.get(), VIDIOC_S_PARM, &rate);
    // release hands the descriptor over to the new object, so this UniqueFd does not keep it.
    return VideoOutputDevice(fd.release());
}

// Loops over partial writes and retries writes cut short by a signal. A write that returns zero or
// another error ends it with false, even after part of the picture has gone out.
bool VideoOutputDevice::Write(std::span<const std::uint8_t> picture) const {
    while (!picture.empty()) {
        const ssize_t written = ::write(fd_, picture.data(), picture.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        picture = picture.subspan(static_cast<std::size_t>(written));
    }
    return true;
}

// The moved-from object is left holding -1.
VideoOutputDevice::VideoOutputDevice(VideoOutputDevice&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

VideoOutputDevice& VideoOutputDevice::operator=(VideoOutputDevice&& other) noexcept {
    if (this != &other) {
        // The self-move check keeps the descriptor from being given up. The old descriptor passes
        // to a UniqueFd that is destroyed at the end of this block, and the source is left holding
        // -1.
        UniqueFd closing(std::exchange(fd_, std::exchange(other.fd_, -1)));
    }
    return *this;
}

VideoOutputDevice::~VideoOutputDevice() {
    UniqueFd closing(fd_);
}

}  // namespace oru::platform

#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

namespace oru::platform {

// The first video device node ("video0", "video1", ...) in `deviceFolder` whose driver gives
// `card` as its card name and which this user may open for writing: the loopback device
// that applications list as a webcam. std::nullopt when there is none.
std::optional<std::filesystem::path> FindVideoOutputDevice(
    std::string_view card, const std::filesystem::path& deviceFolder = "/dev");

// A video output device opened for writing planar YUV 4:2:0 (I420) pictures of one size.
// Writing does not wait for consumers: the caller paces the pictures.
class VideoOutputDevice {
  public:
    // Opens `device` and sets its format. std::nullopt when it cannot be opened (another
    // producer may hold it) or refuses the format.
    static std::optional<VideoOutputDevice> Open(const std::filesystem::path& device,
                                                 std::uint32_t width, std::uint32_t height,
                                                 std::uint32_t fps);

    // Writes one whole picture of width*height*3/2 bytes; false on failure.
    bool Write(std::span<const std::uint8_t> picture) const;

    VideoOutputDevice(VideoOutputDevice&& other) noexcept;
    VideoOutputDevice& operator=(VideoOutputDevice&& other) noexcept;
    VideoOutputDevice(const VideoOutputDevice&) = delete;
    VideoOutputDevice& operator=(const VideoOutputDevice&) = delete;
    ~VideoOutputDevice();

  private:
    explicit VideoOutputDevice(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace oru::platform

#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "camera/Frame.h"

namespace oru::camera {

// libswscale, loaded at run time, and one cached scaling context. Each converting thread owns
// its own converter; a converter is never shared between threads. Destroying it frees the
// context and unloads the library.
class ColorConverter {
  public:
    ColorConverter(ColorConverter&&) noexcept;
    ColorConverter& operator=(ColorConverter&&) noexcept;
    ~ColorConverter();

    struct Api;

  private:
    explicit ColorConverter(std::unique_ptr<Api> api);
    std::unique_ptr<Api> api_;

    friend ColorConverter LoadColorConverter(const std::filesystem::path& path);
    friend void ConvertToBgr24(ColorConverter& converter, const Frame& frame,
                               std::uint32_t outWidth, std::uint32_t outHeight,
                               std::vector<std::uint8_t>& out);
    friend void ConvertToI420(ColorConverter& converter, const Frame& frame, std::uint32_t outWidth,
                              std::uint32_t outHeight, std::vector<std::uint8_t>& out);
};

// The absolute path of the libswscale the Host uses: the system's, which this build was made
// against, on Linux; the DLL beside the executable on Windows.
std::filesystem::path SwscalePath();

// Loads libswscale from an absolute path. Throws std::invalid_argument "swscale path must be
// absolute" (before touching the file system), std::runtime_error "Camera color converter
// unavailable" when it cannot be loaded and "Camera color converter API incomplete" when an
// entry point is missing.
ColorConverter LoadColorConverter(const std::filesystem::path& path);

// Converts `frame` into `out`: outWidth x outHeight pixels of 3 bytes (blue, green, red),
// rows top to bottom, the picture fitted with its aspect ratio kept and centred between
// black bars. The colour matrix follows the frame's colour space (BT.709, FCC, SMPTE 240M
// and BT.2020 have their own; anything else is treated as BT.601). Throws
// std::runtime_error with the reason when the frame or the conversion is invalid.
void ConvertToBgr24(ColorConverter& converter, const Frame& frame, std::uint32_t outWidth,
                    std::uint32_t outHeight, std::vector<std::uint8_t>& out);

// Converts `frame` into `out`: an outWidth x outHeight planar I420 picture (luma, then all
// Cb, then all Cr) in limited range, which is what webcam consumers assume. A full-range
// frame is brought into limited range; the samples keep the frame's colour matrix. The
// picture is fitted as FitNv12 fits it (even sizes, even offsets) and scaled bilinearly
// between black bars (luma 16, chroma 128). Throws std::runtime_error "Invalid camera frame
// dimensions" (sizes that are zero, odd or above 4096, or a frame of the wrong length),
// "Invalid camera aspect ratio" and the conversion failures of ConvertToBgr24.
void ConvertToI420(ColorConverter& converter, const Frame& frame, std::uint32_t outWidth,
                   std::uint32_t outHeight, std::vector<std::uint8_t>& out);

}  // namespace oru::camera

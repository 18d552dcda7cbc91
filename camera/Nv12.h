#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace oru::camera {

// Rotates a tightly packed NV12 picture clockwise by 0, 90, 180 or 270 degrees. The buffer
// is replaced by the rotated picture and width and height are swapped for 90 and 270. Other
// angles throw std::invalid_argument "Invalid camera rotation"; a buffer whose size does not
// match the dimensions throws std::invalid_argument as well.
void RotateNv12(std::vector<std::uint8_t>& buffer, std::uint32_t& width, std::uint32_t& height,
                int degrees);

// One plane of a decoded picture: rows `stride` bytes apart, padding allowed.
struct PlaneView {
    const std::uint8_t* data = nullptr;
    std::ptrdiff_t stride = 0;
};

// A 4:2:0 picture's planes as a decoder leaves them: luma and the interleaved Cb, Cr pairs
// (NV12, `cr` empty), or luma, Cb and Cr (planar).
struct Yuv420Planes {
    PlaneView luma;
    PlaneView chroma;  // Cb, Cr pairs, or Cb alone when `cr` is given
    PlaneView cr;
};

// Packs the picture of `width` x `height` into `out` as tight NV12 turned clockwise by 0, 90,
// 180 or 270 degrees, in one pass over the planes; width and height are swapped for 90 and
// 270. `out` must hold exactly width*height*3/2 bytes, all of which are written. Throws
// std::invalid_argument "Invalid camera rotation" for other angles and "Invalid NV12 packing
// input" for odd sizes or an `out` of another length.
void PackNv12(const Yuv420Planes& planes, std::uint32_t& width, std::uint32_t& height, int degrees,
              std::span<std::uint8_t> out);

// Fits a packed NV12 picture into a target size, keeping its aspect ratio: nearest-neighbour
// scaling, centred, with black bars (luma 16, chroma 128) around it. Sizes must be non-zero,
// even and at most 4096, the source exactly width*height*3/2 bytes; otherwise
// std::invalid_argument "Invalid NV12 fit input".
std::vector<std::uint8_t> FitNv12(std::span<const std::uint8_t> source, std::uint32_t sourceWidth,
                                  std::uint32_t sourceHeight, std::uint32_t targetWidth,
                                  std::uint32_t targetHeight);
// The same into `target`, whose storage is reused: a caller fitting picture after picture
// into one size neither allocates nor clears a buffer it overwrites anyway. `target` is left
// as it was when the input is refused.
void FitNv12(std::span<const std::uint8_t> source, std::uint32_t sourceWidth,
             std::uint32_t sourceHeight, std::uint32_t targetWidth, std::uint32_t targetHeight,
             std::vector<std::uint8_t>& target);

// Splits `count` Cb, Cr pairs into `count` Cb and `count` Cr samples.
void SplitChroma(const std::uint8_t* pairs, std::uint8_t* cb, std::uint8_t* cr, std::size_t count);

// A black NV12 picture of the given size (luma 16, chroma 128).
std::vector<std::uint8_t> BlackNv12(std::uint32_t width, std::uint32_t height);

// Rewrites a packed NV12 picture as planar I420 (luma, then all Cb, then all Cr) into
// `i420`, which takes the same number of bytes. Throws std::invalid_argument "Invalid NV12
// conversion input" for odd sizes or a source of the wrong length. A black NV12 picture is
// also a black I420 picture.
void Nv12ToI420(std::span<const std::uint8_t> nv12, std::uint32_t width, std::uint32_t height,
                std::vector<std::uint8_t>& i420);

inline constexpr std::uint8_t kBlackLuma = 16;
inline constexpr std::uint8_t kNeutralChroma = 128;
inline constexpr std::uint32_t kMaxNv12Side = 4096;

}  // namespace oru::camera

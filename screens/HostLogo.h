#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "desktop/Scene.h"

// The Host's logo as the screens show it, from the raw picture stored for the system's icon.
namespace oru::screens {

inline constexpr std::int32_t kHostLogoSide = 128;
inline constexpr std::size_t kHostLogoBytes =
    static_cast<std::size_t>(kHostLogoSide) * kHostLogoSide * desktop::SceneImage::kBytesPerPixel;

// `bgra` is the 128 x 128 logo, premultiplied as the system's icon format wants it; scene
// images carry straight alpha. nullptr when `bgra` is not exactly kHostLogoBytes long.
std::shared_ptr<const desktop::SceneImage> HostLogoImage(std::span<const std::uint8_t> bgra);

}  // namespace oru::screens

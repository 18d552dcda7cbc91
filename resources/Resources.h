#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

// Pictures and texts that ship inside the executable, found by the resource names the screens
// use: "HOST_LOGO" (the 128 x 128 logo as raw BGRA with premultiplied alpha, 65,536 bytes),
// "101" (the application icon, PNG), "INTEL_ENCODER", "NVIDIA_ENCODER", "AMD_ENCODER" and
// "ANDROID_WORDMARK" (PNG), "4582" (the software acknowledgments, UTF-8 text), "4590" (the
// privacy policy and terms statement as string constants of a small source text, UTF-8),
// "HOST_CHANGELOG_EN" and "HOST_CHANGELOG_ID" (the release notes, UTF-8 text). The list of
// names and files is resources/CMakeLists.txt.
namespace oru::resources {

// The embedded resource of that name, or std::nullopt. Names are exact (case-sensitive). The
// bytes live as long as the program.
std::optional<std::span<const std::uint8_t>> Find(std::string_view name);

}  // namespace oru::resources

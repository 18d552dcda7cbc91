#pragma once

#include <filesystem>
#include <vector>

namespace oru::platform {

// The GPU render nodes a process may open for video decoding, in name order; empty when the
// machine offers none.
std::vector<std::filesystem::path> RenderNodes();

}  // namespace oru::platform

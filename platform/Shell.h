#pragma once

#include <string_view>

namespace oru::platform {

// Whether the desktop names a handler for URLs of `scheme` ("steam").
bool HasUrlHandler(std::string_view scheme);

}  // namespace oru::platform

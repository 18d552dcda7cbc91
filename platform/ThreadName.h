#pragma once

#include <string>
#include <string_view>

namespace oru::platform {

// Names the calling thread for debuggers, `top -H` and crash reports. Linux keeps only the
// first 15 bytes, so names should differ early ("ORU Camera frame delivery").
void SetCurrentThreadName(std::string_view name);

// The calling thread's name as the system keeps it (on Linux possibly cut short).
std::string CurrentThreadName();

}  // namespace oru::platform

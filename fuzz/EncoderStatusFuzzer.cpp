// Input: the output of the engine's encoder probe, e.g.
//
//   {"gpu":"NVIDIA GeForce RTX
//   3060","backend":"nvenc","vendor":"nvidia","maxWidth":7680,"maxHeight":4320}
//
// The engine is a separate program; whatever it prints must not crash the Host, and the size
// class shown is always one of the known classes, and only from a capability line.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "fuzz/FuzzCheck.h"
#include "session/EngineSupervisor.h"

namespace {

using oru::fuzz::Check;

bool KnownClass(std::string_view label) {
    constexpr std::string_view kClasses[] = {"",      "8K",   "4K",   "1440p",
                                             "1080p", "720p", "480p", "360p"};
    for (std::string_view known : kClasses) {
        if (label == known) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const oru::EncoderStatus status = oru::DescribeEncoder(input);
    Check(KnownClass(status.sizeClass), "a known size class");
    if (input.find(R"({"gpu")") == std::string_view::npos) {
        Check(status == oru::EncoderStatus{}, "nothing without a capability line");
    }
    return 0;
}

// Input: "control.json" as the Host writes it, e.g.
//
//   {"audioVolume":1.0,"audioMuted":false,"showCursor":true}
//
// A file another process may be writing must never crash the engine; what it accepts is a
// volume it can apply, and written again the same way it reads back unchanged.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "engine/EngineControl.h"
#include "fuzz/FuzzCheck.h"

using oru::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto control = oru::engine::ParseEngineControl(input);
    if (!control) {
        return 0;
    }
    Check(std::isfinite(control->audioVolume) && control->audioVolume >= 0 &&
              control->audioVolume <= 4,
          "a volume the engine can apply");
    char again[160];
    std::snprintf(again, sizeof again, R"({"audioVolume":%.17g,"audioMuted":%s,"showCursor":%s})",
                  control->audioVolume, control->audioMuted ? "true" : "false",
                  control->showCursor ? "true" : "false");
    Check(oru::engine::ParseEngineControl(again) == control, "written again, read back unchanged");
    return 0;
}

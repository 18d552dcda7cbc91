// The desktop's answer about its colour scheme comes from another program's output; any
// text must give a scheme or nothing, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/Window.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view reply(reinterpret_cast<const char*>(data), size);
    const auto scheme = oru::platform::ParseColorSchemeReply(reply);
    // Only a reply that names a uint32 can say anything.
    if (scheme && reply.find("uint32 ") == std::string_view::npos) {
        std::abort();
    }
    return 0;
}

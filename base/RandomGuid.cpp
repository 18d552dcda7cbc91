/*
 * Draws 16 random bytes from the platform and builds a Guid, or its text form, from them; a failed
 * draw yields std::nullopt from both functions.
 */
#include "base/RandomGuid.h"

#include "platform/System.h"

namespace oru {

std::optional<Guid> NewGuid() {
    std::array<std::uint8_t, 16> bytes{};
    if (!platform::RandomBytes(bytes)) {
        return std::nullopt;
    }
    return GuidFromRandomBytes(bytes);
}

std::optional<std::string> NewGuidText() {
    auto guid = NewGuid();
    if (!guid) {
        return std::nullopt;
    }
    return FormatGuid(*guid);
}

}  // namespace oru

#pragma once

#include <optional>
#include <string>

#include "base/Guid.h"

namespace oru {

// A new random GUID; std::nullopt when the system's random generator fails.
std::optional<Guid> NewGuid();

// FormatGuid(NewGuid()), the braced form used in the registry and on the wire.
std::optional<std::string> NewGuidText();

}  // namespace oru

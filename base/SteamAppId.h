#pragma once

#include <string_view>

namespace oru {

// Whether `text` is a Steam application id: 1 to 10 decimal digits, no leading zero, at most
// 4294967295 (Steam's ids are unsigned 32-bit numbers).
bool IsSteamAppId(std::string_view text);

}  // namespace oru

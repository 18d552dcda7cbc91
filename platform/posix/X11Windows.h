#pragma once

#include <cstddef>
#include <functional>

namespace oru::platform {

// Sends an EWMH close request (_NET_CLOSE_WINDOW) for every managed top-level window of the
// display in DISPLAY whose owner, by _NET_WM_PID, satisfies `ownerMatches`. Returns how many
// windows were asked; 0 when no display can be opened.
std::size_t RequestCloseOfWindows(const std::function<bool(int pid)>& ownerMatches);

}  // namespace oru::platform

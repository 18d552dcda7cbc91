/*
 * Rejects empty, over-long or zero-led text first, then adds up the digits in 64 bits. Ten digits
 * cannot overflow 64 bits, so the final bound check against 4294967295 is exact.
 */
#include "base/SteamAppId.h"

#include <cstddef>
#include <cstdint>

namespace oru {
namespace {

constexpr std::size_t kLongestAppId = 10;
constexpr std::uint64_t kLargestAppId = 4294967295ULL;

}  // namespace

bool IsSteamAppId(std::string_view text) {
    if (text.empty() || text.size() > kLongestAppId || text.front() == '0') {
        return false;
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value <= kLargestAppId;
}

}  // namespace oru

#pragma once

#include <string>
#include <string_view>

namespace oru {

// Pairing codes use an alphabet without look-alike characters (no I, O, 0, 1).
inline constexpr std::string_view kAccessCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr std::size_t kAccessCodeLength = 4;

// Upper-cases each character and drops every character outside the alphabet (bytes of
// non-ASCII characters included). No length limit is applied: a usable code is one that
// has exactly kAccessCodeLength characters afterwards, and callers check that.
std::string NormalizeAccessCode(std::string_view text);

}  // namespace oru

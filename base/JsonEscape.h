#pragma once

#include <string>
#include <string_view>

namespace oru {

// Escapes a UTF-8 text for a JSON string value in the Host's answers: backspace, tab, line
// feed, form feed, carriage return, '"' and '\' become their two-character escapes; every
// other control character below 0x20 is dropped; all other bytes pass unchanged.
std::string JsonEscape(std::string_view text);

}  // namespace oru

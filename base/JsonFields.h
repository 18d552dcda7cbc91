#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The Host reads every JSON text it receives (discovery datagrams, control requests and
// answers, engine status and probe output) with these three scanner operations instead of a
// general parser. A sample of what they read:
//
//   {"product":"ORU Stream Receiver","command":"discover","protocolVersion":3}
//
// Each operation looks for the first occurrence of the key in double quotes anywhere in the
// text, whatever its nesting, then for the next ':' after it.
namespace oru {

// The value of `key`: after the ':' blanks, tabs, CR and LF are skipped; a value that starts
// with '"' runs to the next unescaped '"' (backslash-n gives a line feed, a backslash before
// any other character gives that character; an unterminated string gives the rest of the
// text, a backslash as its very last character stays in the value); any other value is the raw text
// up to the next ',', '}', CR or LF or the end. A missing key, a missing ':' or nothing after the
// blanks gives "".
std::string JsonFieldText(std::string_view text, std::string_view key);

// Base-10 conversion of JsonFieldText: leading blanks (space, tab, CR, LF, VT, FF) and one
// sign allowed, trailing characters ignored; `fallback` when no digit follows or the number
// does not fit in 32 bits (the peers' integers are 32-bit; a larger number must not wrap
// into a plausible one).
std::int32_t JsonFieldInt(std::string_view text, std::string_view key, std::int32_t fallback);

// The brace-matched object text after `key` ("{" ... "}"), braces inside strings not
// counted; "" when the value is not an object or its closing brace is missing.
std::string JsonFieldObject(std::string_view text, std::string_view key);

}  // namespace oru

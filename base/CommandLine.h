#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace oru {

// Quotes one argument by the Windows command-line rules: an opening '"'; each character
// copied, except that a run of n backslashes followed by '"' is written as 2n+1 backslashes
// and the quote, and a run of n backslashes at the end as 2n backslashes; a closing '"'.
// Every argument is quoted, even one without blanks.
std::string QuoteArgument(std::string_view argument);

// Splits a command line the way the Windows C runtime does (the inverse of QuoteArgument
// for every argument it produced): blanks and tabs separate arguments outside quotes; 2n
// backslashes before '"' give n backslashes and toggle quoting; 2n+1 backslashes before '"'
// give n backslashes and a literal '"'; backslashes not before '"' are literal; inside
// quotes a doubled '""' gives a literal '"'.
std::vector<std::string> SplitCommandLine(std::string_view commandLine);

}  // namespace oru

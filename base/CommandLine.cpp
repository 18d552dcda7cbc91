/*
 * Converts between argument lists and one Windows-style command line, and SplitCommandLine
 * reverses QuoteArgument with a scan driven by two flags, inArgument and inQuotes. Backslash runs
 * are measured by BackslashRun and handled as a whole, since their meaning depends on whether a
 * quote follows.
 */
#include "base/CommandLine.h"

namespace oru {
namespace {

constexpr char kQuote = '"';
constexpr char kBackslash = '\\';

bool IsSeparator(char c) {
    return c == ' ' || c == '\t';
}

std::size_t BackslashRun(std::string_view text, std::size_t at) {
    const std::size_t end = text.find_first_not_of(kBackslash, at);
    return (end == std::string_view::npos ? text.size() : end) - at;
}

}  // namespace

// Backslashes are only special right before a quote, which is why only those runs (and the
// run before our closing quote) are doubled: "C:\dir\" must not swallow the closing quote.
std::string QuoteArgument(std::string_view argument) {
    std::string quoted(1, kQuote);
    for (std::size_t at = 0; at < argument.size();) {
        const std::size_t run = BackslashRun(argument, at);
        at += run;
        if (at == argument.size()) {
            quoted.append(2 * run, kBackslash);
        } else if (argument[at] == kQuote) {
            // For x\"y the run of 1 becomes three backslashes and the quote, which is read back as
            // one backslash and a literal quote.
            quoted.append(2 * run + 1, kBackslash);
            quoted += kQuote;
            ++at;
        } else {
            quoted.append(run, kBackslash);
            quoted += argument[at];
            ++at;
        }
    }
    quoted += kQuote;
    return quoted;
}

std::vector<std::string> SplitCommandLine(std::string_view commandLine) {
    std::vector<std::string> arguments;
    std::string current;
    bool inArgument = false;
    bool inQuotes = false;
    for (std::size_t at = 0; at < commandLine.size();) {
        const char c = commandLine[at];
        if (!inQuotes && IsSeparator(c)) {
            if (inArgument) {
                arguments.push_back(std::move(current));
                current.clear();
                inArgument = false;
            }
            ++at;
            continue;
        }
        inArgument = true;
        if (c == kBackslash) {
            const std::size_t run = BackslashRun(commandLine, at);
            at += run;
            const bool beforeQuote = at < commandLine.size() && commandLine[at] == kQuote;
            // With three backslashes and a quote, one backslash is kept and the odd run adds a
            // literal quote. With four, two are kept and the quote toggles quoting on the next
            // pass.
            current.append(beforeQuote ? run / 2 : run, kBackslash);
            if (beforeQuote && run % 2 == 1) {
                current += kQuote;
                ++at;
            }
        } else if (c == kQuote) {
            const bool doubled = at + 1 < commandLine.size() && commandLine[at + 1] == kQuote;
            // Outside quotes, "" just opens and closes quoting, which still yields an empty
            // argument.
            if (inQuotes && doubled) {
                current += kQuote;
                at += 2;
            } else {
                inQuotes = !inQuotes;
                ++at;
            }
        } else {
            current += c;
            ++at;
        }
    }
    if (inArgument) {
        arguments.push_back(std::move(current));
    }
    return arguments;
}

}  // namespace oru

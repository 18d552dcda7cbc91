/*
 * Finds one triple-quoted constant in a source text by plain substring search, then rebuilds its
 * body line by line with line feeds, removing one four-blank indent from each line.
 */
#include "screens/PolicyText.h"

namespace oru::screens {
namespace {

constexpr std::string_view kQuotes = R"(""")";
constexpr std::string_view kIndent = "    ";

}  // namespace

std::string ExtractPolicyText(std::string_view source, std::string_view constantName) {
    const std::size_t name = source.find(constantName);
    if (name == std::string_view::npos) {
        return {};
    }
    // Searching from the name's position skips any quote runs that come earlier in the source.
    const std::size_t open = source.find(kQuotes, name);
    if (open == std::string_view::npos) {
        return {};
    }
    const std::size_t begin = open + kQuotes.size();
    // Searching from `begin`, not `open`, keeps the opening run from also matching as the closing
    // one.
    const std::size_t close = source.find(kQuotes, begin);
    if (close == std::string_view::npos) {
        return {};
    }
    std::string_view rest = source.substr(begin, close - begin);
    std::string text;
    text.reserve(rest.size());
    // `first` suppresses the separator before the first line, so n lines get n-1 line feeds; for
    // example, a body of "\n    a\n" gives the lines "", "a" and "", and so the text "\na\n".
    for (bool first = true;; first = false) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (line.starts_with(kIndent)) {
            line.remove_prefix(kIndent.size());
        }
        if (!first) {
            text += '\n';
        }
        text += line;
        if (end == std::string_view::npos) {
            return text;
        }
        rest.remove_prefix(end + 1);
    }
}

}  // namespace oru::screens

#include "base/JsonEscape.h"

namespace oru {
namespace {

constexpr unsigned char kFirstPrintable = 0x20;

// The two-character escape of `c`, or nullptr when `c` has none. No \u escape is ever
// written: control characters without a short form are dropped instead.
const char* EscapeOf(char c) {
    switch (c) {
        case '\b':
            return "\\b";
        case '\t':
            return "\\t";
        case '\n':
            return "\\n";
        case '\f':
            return "\\f";
        case '\r':
            return "\\r";
        case '"':
            return "\\\"";
        case '\\':
            return "\\\\";
        default:
            return nullptr;
    }
}

}  // namespace

std::string JsonEscape(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        if (const char* escape = EscapeOf(c)) {
            escaped += escape;
        } else if (static_cast<unsigned char>(c) >= kFirstPrintable) {
            escaped += c;
        }
    }
    return escaped;
}

}  // namespace oru

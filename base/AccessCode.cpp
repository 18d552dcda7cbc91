#include "base/AccessCode.h"

namespace oru {
namespace {

// ASCII only: the bytes of a multi-byte character must not be case-mapped one by one.
char ToUpperAscii(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

std::string NormalizeAccessCode(std::string_view text) {
    std::string code;
    for (const char c : text) {
        const char upper = ToUpperAscii(c);
        if (kAccessCodeAlphabet.find(upper) != std::string_view::npos) {
            code += upper;
        }
    }
    return code;
}

}  // namespace oru

#include "base/JsonFields.h"

#include <charconv>
#include <optional>

// What these scanners read, e.g. a receiver's control request:
//
//   {"command":"startCast","product":"ORU Stream Receiver","protocolVersion":3,
//    "receiverId":"6f1c2a","receiverName":"Living room TV","accessCode":"K7QP",
//    "launchMode":"desktop","sessionWidth":1920,"sessionHeight":1080}
//
// The scanners never fail: a missing or malformed member reads as empty (or the fallback),
// and each caller decides what that means for its peer.
namespace oru {
namespace {

constexpr std::string_view kValueBlanks = " \t\r\n";
constexpr std::string_view kRawValueEnd = ",}\r\n";
constexpr std::string_view kNumberBlanks = " \t\r\n\v\f";

// Position of the first value character after `key`, or nullopt when the key, its ':' or
// any value character is missing.
std::optional<std::size_t> FindValueStart(std::string_view text, std::string_view key) {
    std::string quotedKey;
    quotedKey.reserve(key.size() + 2);
    quotedKey.append(1, '"').append(key).append(1, '"');
    const std::size_t keyAt = text.find(quotedKey);
    if (keyAt == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t colonAt = text.find(':', keyAt + quotedKey.size());
    if (colonAt == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t valueAt = text.find_first_not_of(kValueBlanks, colonAt + 1);
    if (valueAt == std::string_view::npos) {
        return std::nullopt;
    }
    return valueAt;
}

// `quoted` starts after the opening quote. Only \n is translated; any other escaped character
// stands for itself, so "\t" reads as "t" and "\u0041" as "u0041".
std::string UnescapeQuoted(std::string_view quoted) {
    std::string value;
    for (std::size_t i = 0; i < quoted.size(); ++i) {
        char c = quoted[i];
        if (c == '"') {
            break;
        }
        if (c == '\\') {
            if (++i == quoted.size()) {
                // The text ends right after the backslash: it stays, there is nothing to escape.
                value.push_back(c);
                break;
            }
            c = quoted[i] == 'n' ? '\n' : quoted[i];
        }
        value.push_back(c);
    }
    return value;
}

std::optional<std::int32_t> ParseDecimal(std::string_view text) {
    const std::size_t start = text.find_first_not_of(kNumberBlanks);
    if (start == std::string_view::npos) {
        return std::nullopt;
    }
    text.remove_prefix(start);
    // from_chars takes '-' but not '+', and would take "-5" after a '+'; only one sign counts.
    const bool hasSign = text.front() == '+' || text.front() == '-';
    const std::size_t firstDigit = hasSign ? 1 : 0;
    if (text.size() <= firstDigit || text[firstDigit] < '0' || text[firstDigit] > '9') {
        return std::nullopt;
    }
    if (text.front() == '+') {
        text.remove_prefix(1);
    }
    std::int32_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc{}) {
        return std::nullopt;
    }
    return number;
}

// Length of the object starting at `object[0] == '{'` up to its matching '}', or nullopt
// when the text ends first.
std::optional<std::size_t> MatchedObjectLength(std::string_view object) {
    std::size_t depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < object.size(); ++i) {
        const char c = object[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}' && --depth == 0) {
            return i + 1;
        }
    }
    return std::nullopt;
}

}  // namespace

std::string JsonFieldText(std::string_view text, std::string_view key) {
    const std::optional<std::size_t> valueAt = FindValueStart(text, key);
    if (!valueAt) {
        return {};
    }
    const std::string_view value = text.substr(*valueAt);
    if (value.front() == '"') {
        return UnescapeQuoted(value.substr(1));
    }
    return std::string(value.substr(0, value.find_first_of(kRawValueEnd)));
}

std::int32_t JsonFieldInt(std::string_view text, std::string_view key, std::int32_t fallback) {
    return ParseDecimal(JsonFieldText(text, key)).value_or(fallback);
}

std::string JsonFieldObject(std::string_view text, std::string_view key) {
    const std::optional<std::size_t> valueAt = FindValueStart(text, key);
    if (!valueAt || text[*valueAt] != '{') {
        return {};
    }
    const std::string_view object = text.substr(*valueAt);
    const std::optional<std::size_t> length = MatchedObjectLength(object);
    if (!length) {
        return {};
    }
    return std::string(object.substr(0, *length));
}

}  // namespace oru

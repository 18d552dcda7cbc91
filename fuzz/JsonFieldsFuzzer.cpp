// Input: the first line is the key, the rest is the JSON text, e.g.
//
//   protocolVersion
//   {"product":"ORU Stream Receiver","command":"discover","protocolVersion":3}
//
// Every text reaches the scanners straight from the network or from engine files, so no
// input may crash them, and what they return must be consistent with where the value sits.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "base/JsonFields.h"
#include "fuzz/FuzzCheck.h"

namespace {

using oru::fuzz::Check;

constexpr std::string_view kBlanks = " \t\r\n";
constexpr std::string_view kRawEnd = ",}\r\n";

// Where the value of `key` starts, found independently of the scanner; npos when absent.
std::size_t ValueStart(std::string_view text, std::string_view key) {
    const std::string quoted = "\"" + std::string(key) + "\"";
    const std::size_t keyAt = text.find(quoted);
    if (keyAt == std::string_view::npos) {
        return std::string_view::npos;
    }
    const std::size_t colon = text.find(':', keyAt + quoted.size());
    if (colon == std::string_view::npos) {
        return std::string_view::npos;
    }
    return text.find_first_not_of(kBlanks, colon + 1);
}

void CheckText(std::string_view text, std::size_t start, const std::string& value) {
    if (start == std::string_view::npos) {
        Check(value.empty(), "absent member gives empty text");
        return;
    }
    if (text[start] != '"') {
        const std::string_view raw = text.substr(start);
        Check(value == raw.substr(0, raw.find_first_of(kRawEnd)), "raw value is the raw text");
        return;
    }
    const std::string_view body = text.substr(start + 1);
    Check(value.size() <= body.size(), "unescaping never grows the text");
    if (body.find('\\') == std::string_view::npos) {
        Check(value == body.substr(0, body.find('"')), "quoted value without escapes");
    }
}

// strtoll in the "C" locale, limited to 32 bits, is the reference for the integer reading.
void CheckInt(std::string_view text, std::string_view key, const std::string& value) {
    constexpr std::int32_t kFallbackA = 0;
    constexpr std::int32_t kFallbackB = 1;
    const std::int32_t a = oru::JsonFieldInt(text, key, kFallbackA);
    const std::int32_t b = oru::JsonFieldInt(text, key, kFallbackB);
    char* end = nullptr;
    errno = 0;
    const long long expected = std::strtoll(value.c_str(), &end, 10);
    const bool converted = end != value.c_str() && errno != ERANGE &&
                           expected >= std::numeric_limits<std::int32_t>::min() &&
                           expected <= std::numeric_limits<std::int32_t>::max();
    Check(converted ? (a == expected && b == expected) : (a == kFallbackA && b == kFallbackB),
          "integer reading agrees with strtoll");
}

void CheckObject(std::string_view text, std::size_t start, const std::string& object,
                 const std::string& value) {
    if (object.empty()) {
        return;
    }
    Check(start != std::string_view::npos && text[start] == '{', "object only where one starts");
    Check(object.back() == '}', "object ends with its closing brace");
    Check(text.compare(start, object.size(), object) == 0, "object is the text at the value");
    Check(value == object.substr(0, object.find_first_of(kRawEnd)), "text is the object's start");
    Check(oru::JsonFieldObject("\"k\":" + object, "k") == object, "object is complete by itself");
}

// A string written with the escapes the scanner knows must be read back unchanged, whatever
// bytes it holds.
void CheckEscapedRoundTrip(std::string_view original) {
    std::string json = "{\"k\":\"";
    for (const char c : original) {
        if (c == '\\' || c == '"') {
            json += '\\';
            json += c;
        } else if (c == '\n') {
            json += "\\n";
        } else {
            json += c;
        }
    }
    json += "\"}";
    Check(oru::JsonFieldText(json, "k") == original, "escaped string reads back unchanged");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t lineEnd = input.find('\n');
    const std::string_view key = input.substr(0, lineEnd);
    const std::string_view text =
        lineEnd == std::string_view::npos ? std::string_view() : input.substr(lineEnd + 1);

    const std::size_t start = ValueStart(text, key);
    const std::string value = oru::JsonFieldText(text, key);
    const std::string object = oru::JsonFieldObject(text, key);
    CheckText(text, start, value);
    CheckInt(text, key, value);
    CheckObject(text, start, object, value);
    CheckEscapedRoundTrip(text);
    return 0;
}

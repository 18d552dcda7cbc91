// Input: a whole answer of a receiver, as read up to its close, e.g.
//
//   HTTP/1.1 200 OK
//   Content-Type: application/json
//
//   {"deviceId":"tv-living-room","name":"Living room"}
//
// The answer comes straight from the network, so no input may crash the reading, the
// framing must agree with where the first blank line sits, and the body must come out whole.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/JsonFields.h"
#include "fuzz/FuzzCheck.h"
#include "net/ControlClient.h"

namespace {

using oru::fuzz::Check;

constexpr std::string_view kHeaderEnd = "\r\n\r\n";
constexpr std::string_view kWellFormedHead = "HTTP/1.1 200 OK\r\n\r\n";

// The status as the client reads it, worked out without the parser: the leading digits of
// the (up to three) characters after the first blank.
std::int32_t ExpectedStatus(std::string_view text) {
    const std::size_t blank = text.find(' ');
    if (blank == std::string_view::npos) {
        return 0;
    }
    std::int32_t value = 0;
    for (std::size_t i = blank + 1; i < text.size() && i <= blank + 3; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            break;
        }
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

void CheckFraming(std::string_view text) {
    std::int32_t status = -1;
    std::string body;
    const bool valid = oru::ParseControlResponse(text, status, body);
    const std::size_t headerEnd = text.find(kHeaderEnd);
    Check(valid == (headerEnd != std::string_view::npos && text.starts_with("HTTP/1.")),
          "valid exactly when framed and starting with HTTP/1.");
    if (!valid) {
        return;
    }
    Check(status >= 0 && status <= 999, "status has at most three digits");
    Check(status == ExpectedStatus(text), "status is read after the first blank");
    Check(text.ends_with(body), "body is a suffix of the answer");
    Check(body.size() == text.size() - headerEnd - kHeaderEnd.size(),
          "body starts right after the first blank line");
    const bool success = status >= 200 && status <= 299;
    Check(!success || text[text.find(' ') + 1] == '2', "success only for a 2xx status");
}

// What the client reads from a body: "deviceId" after a successful "/v1/info", "error" after
// a refusal. Unescaping never makes a value longer than the body it came from.
void CheckBodyFields(const std::string& body) {
    Check(oru::JsonFieldText(body, "deviceId").size() <= body.size(), "deviceId within body");
    Check(oru::JsonFieldText(body, "error").size() <= body.size(), "error within body");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    CheckFraming(input);

    // Any bytes after a well-formed head are the body, every one of them.
    const std::string wrapped = std::string(kWellFormedHead) + std::string(input);
    std::int32_t status = 0;
    std::string body;
    Check(oru::ParseControlResponse(wrapped, status, body), "well-formed head is accepted");
    Check(status == 200 && body == input, "body after a well-formed head is kept whole");
    CheckBodyFields(body);
    return 0;
}

// Input: what a helper program on the device writes back, in pieces as the pipe delivers
// them, e.g. the media sessions helper answering "read":
//
//   DIRTY\n1\tcom.spotify.music\tPLAYING\t183000\nEND\n
//
// The first byte says where the input is cut into two pieces. Fed either way, the answer
// must be the same; it never holds "DIRTY" lines, every line of it ends with a line feed, it
// ends at its final line, and nothing after that line is taken.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "android/HelperPools.h"
#include "fuzz/FuzzCheck.h"

namespace {

using oru::fuzz::Check;

struct Outcome {
    bool complete = false;
    bool tooLong = false;
    std::string answer;
    std::string unread;
};

Outcome Feed(std::string_view first, std::string_view second) {
    Outcome outcome;
    try {
        outcome.unread = first;
        outcome.complete = oru::android::TakeHelperAnswerLines(outcome.unread, outcome.answer);
        if (!outcome.complete) {
            outcome.unread += second;
            outcome.complete = oru::android::TakeHelperAnswerLines(outcome.unread, outcome.answer);
        } else {
            outcome.unread += second;
        }
    } catch (const std::runtime_error&) {
        outcome.tooLong = true;
    }
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t cut = data[0] % (input.size() + 1);
    const Outcome pieces = Feed(input.substr(0, cut), input.substr(cut));
    const Outcome whole = Feed(input, {});
    Check(pieces.tooLong == whole.tooLong, "the limit does not depend on the pieces");
    if (whole.tooLong) {
        return 0;
    }
    Check(pieces.complete == whole.complete && pieces.answer == whole.answer &&
              pieces.unread == whole.unread,
          "the answer does not depend on the pieces");
    Check(whole.answer.empty() || whole.answer.back() == '\n', "lines end with a line feed");
    Check(
        whole.answer.find("\nDIRTY\n") == std::string::npos && !whole.answer.starts_with("DIRTY\n"),
        "no DIRTY line");
    Check(whole.answer.size() + whole.unread.size() <= input.size(), "nothing is invented");
    return 0;
}

// Input: what the companion program on an Android device writes to its standard output: a
// hello line, state reports ("STATE|1|..." up to "END") and refusals ("ERROR|..."), e.g.
//
//   HELLO|ORU_PL_JAR|1
//   STATE|1|52
//   APK|Ready|52|1
//   END
//
// The device side is outside this system, so no output may crash the reader, and how the
// bytes are cut into reads must not change what it concludes.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "android/CompanionSetup.h"
#include "fuzz/FuzzCheck.h"

namespace {

using oru::fuzz::Check;

using oru::android::CompanionOutputReader;

struct Outcome {
    bool failed = false;
    bool hello = false;
    bool ready = false;
    bool rejected = false;
    std::optional<CompanionOutputReader::Verdict> verdict;
};

Outcome Read(std::string_view input, std::size_t cut) {
    CompanionOutputReader reader;
    Outcome outcome;
    const auto now = CompanionOutputReader::Clock::now();
    try {
        reader.Feed(input.substr(0, cut), now);
        reader.Feed(input.substr(cut), now);
    } catch (const std::runtime_error&) {
        outcome.failed = true;
        return outcome;
    }
    outcome.hello = reader.helloSeen();
    outcome.ready = reader.ready();
    outcome.rejected = reader.TakeRejection();
    outcome.verdict = reader.TakeVerdict();
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte chooses where the rest is cut into two reads.
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto whole = Read(input, input.size());
    const auto split = Read(input, input.empty() ? 0 : data[0] % (input.size() + 1));
    if (whole.failed || split.failed) {
        // Only the unread-text limit may depend on the cut.
        return 0;
    }
    Check(whole.hello == split.hello && whole.ready == split.ready &&
              whole.rejected == split.rejected,
          "the cut does not change the state");
    Check(whole.verdict.has_value() == split.verdict.has_value(),
          "the cut does not change whether a report completed");
    if (whole.verdict) {
        const auto& verdict = *whole.verdict;
        Check(verdict.report == split.verdict->report && verdict.message == split.verdict->message,
              "the cut does not change the verdict");
        Check(whole.hello, "reports count only after the hello");
        Check(verdict.report.starts_with("STATE|1|"), "a report begins with its state line");
        Check(verdict.report.size() <= CompanionOutputReader::kMaxReport, "reports are bounded");
        Check(verdict.ready == (verdict.message == "Ready"), "ready means \"Ready\"");
        Check(verdict.ready || verdict.message == "Enable ORU Padlink to continue" ||
                  verdict.message == "APK unavailable or update required",
              "the message is one of the three");
    }
    return 0;
}

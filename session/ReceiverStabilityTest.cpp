/*
 * Turns engine status samples into the receiver test's decisions and into the texts the window
 * shows. Start either puts the test in pending, where a stream must first be cast, or starts it at
 * once. Each Update then parses the status strings with Number and Integer and counts bad samples
 * in a row. It then fails the test through End, verifies it once kReceiverTestLength has passed,
 * or shows the countdown and the running line. pending_, running_, start_, badSamplesInRow_ and
 * profile_ are shared by the three calls, and the clock can be injected so time can be driven from
 * outside.
 */
#include "session/ReceiverStabilityTest.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "app/Text.h"

namespace oru {
namespace {

constexpr std::size_t kCodeLength = 4;
constexpr std::int32_t kHotThermalStatus = 3;
constexpr std::int32_t kLowMemoryMb = 127;
constexpr double kLeastFpsShare = 0.95;
constexpr double kMostLossPercent = 1.0;
constexpr std::int32_t kMostDecoderQueue = 4;
constexpr std::size_t kLossCharacters = 4;

// The number at the start of a status field's text: blanks and a sign allowed, the rest
// ignored; `fallback` when there is none.
double Number(std::string_view text, double fallback) {
    // Empty or blank-only text gives `fallback`.
    const std::size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) {
        return fallback;
    }
    text.remove_prefix(start);
    // std::from_chars accepts no leading blanks or '+', so both are removed first; parsing stops
    // at the first character that cannot continue the number, so " +2.5 fps" gives 2.5.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A failed parse gives `fallback`, and so does an infinite or NaN result, which from_chars
    // produces from text such as "inf" or "nan".
    return error == std::errc() && std::isfinite(value) ? value : fallback;
}

std::int32_t Integer(std::string_view text, std::int32_t fallback) {
    const double value = Number(text, fallback);
    // Values outside the int32 range give `fallback`; inside it the cast truncates toward zero, so
    // "3.9" gives 3 and "-0.5" gives 0.
    return value >= -2147483648.0 && value <= 2147483647.0 ? static_cast<std::int32_t>(value)
                                                           : fallback;
}

template <typename Value>
std::string Shown(Value value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

std::string Rounded(double value) {
    // Rounds half away from zero, so 59.5 shows as "60".
    return std::to_string(static_cast<long long>(std::llround(value)));
}

// Replaces the first `placeholder` of `text` with `value`.
void Fill(std::string& text, std::string_view placeholder, std::string_view value) {
    // Only the first occurrence is replaced; when the placeholder is absent the text stays
    // unchanged.
    const std::size_t at = text.find(placeholder);
    if (at != std::string::npos) {
        text.replace(at, placeholder.size(), value);
    }
}

}  // namespace

ReceiverSample ReadReceiverSample(const EngineStatistics& statistics) {
    // Every missing or unreadable field becomes 0; the checks below skip a receiverFps of 0 and a
    // memory of 0 as not reported.
    return ReceiverSample{
        .receiverFps = Number(statistics.receiverFps, 0),
        .receiverTargetFps = Number(statistics.receiverTargetFps, 0),
        .packetLossPercent = Number(statistics.packetLossPercent, 0),
        .receiverMaxDecoderQueue = Integer(statistics.receiverMaxDecoderQueue, 0),
        .receiverThermalStatus = Integer(statistics.receiverThermalStatus, 0),
        .receiverAvailableMemoryMb = Integer(statistics.receiverAvailableMemoryMb, 0),
        .encodeMs = Number(statistics.encodeMs, 0),
    };
}

bool IsBadReceiverSample(const ReceiverSample& sample,
                         std::chrono::steady_clock::duration elapsed) {
    // Heat and low memory are judged from the first sample on, ignoring the grace period.
    if (sample.receiverThermalStatus >= kHotThermalStatus) {
        return true;
    }
    // 0 means the receiver does not report its memory.
    if (sample.receiverAvailableMemoryMb >= 1 && sample.receiverAvailableMemoryMb <= kLowMemoryMb) {
        return true;
    }
    if (elapsed < kReceiverTestGrace) {
        return false;
    }
    const double target = sample.receiverTargetFps;
    // With a target of 60, an fps below 57 is bad, and so is an encode time above 16.67 ms, one
    // frame's time. A target of 0 disables the fps check and, through std::max, allows 1000 ms per
    // frame.
    return (sample.receiverFps > 0 && sample.receiverFps < kLeastFpsShare * target) ||
           sample.packetLossPercent >= kMostLossPercent ||
           sample.receiverMaxDecoderQueue > kMostDecoderQueue ||
           sample.encodeMs > 1000.0 / std::max(target, 1.0);
}

std::string ReceiverTestRunningLine(const ReceiverSample& sample) {
    char loss[64];
    // "%f" prints six decimals and only the first kLossCharacters characters are kept: 0.25
    // becomes "0.250000" and then "0.25", and 12.5 becomes "12.5".
    std::snprintf(loss, sizeof loss, "%f", sample.packetLossPercent);
    std::string line = std::string(Text("host_detail_11")) + Rounded(sample.receiverFps) + "/" +
                       Rounded(sample.receiverTargetFps) + Text("host_detail_12") +
                       std::to_string(sample.receiverMaxDecoderQueue) + " · loss " +
                       std::string(loss).substr(0, kLossCharacters) + "%";
    if (sample.receiverThermalStatus >= kHotThermalStatus) {
        line += Text("host_detail_13");
    }
    return line;
}

std::string ReceiverTestCountdown(std::int64_t remainingSeconds) {
    std::string text(Text("host_detail_9"));
    char seconds[8];
    // 179 seconds gives minutes "2" and seconds "59"; 65 gives "1" and "05".
    std::snprintf(seconds, sizeof seconds, "%02d", static_cast<int>(remainingSeconds % 60));
    Fill(text, "%d", std::to_string(remainingSeconds / 60));
    Fill(text, "%02d", seconds);
    return text;
}

// An empty clock makes Now read std::chrono::steady_clock, so a caller can supply its own time
// source instead.
ReceiverStabilityTest::ReceiverStabilityTest(Clock now) : now_(std::move(now)) {}

std::chrono::steady_clock::time_point ReceiverStabilityTest::Now() const {
    return now_ ? now_() : std::chrono::steady_clock::now();
}

ReceiverTestView ReceiverStabilityTest::Start(std::string_view address, std::string_view code,
                                              bool streaming) {
    ReceiverTestView view;
    // An empty view leaves the window exactly as it is.
    if (pending_ || running_) {
        return view;
    }
    if (address.empty()) {
        view.statusLine = Text("host_message_49");
        return view;
    }
    if (code.size() != kCodeLength) {
        view.statusLine = Text("host_message_50");
        return view;
    }
    // The count is cleared here so that no earlier run's bad samples carry over.
    pending_ = true;
    badSamplesInRow_ = 0;
    view.buttonKey = "preparing";
    view.buttonEnabled = false;
    // When already streaming, timing starts now. Otherwise the window must start a cast, and the
    // test stays pending until the first Update.
    if (streaming) {
        pending_ = false;
        running_ = true;
        start_ = Now();
        view.statusLine = Text("host_message_51");
    } else {
        view.castNeeded = true;
    }
    return view;
}

ReceiverTestView ReceiverStabilityTest::Update(const EngineStatistics& statistics) {
    ReceiverTestView view;
    const auto now = Now();
    // The first poll after a pending start records the profile and starts the clock, so the cast's
    // startup does not count toward the test length.
    if (pending_) {
        profile_ = TestedProfile{
            .width = Integer(statistics.width, 0),
            .height = Integer(statistics.height, 0),
            .fps = Number(statistics.receiverTargetFps, Number(statistics.fps, 0)),
            .bitrateMbps =
                static_cast<std::int32_t>(std::llround(Number(statistics.targetBitrateMbps, 0))),
        };
        pending_ = false;
        running_ = true;
        start_ = now;
        badSamplesInRow_ = 0;
    }
    if (!running_) {
        return view;
    }
    const auto elapsed = now - start_;
    if (elapsed < kReceiverTestLength) {
        // duration_cast truncates: 0.4 s elapsed leaves 179.6 s, which is shown as 179, i.e. 2:59.
        const auto remaining =
            std::chrono::duration_cast<std::chrono::seconds>(kReceiverTestLength - elapsed);
        view.buttonText = ReceiverTestCountdown(remaining.count());
    }
    const ReceiverSample sample = ReadReceiverSample(statistics);
    // Any good sample resets the run to 0, so only consecutive bad samples can fail the test.
    badSamplesInRow_ = IsBadReceiverSample(sample, elapsed) ? badSamplesInRow_ + 1 : 0;
    // This check comes before the length check, so a fifth bad sample on the final poll still
    // fails the test.
    if (badSamplesInRow_ >= kReceiverTestBadLimit) {
        view = End(Text("host_message_52"));
        view.stopStream = true;
        return view;
    }
    // Verification returns to idle but keeps profile_, so profile() still reports what was tested.
    if (elapsed >= kReceiverTestLength) {
        pending_ = false;
        running_ = false;
        view.buttonText.reset();
        view.buttonKey = "verified";
        view.buttonEnabled = true;
        view.statusLine = std::string(Text("host_detail_8")) + std::to_string(profile_.width) +
                          "×" + std::to_string(profile_.height) + " " + Shown(profile_.fps) +
                          Text("host_detail_10");
        return view;
    }
    view.statusLine = ReceiverTestRunningLine(sample);
    return view;
}

// End leaves profile_ untouched; only the state flags and the bad-sample count are reset.
ReceiverTestView ReceiverStabilityTest::End(std::string message) {
    pending_ = false;
    running_ = false;
    badSamplesInRow_ = 0;
    ReceiverTestView view;
    view.buttonKey = "test_receiver";
    view.buttonEnabled = true;
    if (!message.empty()) {
        view.statusLine = std::move(message);
    }
    return view;
}

}  // namespace oru

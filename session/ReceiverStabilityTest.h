#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "session/EngineSupervisor.h"

// The three-minute receiver test: a stream of the desktop whose every status sample is
// judged against the receiver's own frame rate, loss, decoder queue, temperature, memory
// and the encoder's time per frame. Five bad samples in a row fail it and stop the stream;
// three minutes without that verify the profile. The window thread owns it; it only says
// what the window shows and does.
namespace oru {

inline constexpr std::chrono::seconds kReceiverTestLength{180};
// Frame rate, loss, queue and encode time settle first: they are judged only after this.
inline constexpr std::chrono::seconds kReceiverTestGrace{10};
inline constexpr std::int32_t kReceiverTestBadLimit = 5;

// One engine status sample as the test judges it.
struct ReceiverSample {
    double receiverFps = 0;
    double receiverTargetFps = 0;
    double packetLossPercent = 0;
    std::int32_t receiverMaxDecoderQueue = 0;
    std::int32_t receiverThermalStatus = 0;
    std::int32_t receiverAvailableMemoryMb = 0;
    double encodeMs = 0;
};
ReceiverSample ReadReceiverSample(const EngineStatistics& statistics);

// Whether the sample is bad `elapsed` after sampling began.
bool IsBadReceiverSample(const ReceiverSample& sample, std::chrono::steady_clock::duration elapsed);

// The profile under test, from the first sample.
struct TestedProfile {
    std::int32_t width = 0;
    std::int32_t height = 0;
    double fps = 0;  // "receiverTargetFps", else "fps"
    std::int32_t bitrateMbps = 0;
};

// What a step asks of the window; members without a value leave it as it is.
struct ReceiverTestView {
    // The test button's caption: a text key, or a text composed here.
    std::optional<std::string> buttonKey;
    std::optional<std::string> buttonText;
    std::optional<bool> buttonEnabled;
    std::optional<std::string> statusLine;
    bool stopStream = false;
    // A stream of the desktop to the receiver must be started for the test.
    bool castNeeded = false;
};

class ReceiverStabilityTest {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // An empty clock reads the steady clock.
    explicit ReceiverStabilityTest(Clock now = {});

    // Command 1015. Nothing happens while a test is pending or running.
    ReceiverTestView Start(std::string_view address, std::string_view code, bool streaming);
    // Every status poll while the engine streams.
    ReceiverTestView Update(const EngineStatistics& statistics);
    // Back to idle; the message goes to the status line unless it is empty.
    ReceiverTestView End(std::string message);

    bool pending() const { return pending_; }
    bool running() const { return running_; }
    std::int32_t badSamplesInRow() const { return badSamplesInRow_; }
    const TestedProfile& profile() const { return profile_; }

  private:
    std::chrono::steady_clock::time_point Now() const;

    Clock now_;
    bool pending_ = false;
    bool running_ = false;
    std::int32_t badSamplesInRow_ = 0;
    std::chrono::steady_clock::time_point start_{};
    TestedProfile profile_;
};

// The running line of a sample: receiver fps, target, queue, loss and the heat warning.
std::string ReceiverTestRunningLine(const ReceiverSample& sample);
// "TEST 2:59" from the remaining whole seconds.
std::string ReceiverTestCountdown(std::int64_t remainingSeconds);

}  // namespace oru

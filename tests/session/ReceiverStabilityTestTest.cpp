/*
 * These tests drive the receiver stability test on a fake clock. The fixture owns now_ and gives
 * ReceiverStabilityTest a lambda that reads it, so each case moves time by changing now_ before
 * calling Update. Samples start from one good baseline, and a case changes one or two fields. They
 * are either judged directly by IsBadReceiverSample or passed through Start, Update and End to
 * check the view returned at each stage. The fixture switches the UI to English when it is built
 * and puts back the earlier language when it is destroyed, so the expected strings do not depend
 * on what other tests left set.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/UiLanguage.h"
#include "session/ReceiverStabilityTest.h"

namespace oru {
namespace {

using namespace std::chrono_literals;

// A sample as the engine's status file gives it, good unless a case changes it.
EngineStatistics Sample() {
    // Every field is text, as the engine writes it; ReadReceiverSample does the parsing, so a case
    // can also feed in text that is not a number.
    EngineStatistics statistics;
    statistics.width = "1920";
    statistics.height = "1080";
    statistics.fps = "60";
    statistics.targetBitrateMbps = "19.6";
    statistics.receiverTargetFps = "60";
    statistics.receiverFps = "59.8";
    statistics.encodeMs = "4.2";
    statistics.packetLossPercent = "0";
    // Memory "0" counts as not reported and is never bad, while 1 to 127 are bad (see the cases
    // below), so the baseline stays good.
    statistics.receiverAvailableMemoryMb = "0";
    statistics.receiverMaxDecoderQueue = "1";
    statistics.receiverThermalStatus = "0";
    return statistics;
}

// A sample that is bad at any elapsed time: the case table shows thermal status "3" is bad even at
// 0 s, inside the grace period.
EngineStatistics Bad() {
    EngineStatistics statistics = Sample();
    statistics.receiverThermalStatus = "3";
    return statistics;
}

class ReceiverStabilityTestTest : public ::testing::Test {
  protected:
    // Gives back the language that savedLanguage_ captured when the fixture was built.
    ~ReceiverStabilityTestTest() override { ExchangeUiLanguage(savedLanguage_); }

    // A test under way: started while streaming, at the clock's current time.
    void StartStreaming() {
        // A third argument of true goes straight to running, as asserted here; false only leaves
        // the test pending until its first Update.
        const ReceiverTestView view = test_.Start("192.168.1.50", "K7M2", true);
        ASSERT_TRUE(test_.running());
        ASSERT_EQ(view.statusLine, "Stability test started. Use moving content for 3 minutes.");
    }

    // Starts one hour after the clock's epoch; tests only ever move it forward by adding to it or
    // by assigning begin plus an offset.
    std::chrono::steady_clock::time_point now_{1h};
    // now_ is declared first, so it is set before test_ is built; the lambda reads it again on
    // each call, so later changes to now_ reach the test.
    ReceiverStabilityTest test_{[this] { return now_; }};

  private:
    // Members are initialised in declaration order, so this runs after test_ is built but before
    // any test body produces a string.
    std::uint32_t savedLanguage_ = ExchangeUiLanguage(kUiLanguageEnglish);
};

TEST_F(ReceiverStabilityTestTest, JudgesEachSampleByItsRules) {
    struct Case {
        const char* name;
        std::chrono::milliseconds elapsed;
        // A plain function pointer: the captureless lambdas in the table convert to it.
        void (*change)(EngineStatistics&);
        bool bad;
    };
    // Rows with elapsed before 10 s show the grace period: fps and loss are not judged there (56
    // fps at 9999 ms is good, at 10 s bad), but memory and thermal are judged from 0 s. On fps,
    // 57/60 = 95 % passes and 56/60 ≈ 93.3 % fails; loss fails from 1.0 %; queue fails from 5;
    // encode fails above one frame, 1000/60 ≈ 16.67 ms.
    const Case cases[] = {
        {"good", 60s, [](EngineStatistics&) {}, false},
        {"57 of 60 in the grace", 5s, [](EngineStatistics& s) { s.receiverFps = "57"; }, false},
        {"56 of 60 in the grace", 9999ms, [](EngineStatistics& s) { s.receiverFps = "56"; }, false},
        {"57 of 60 is 95 %", 10s, [](EngineStatistics& s) { s.receiverFps = "57"; }, false},
        {"56 of 60", 10s, [](EngineStatistics& s) { s.receiverFps = "56"; }, true},
        {"no fps reported", 10s, [](EngineStatistics& s) { s.receiverFps = "0"; }, false},
        {"memory not reported", 0s, [](EngineStatistics& s) { s.receiverAvailableMemoryMb = "0"; },
         false},
        {"memory 1", 0s, [](EngineStatistics& s) { s.receiverAvailableMemoryMb = "1"; }, true},
        {"memory 127", 0s, [](EngineStatistics& s) { s.receiverAvailableMemoryMb = "127"; }, true},
        {"memory 128", 0s, [](EngineStatistics& s) { s.receiverAvailableMemoryMb = "128"; }, false},
        {"hot in the grace", 0s, [](EngineStatistics& s) { s.receiverThermalStatus = "3"; }, true},
        {"warm", 0s, [](EngineStatistics& s) { s.receiverThermalStatus = "2"; }, false},
        {"loss 1 %", 10s, [](EngineStatistics& s) { s.packetLossPercent = "1.0"; }, true},
        {"loss 0.99 %", 10s, [](EngineStatistics& s) { s.packetLossPercent = "0.99"; }, false},
        {"loss in the grace", 1s, [](EngineStatistics& s) { s.packetLossPercent = "50"; }, false},
        {"queue 5", 10s, [](EngineStatistics& s) { s.receiverMaxDecoderQueue = "5"; }, true},
        {"queue 4", 10s, [](EngineStatistics& s) { s.receiverMaxDecoderQueue = "4"; }, false},
        {"encode over a frame", 10s, [](EngineStatistics& s) { s.encodeMs = "16.7"; }, true},
        {"encode within a frame", 10s, [](EngineStatistics& s) { s.encodeMs = "16.6"; }, false},
        {"target 0 judges against 1000 ms", 10s,
         [](EngineStatistics& s) {
             // With a target of 0 the frame time limit becomes 1000 ms, so 999 ms passes and 1001
             // ms fails.
             s.receiverTargetFps = "0";
             s.encodeMs = "999";
         },
         false},
        {"target 0 over 1000 ms", 10s,
         [](EngineStatistics& s) {
             s.receiverTargetFps = "0";
             s.encodeMs = "1001";
         },
         true},
        {"garbage numbers", 10s,
         [](EngineStatistics& s) {
             // Text that does not parse, or is empty, leaves the sample good rather than bad.
             s.receiverFps = "fast";
             s.packetLossPercent = "";
             s.receiverAvailableMemoryMb = "lots";
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts again from the baseline, so no change leaks into the next row.
        EngineStatistics statistics = Sample();
        c.change(statistics);
        EXPECT_EQ(IsBadReceiverSample(ReadReceiverSample(statistics), c.elapsed), c.bad);
    }
}

TEST_F(ReceiverStabilityTestTest, FiveBadSamplesInARowFailAndStopTheStream) {
    StartStreaming();
    // Four bad, one good, four bad: never five in a row.
    for (const EngineStatistics& sample :
         {Bad(), Bad(), Bad(), Bad(), Sample(), Bad(), Bad(), Bad(), Bad()}) {
        // Thermal status 3 is judged from 0 s, so these samples count as bad from the very first
        // second.
        now_ += 1s;
        const ReceiverTestView view = test_.Update(sample);
        EXPECT_FALSE(view.stopStream);
        ASSERT_TRUE(test_.running());
    }
    // The good sample cleared the count, so only the last four bad samples count.
    EXPECT_EQ(test_.badSamplesInRow(), 4);
    now_ += 1s;
    const ReceiverTestView failed = test_.Update(Bad());
    EXPECT_TRUE(failed.stopStream);
    EXPECT_EQ(failed.statusLine,
              "The profile was unstable during testing. ORU Stream returned to Automatic mode.");
    EXPECT_EQ(failed.buttonKey, "test_receiver");
    EXPECT_EQ(failed.buttonEnabled, true);
    EXPECT_FALSE(test_.running());
    // The count goes back to zero when the test fails, so a new run starts clean.
    EXPECT_EQ(test_.badSamplesInRow(), 0);
    // Samples after the end change nothing.
    const ReceiverTestView after = test_.Update(Bad());
    EXPECT_FALSE(after.stopStream);
    // Once the test is not running, Update returns an empty view: no stop request and no status
    // line.
    EXPECT_FALSE(after.statusLine.has_value());
}

TEST_F(ReceiverStabilityTestTest, StartChecksTheReceiverAndStartsOnlyOnce) {
    struct Case {
        const char* address;
        const char* code;
        const char* status;
    };
    // An empty address is checked first; a three-character code and an empty code are both
    // refused, while the four-character "K7M2" is accepted below.
    const Case refused[] = {
        {"", "K7M2", "Enter a receiver address before testing."},
        {"192.168.1.50", "K7M", "Enter the complete receiver code before testing."},
        {"192.168.1.50", "", "Enter the complete receiver code before testing."},
    };
    for (const Case& c : refused) {
        const ReceiverTestView view = test_.Start(c.address, c.code, false);
        EXPECT_EQ(view.statusLine, c.status);
        EXPECT_FALSE(view.castNeeded);
        EXPECT_FALSE(test_.pending());
    }

    // Without streaming, Start asks for a cast, disables the button under the "preparing" key and
    // stays pending until the first sample arrives.
    const ReceiverTestView first = test_.Start("192.168.1.50", "K7M2", false);
    EXPECT_TRUE(first.castNeeded);
    EXPECT_EQ(first.buttonKey, "preparing");
    EXPECT_EQ(first.buttonEnabled, false);
    EXPECT_TRUE(test_.pending());
    const ReceiverTestView second = test_.Start("192.168.1.50", "K7M2", true);
    EXPECT_FALSE(second.castNeeded);
    // A repeat Start while pending returns a view with nothing set, even though this time its
    // streaming argument is true.
    EXPECT_FALSE(second.statusLine || second.buttonKey || second.buttonEnabled);
    EXPECT_TRUE(test_.pending()) << "the second start changed nothing";
}

TEST_F(ReceiverStabilityTestTest, ThreeMinutesFromTheFirstSampleVerifyTheProfile) {
    ASSERT_TRUE(test_.Start("192.168.1.50", "K7M2", false).castNeeded);
    // The 7 s before the first sample do not count toward the three minutes.
    now_ += 7s;  // the cast takes its time; the clock starts with the first sample
    EngineStatistics first = Sample();
    // An empty receiver target falls back to the stream's fps of 60.
    first.receiverTargetFps = "";
    const ReceiverTestView started = test_.Update(first);
    EXPECT_TRUE(test_.running());
    EXPECT_EQ(started.buttonText, "TEST 3:00");
    EXPECT_EQ(test_.profile().width, 1920);
    EXPECT_EQ(test_.profile().height, 1080);
    EXPECT_EQ(test_.profile().fps, 60) << "the target defaults to the stream's fps";
    // The string "19.6" comes back as the whole number 20.
    EXPECT_EQ(test_.profile().bitrateMbps, 20);

    struct Step {
        std::chrono::milliseconds at;  // after the first sample
        const char* button;
    };
    const Step steps[] = {
        {500ms, "TEST 2:59"}, {1s, "TEST 2:59"}, {61s, "TEST 1:59"}, {179'500ms, "TEST 0:00"}};
    const auto begin = now_;
    for (const Step& step : steps) {
        now_ = begin + step.at;
        const ReceiverTestView view = test_.Update(Sample());
        EXPECT_EQ(view.buttonText, step.button);
        // 59.8 fps is shown as 60, and a loss of "0" is shown as 0.00%.
        EXPECT_EQ(view.statusLine,
                  "Stability test running · Receiver 60/60 FPS · queue 1 · loss 0.00%");
    }
    // Exactly 180 s after the first sample passes the test; the button switches from countdown
    // text to the "verified" key.
    now_ = begin + 180s;
    const ReceiverTestView verified = test_.Update(Sample());
    EXPECT_FALSE(verified.buttonText.has_value());
    EXPECT_EQ(verified.buttonKey, "verified");
    EXPECT_EQ(verified.buttonEnabled, true);
    EXPECT_EQ(verified.statusLine, "Profile 1920×1080 60 FPS passed the 3-minute stability test.");
    EXPECT_FALSE(test_.running() || test_.pending());
}

TEST_F(ReceiverStabilityTestTest, RunningLineShowsTheSample) {
    struct Case {
        void (*change)(EngineStatistics&);
        const char* line;
    };
    const Case cases[] = {
        {[](EngineStatistics& s) { s.packetLossPercent = "0.5"; },
         "Stability test running · Receiver 60/60 FPS · queue 1 · loss 0.50%"},
        {[](EngineStatistics& s) {
             s.packetLossPercent = "12.345";
             s.receiverFps = "57.4";
             s.receiverMaxDecoderQueue = "3";
         },
         "Stability test running · Receiver 57/60 FPS · queue 3 · loss 12.3%"},
        {[](EngineStatistics& s) { s.receiverThermalStatus = "4"; },
         "Stability test running · Receiver 60/60 FPS · queue 1 · loss 0.00% · high receiver "
         "temperature"},
    };
    for (const Case& c : cases) {
        EngineStatistics statistics = Sample();
        c.change(statistics);
        EXPECT_EQ(ReceiverTestRunningLine(ReadReceiverSample(statistics)), c.line);
    }
    ExchangeUiLanguage(kUiLanguageIndonesian);
    // 125 s gives 2:05 under the Indonesian prefix; the fixture's destructor restores the language
    // afterwards.
    EXPECT_EQ(ReceiverTestCountdown(125), "UJI 2:05");
}

TEST_F(ReceiverStabilityTestTest, EndingGoesBackToIdle) {
    StartStreaming();
    now_ += 1s;
    test_.Update(Bad());
    // End clears the bad count that the bad sample above had raised, and returns its message as
    // the status line.
    const ReceiverTestView ended =
        test_.End("Receiver test failed because the session disconnected before 3 minutes.");
    EXPECT_EQ(ended.statusLine,
              "Receiver test failed because the session disconnected before 3 minutes.");
    EXPECT_EQ(ended.buttonKey, "test_receiver");
    EXPECT_EQ(ended.buttonEnabled, true);
    EXPECT_FALSE(test_.running() || test_.pending());
    EXPECT_EQ(test_.badSamplesInRow(), 0);
    // With nothing running or pending, End returns no status line.
    EXPECT_FALSE(test_.End("").statusLine.has_value());
    // A new start is possible again.
    EXPECT_TRUE(test_.Start("192.168.1.50", "K7M2", false).castNeeded);
}

}  // namespace
}  // namespace oru

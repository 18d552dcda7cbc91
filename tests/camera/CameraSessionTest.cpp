/*
 * Tests CameraSession, which starts a camera run, asks the phone for consent, polls for the answer
 * and stops the run, with every outside effect played by this fixture. Parts() stands in for the
 * link and output, and Phone() for the phone, and each records an event string so tests can check
 * order and counts. Work the session posts is held in tasks_ and runs only when the test calls
 * RunTasks. The clock is now_ in milliseconds, so a test decides exactly when polls happen and
 * when their results return to the session.
 */
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "camera/CameraSession.h"

namespace oru::camera {
namespace {

constexpr const char* kPhone = "192.168.5.20";

// The link, the outputs and the phone of a camera run, played by the test: the phone answers
// each action from a queue (the last answer repeats; an answer beginning with "!" is thrown).
// Tasks wait in a queue until the test runs them, as worker threads would.
class CameraSessionTest : public ::testing::Test {
  protected:
    // The session is given the parts, the phone, a task poster and the clock. Posted work returns
    // a completion, and RunTasks calls that completion after the work, in the role of the window
    // thread.
    CameraSessionTest()
        : session_(
              Parts(), Phone(),
              [this](std::function<std::function<void()>()> work) {
                  tasks_.push_back(std::move(work));
              },
              [this] { return now_; }) {}

    // startLink records the hardware flag, marks the link Ready and returns a fresh code: code1,
    // then code2, and so on per call.
    CameraRunParts Parts() {
        CameraRunParts parts;
        parts.hasH264Decoder = [this] { return hasDecoder_; };
        parts.startLink = [this](bool hardware) {
            hardware_ = hardware;
            link_.status = std::string(kCameraReady);
            events_.push_back("link started");
            return std::string("code") + std::to_string(++codes_);
        };
        parts.startOutput = [this] {
            if (outputFails_) {
                throw std::runtime_error("Cannot open the webcam device");
            }
            events_.push_back("output started");
            return std::string("DirectShow");
        };
        parts.linkStatus = [this] { return link_; };
        parts.stopOutput = [this] { events_.push_back("output stopped"); };
        parts.stopLink = [this] {
            // A default CameraStatus is what the tests expect to read as kCameraDisconnected.
            link_ = CameraStatus{};
            events_.push_back("link stopped");
        };
        return parts;
    }

    CameraPhone Phone() {
        CameraPhone phone;
        phone.supportsControl = [this](const std::string& address) {
            events_.push_back("info " + address);
            return controllable_;
        };
        // Each call is logged as "action device token", and its answer is taken from the queue
        // kept for that action.
        phone.request = [this](std::string_view action, const std::string& device,
                               std::string_view token) {
            const std::string key(action);
            events_.push_back(key + " " + device + " " + std::string(token));
            auto& queue = answers_[key];
            // An empty queue throws "no answer", and the last answer stays in its queue so that
            // repeated calls keep getting it.
            std::string answer = queue.empty() ? std::string("!no answer") : queue.front();
            if (queue.size() > 1) {
                queue.pop_front();
            }
            if (answer.starts_with("!")) {
                throw std::runtime_error(answer.substr(1));
            }
            return answer;
        };
        return phone;
    }

    // Runs every queued task and its completion, in order, including tasks they queue.
    void RunTasks() {
        while (!tasks_.empty()) {
            auto work = std::move(tasks_.front());
            tasks_.pop_front();
            // An empty completion means the work had nothing to hand back.
            if (auto done = work()) {
                done();
            }
        }
    }

    // Started and waiting for consent.
    void StartWaiting() {
        answers_["request"] = {"pending"};
        ASSERT_TRUE(session_.Start(kPhone, true));
        RunTasks();
        ASSERT_TRUE(session_.state().awaitingApproval);
        // Startup events are cleared, so counts in the test cover only what follows.
        events_.clear();
    }

    int Count(std::string_view prefix) const {
        int count = 0;
        for (const auto& event : events_) {
            count += event.starts_with(prefix) ? 1 : 0;
        }
        return count;
    }

    // Each stop must call stopLink and stopOutput exactly once, so a double teardown fails the
    // counts.
    void ExpectStopped(std::string_view error) {
        EXPECT_EQ(session_.state().error, error);
        EXPECT_FALSE(session_.running());
        EXPECT_FALSE(session_.state().awaitingApproval);
        EXPECT_TRUE(session_.state().pairingCode.empty());
        EXPECT_TRUE(session_.state().outputLabel.empty());
        EXPECT_EQ(link_.status, kCameraDisconnected);
        EXPECT_EQ(Count("link stopped"), 1);
        EXPECT_EQ(Count("output stopped"), 1);
    }

    // Non-zero so that a deadline of now_ + 60000 can be told apart from an unset one.
    std::int64_t now_ = 1'000'000;
    bool hasDecoder_ = true;
    bool controllable_ = true;
    bool outputFails_ = false;
    // The hardware flag that Start passed on to startLink.
    bool hardware_ = false;
    int codes_ = 0;
    CameraStatus link_;
    // Answer queues keyed by action name ("request", "status", "cancel").
    std::map<std::string, std::deque<std::string>> answers_;
    std::vector<std::string> events_;
    std::deque<std::function<std::function<void()>()>> tasks_;
    // Declared last, so every member its callbacks use is constructed before it and destroyed
    // after it.
    CameraSession session_;
};

TEST_F(CameraSessionTest, StartChecksThePhoneStartsTheRunAndWaitsForConsent) {
    answers_["request"] = {"pending"};
    // Start only posts work; progress is shown at once, and nothing touches the phone or link
    // until the tasks run.
    ASSERT_TRUE(session_.Start(kPhone, false));
    EXPECT_EQ(session_.progress(), "Memeriksa koneksi");
    EXPECT_TRUE(events_.empty());  // nothing on the window thread
    RunTasks();
    EXPECT_EQ(events_, (std::vector<std::string>{"info 192.168.5.20", "link started",
                                                 "output started", "request 192.168.5.20 code1"}));
    EXPECT_FALSE(hardware_);
    EXPECT_EQ(session_.progress(), "");
    const CameraWorkerState& state = session_.state();
    EXPECT_TRUE(state.awaitingApproval);
    EXPECT_EQ(state.device, kPhone);
    EXPECT_EQ(state.pairingCode, "code1");
    EXPECT_EQ(state.outputLabel, "DirectShow");
    // Consent must come within 60000 ms of the request.
    EXPECT_EQ(state.approvalDeadline, now_ + 60'000);
    EXPECT_TRUE(state.error.empty());
    // A second start while one is on does nothing.
    EXPECT_FALSE(session_.Start(kPhone, true));
    EXPECT_TRUE(tasks_.empty());
}

TEST_F(CameraSessionTest, AFailedStartShowsWhyAndCancelsWhatItBegan) {
    const struct {
        const char* name;
        std::function<void()> arrange;
        std::string error;
        bool cancelSent;
    } cases[] = {
        {"unreachable", [this] { controllable_ = false; },
         "ORU Stream belum dapat dihubungi. Periksa aplikasi dan jaringan Android.", false},
        {"no decoder", [this] { hasDecoder_ = false; },
         "Runtime FFmpeg tidak memiliki decoder H.264. Perbarui instalasi ORU Stream Host.", false},
        {"output", [this] { outputFails_ = true; }, "Cannot open the webcam device", true},
        {"accepted at once", [this] { answers_["request"] = {"accepted"}; },
         "Android belum tersedia atau belum mendukung konfirmasi kamera.", true},
        {"request refused",
         [this] { answers_["request"] = {"!Receiver rejected request (HTTP 409): camera_busy"}; },
         "Receiver rejected request (HTTP 409): camera_busy", true},
    };
    // Only the last three cases get as far as startLink, so the final one runs with code3.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        controllable_ = true;
        hasDecoder_ = true;
        outputFails_ = false;
        answers_.clear();
        answers_["request"] = {"pending"};
        // The cancel throws, and the error shown must still be the start's own failure, not the
        // cancel's.
        answers_["cancel"] = {"!Receiver connection failed"};
        events_.clear();
        c.arrange();
        ASSERT_TRUE(session_.Start(kPhone, true));
        RunTasks();
        ExpectStopped(c.error);
        EXPECT_EQ(Count("cancel "), c.cancelSent ? 1 : 0);
    }
    // The last failure asked the phone to cancel with that run's code.
    EXPECT_EQ(events_.back(), "cancel 192.168.5.20 code3");
}

// Without a device the refusal is immediate and no work is posted.
TEST_F(CameraSessionTest, StartingWithoutAPhoneAsksForOne) {
    EXPECT_FALSE(session_.Start("", true));
    EXPECT_EQ(session_.state().error, "Pilih perangkat Android terlebih dahulu.");
    EXPECT_TRUE(tasks_.empty());
}

// Polls start only 1000 ms after the request, and a poll is never posted while one is still
// outstanding, even 5000 ms later. After an answer arrives, a Refresh at the same instant posts
// one poll and a second Refresh posts none.
TEST_F(CameraSessionTest, ConsentPollsAreSpacedAndNeverOverlap) {
    StartWaiting();
    answers_["status"] = {"pending", "accepted"};
    session_.Refresh();  // too early: within a second of the request
    EXPECT_TRUE(tasks_.empty());
    now_ += 1000;
    session_.Refresh();
    session_.Refresh();
    now_ += 5000;
    session_.Refresh();  // the first poll still runs
    EXPECT_EQ(tasks_.size(), 1u);
    RunTasks();
    session_.Refresh();
    RunTasks();
    session_.Refresh();  // spaced: no third poll in the same instant
    EXPECT_TRUE(tasks_.empty());
    EXPECT_EQ(Count("status 192.168.5.20 code1"), 2);

    // The phone connects with the code: consent given, no more polls.
    link_.status = std::string(kCameraStreaming);
    now_ += 1000;
    session_.Refresh();
    EXPECT_FALSE(session_.state().awaitingApproval);
    EXPECT_TRUE(tasks_.empty());
    EXPECT_TRUE(session_.running());
    EXPECT_TRUE(session_.state().error.empty());

    // Stop asks the phone to cancel on a task and ends everything at once.
    session_.Stop();
    EXPECT_FALSE(session_.running());
    EXPECT_EQ(link_.status, kCameraDisconnected);
    RunTasks();
    EXPECT_EQ(events_.back(), "cancel 192.168.5.20 code1");
}

// "error:" answers show their text after the prefix, any unknown status counts as expired, and a
// thrown poll shows its message.
TEST_F(CameraSessionTest, ConsentOutcomesStopTheRun) {
    const struct {
        std::string status;
        std::string error;
    } cases[] = {
        {"error:Kamera sedang dipakai aplikasi lain", "Kamera sedang dipakai aplikasi lain"},
        {"denied", "Permintaan kamera ditolak di Android."},
        {"expired", "Permintaan kamera berakhir. Silakan coba lagi."},
        {"maybe", "Permintaan kamera berakhir. Silakan coba lagi."},
        {"!Device access revoked", "Device access revoked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        StartWaiting();
        answers_["status"] = {"pending", c.status};
        answers_["cancel"] = {"ok"};
        for (int poll = 0; poll < 2; ++poll) {
            now_ += 1000;
            session_.Refresh();
            RunTasks();
        }
        ExpectStopped(c.error);
        // The prefix matches any code, since each StartWaiting issues a new one and clears the
        // earlier events.
        EXPECT_EQ(Count("cancel 192.168.5.20 code"), 1);
    }
}

TEST_F(CameraSessionTest, NoConsentWithinAMinuteExpiresAndCancels) {
    StartWaiting();
    answers_["status"] = {"pending"};
    // One poll each second for seconds 1 through 59.
    for (int second = 1; second < 60; ++second) {
        now_ += 1000;
        session_.Refresh();
        RunTasks();
    }
    EXPECT_TRUE(session_.state().awaitingApproval);
    // At 60000 ms the deadline is reached and the run expires without another poll, so 59 status
    // calls are counted.
    now_ += 1000;
    session_.Refresh();
    RunTasks();
    ExpectStopped("Permintaan kamera kedaluwarsa.");
    EXPECT_EQ(Count("status "), 59);
    EXPECT_EQ(Count("cancel 192.168.5.20 code1"), 1);
}

TEST_F(CameraSessionTest, APollAnsweredAfterAStopIsIgnored) {
    StartWaiting();
    answers_["status"] = {"denied"};
    now_ += 1000;
    // The poll is posted but has not run when Stop comes, so its "denied" answer arrives for a run
    // that is already over.
    session_.Refresh();
    session_.Stop();
    RunTasks();
    EXPECT_TRUE(session_.state().error.empty());
    // A new run polls afresh.
    answers_["request"] = {"pending"};
    ASSERT_TRUE(session_.Start(kPhone, true));
    RunTasks();
    // The new run's code is code2, and it may poll 1000 ms after its own request.
    EXPECT_EQ(session_.state().pairingCode, "code2");
    now_ += 1000;
    session_.Refresh();
    EXPECT_EQ(tasks_.size(), 1u);
}

TEST_F(CameraSessionTest, StopDuringTheStartEndsTheRunWhenTheStartReports) {
    answers_["request"] = {"pending"};
    ASSERT_TRUE(session_.Start(kPhone, true));
    // Stop comes while the start task is still posted; the run is torn down and cancelled with
    // code1 when that task reports.
    session_.Stop();
    EXPECT_TRUE(events_.empty());
    RunTasks();
    ExpectStopped("");
    EXPECT_EQ(Count("cancel 192.168.5.20 code1"), 1);
}

TEST_F(CameraSessionTest, APhoneLeavingMidStreamStopsWithTheLinksReason) {
    StartWaiting();
    // Streaming ends the wait for consent; falling back to Ready with a detail then stops the run
    // and shows that detail as the error.
    link_.status = std::string(kCameraStreaming);
    session_.Refresh();
    link_.status = std::string(kCameraReady);
    link_.detail = "Camera disconnected or timed out";
    session_.Refresh();
    RunTasks();
    ExpectStopped("Camera disconnected or timed out");
    EXPECT_EQ(Count("cancel "), 1);
}

}  // namespace
}  // namespace oru::camera

/*
 * Drives a CameraSession from start to stop against the phone simulator run as a child process.
 * SetUp creates the simulator's identity and a short H.264 stream. Each test approves or declines
 * that identity, starts a simulator with options that shape its answers, and builds a session
 * whose phone calls go through the real control client. WindowThread stands in for the window's
 * task runner: tasks run on their own threads, and their completions run on the test thread only
 * inside PumpUntil. Results are checked through the session state, the receiver status, and the
 * request paths the simulator writes to its record file.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/SettingsStore.h"
#include "camera/CameraControl.h"
#include "camera/CameraReceiver.h"
#include "camera/CameraRun.h"
#include "camera/CameraSession.h"
#include "net/ControlClient.h"
#include "net/DeviceAuthorization.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/Signals.h"
#include "tests/support/TestEnvironment.h"

// The camera window's control flow against the phone simulator: the real control client
// over TLS to the simulated phone app on port 28001, the real camera link on 48304 that the
// simulator connects to once its user consents, the real outputs. Fixed ports: the program
// runs in a private network namespace of its own.
namespace oru::camera {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The limits cover, in order, a tool run of the simulator, the ready file of a starting simulator
// appearing, and each wait on a running session.
constexpr const char* kLoopback = "127.0.0.1";
constexpr auto kToolLimit = 60s;
constexpr auto kStartLimit = 20s;
constexpr auto kRunLimit = 30s;

// Uses ORU_SOURCE_DIR when it is set; otherwise the simulator is looked up from the current
// directory.
fs::path SourceDirectory() {
    const char* source = std::getenv("ORU_SOURCE_DIR");
    return source != nullptr ? fs::path(source) : fs::current_path();
}

fs::path PhoneSimulator() {
    return SourceDirectory() / "tools/phone-sim/phone_sim.py";
}

// Drops trailing spaces and newlines. For text made only of those characters, find_last_not_of
// returns npos, npos + 1 wraps to 0, and the whole string is erased.
std::string Trimmed(std::string text) {
    text.erase(text.find_last_not_of(" \n") + 1);
    return text;
}

// Worker tasks on threads of their own, their completions run by the test's thread as the
// window's thread runs them.
class WindowThread {
  public:
    // Joins every task thread, so destruction blocks until each started task has returned.
    ~WindowThread() {
        for (auto& thread : threads_) {
            thread.join();
        }
    }

    // Each task gets a new thread. The completion it returns is only queued, never run on the
    // worker. An empty completion is dropped but still counted in finished_, so Idle still sees
    // the task end.
    CameraTaskRunner Runner() {
        return [this](std::function<std::function<void()>()> work) {
            threads_.emplace_back([this, work = std::move(work)] {
                std::function<void()> done = work();
                std::lock_guard lock(mutex_);
                if (done) {
                    completions_.push_back(std::move(done));
                }
                ++finished_;
                wake_.notify_all();
            });
        };
    }

    // Runs completions and `refresh` every 50 ms until `until` holds; false after `limit`.
    bool PumpUntil(const std::function<bool()>& until, std::chrono::milliseconds limit,
                   const std::function<void()>& refresh = {}) {
        // The deadline is checked only before each round, so a round that is already running can
        // end up to 50 ms plus its completions' run time past the limit.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!until()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::deque<std::function<void()>> ready;
            {
                std::unique_lock lock(mutex_);
                // The predicate ends the wait as soon as a completion is queued. The swap then
                // takes the whole queue and leaves it empty, so the completions run outside the
                // lock and workers can keep queuing meanwhile.
                wake_.wait_for(lock, 50ms, [this] { return !completions_.empty(); });
                ready.swap(completions_);
            }
            for (auto& done : ready) {
                done();
            }
            // refresh runs after the round's completions, so it sees whatever state they just set.
            if (refresh) {
                refresh();
            }
        }
        return true;
    }

    // Whether every task started so far has finished.
    bool Idle() {
        // The count is equal only when every thread started through Runner has queued its
        // completion or dropped an empty one.
        std::lock_guard lock(mutex_);
        return finished_ == threads_.size();
    }

  private:
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> completions_;
    std::size_t finished_ = 0;
};

class CameraControlSimTest : public ::testing::Test {
  protected:
    // Runs once for the suite, before any test starts a simulator.
    static void SetUpTestSuite() { platform::IgnoreBrokenPipes(); }

    void SetUp() override {
        if (const auto outside = test::OutsidePrivateNetwork()) {
            GTEST_SKIP() << "needs its own network namespace: " << *outside;
        }
        // The identity run writes the simulator's key under work_/phone and prints its
        // fingerprint. After trimming, that output must be exactly 64 characters; ApprovePhone and
        // the review test use it as the phone's key.
        const auto identity =
            platform::RunAndCapture({ORU_PYTHON, "-B", PhoneSimulator().string(), "identity",
                                     (work_.path() / "phone").string()},
                                    kToolLimit);
        ASSERT_TRUE(identity && identity->exitCode == 0);
        phoneKey_ = Trimmed(identity->output);
        ASSERT_EQ(phoneKey_.size(), 64U);
        // Every test gets a 320x240 stream of 30 frames with a key frame every 10, which the
        // simulator then repeats.
        stream_ = work_.path() / "card.h264";
        const auto made = platform::RunAndCapture(
            {ORU_PYTHON, "-B", PhoneSimulator().string(), "make-stream", "--size", "320x240",
             "--frames", "30", "--keyint", "10", stream_.string()},
            kToolLimit);
        ASSERT_TRUE(made && made->exitCode == 0);
        // The outputs look for devices in an empty folder the fixture creates here.
        outputs_.deviceFolder = work_.path() / "no-devices";
        fs::create_directories(outputs_.deviceFolder);
    }

    // The simulator is terminated before the receiver and outputs are stopped.
    void TearDown() override {
        if (phone_) {
            phone_->Terminate();
        }
        receiver_.Stop();
        StopCameraOutput(outputs_);
    }

    // The user approved the simulator's identity, as the trust review does.
    void ApprovePhone() {
        // The approval is recorded under the epoch currently read from the data directory, for the
        // loopback address with an empty second field.
        AcceptReceiverIdentity(dataDirectory_,
                               ReceiverIdentityChange(kLoopback, "", phoneKey_, "phone-simulator",
                                                      ReadEpoch(dataDirectory_)));
    }

    void StartPhone(std::vector<std::string> options) {
        // Each start numbers its own ready file. Without this, a file left by an earlier simulator
        // in the same test would satisfy the wait before the new one listens.
        const fs::path ready = work_.path() / ("ready" + std::to_string(++phones_));
        std::vector<std::string> argv = {"-B",
                                         PhoneSimulator().string(),
                                         "serve",
                                         "--ready-file",
                                         ready.string(),
                                         "--record",
                                         Record().string(),
                                         "--identity",
                                         (work_.path() / "phone").string(),
                                         "--stream",
                                         stream_.string(),
                                         "--size",
                                         "320x240",
                                         "--realtime",
                                         "--loops",
                                         "100",
                                         "--duration",
                                         "120"};
        // A test's options come after the defaults, so they are the last arguments the simulator
        // gets.
        argv.insert(argv.end(), options.begin(), options.end());
        // Emplacing replaces any earlier ChildProcess in phone_. The loops terminate the previous
        // simulator before the next start.
        phone_.emplace(ORU_PYTHON, argv, work_.path());
        ASSERT_TRUE(test::Eventually([&] { return fs::exists(ready); }, kStartLimit))
            << "the phone simulator did not start";
    }

    fs::path Record() const { return work_.path() / "record.jsonl"; }

    // The paths of the recorded requests, in order.
    std::vector<std::string> RecordedPaths() const {
        std::vector<std::string> paths;
        std::ifstream in(Record());
        std::string line;
        while (std::getline(in, line)) {
            // The literal `"path": "` is 9 characters long, so the path starts at at + 9 and runs
            // to the next quote. For example, `{"path": "/v1/info", ...}` gives "/v1/info".
            const std::size_t at = line.find("\"path\": \"");
            paths.push_back(line.substr(at + 9, line.find('"', at + 9) - at - 9));
        }
        return paths;
    }

    CameraPhoneContext PhoneContext() {
        CameraPhoneContext context;
        context.dataDirectory = dataDirectory_;
        // Requests go through client_, which was built from the fixture's settings and data
        // directory.
        context.send = [this](const ControlRequest& request) {
            return SendControlRequest(client_, request);
        };
        // The fixture never creates this path, which leaves the session without adb, as the
        // "absent" support case needs.
        context.adbPath = work_.path() / "no-adb";
        // The posting is locked because the review test reads posted_ on the test thread while
        // tasks run on worker threads.
        context.postIdentityChange = [this](const ReceiverIdentityChange& change) {
            std::lock_guard lock(postedMutex_);
            posted_.push_back(change);
        };
        return context;
    }

    CameraSession Session() {
        CameraPhone phone;
        const CameraPhoneContext context = PhoneContext();
        // Both callbacks copy the context. Its send callback captures the fixture, so a session
        // must not outlive the test.
        phone.supportsControl = [context](const std::string& address) {
            return SupportsCameraControl(context, address);
        };
        phone.request = [context](std::string_view action, const std::string& device,
                                  std::string_view token) {
            return CameraRequest(context, action, device, token);
        };
        // The session's clock reports milliseconds since the steady clock's epoch.
        return CameraSession(CameraPartsOf(receiver_, outputs_, dataDirectory_, {}), phone,
                             window_.Runner(), [] {
                                 return std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now().time_since_epoch())
                                     .count();
                             });
    }

    // Starts `session` and follows it until `until` holds.
    bool Follow(CameraSession& session, const std::function<bool()>& until) {
        // Calling Refresh after each round lets the session notice receiver changes that arrive
        // without a completion.
        return window_.PumpUntil(until, kRunLimit, [&session] { session.Refresh(); });
    }

    test::UserFolders folders_;
    test::TempDir work_;
    platform::Registry registry_{platform::Registry::DefaultDatabasePath()};
    SettingsStore settings_{registry_};
    // Declared after folders_, and before client_ uses it, because members are built in
    // declaration order.
    fs::path dataDirectory_ = folders_.data() / "ORU Stream Host" / "oru-engine";
    ControlClientContext client_{settings_, dataDirectory_};
    std::string phoneKey_;
    fs::path stream_;
    int phones_ = 0;
    std::optional<platform::ChildProcess> phone_;
    CameraReceiver receiver_;
    CameraOutputs outputs_;
    // Declared after receiver_ and outputs_, so it is destroyed before them, and its destructor
    // joins every task before the parts those tasks touch go away.
    WindowThread window_;
    std::mutex postedMutex_;
    std::vector<ReceiverIdentityChange> posted_;
};

// Before any simulator runs, the check gives the unreachable verdict, which the oversized info
// case must match. With default options the verdict is empty and control is supported.
TEST_F(CameraControlSimTest, SupportChecksAgainstThePhoneApp) {
    const CameraPhoneContext context = PhoneContext();
    EXPECT_EQ(CheckCameraSupport(context, kLoopback), "Tidak dapat dihubungi");
    EXPECT_FALSE(SupportsCameraControl(context, kLoopback));

    const struct {
        std::vector<std::string> options;
        std::string verdict;
        bool control;
    } cases[] = {
        {{}, "", true},
        {{"--camera-supported", "false"}, "Kamera tidak tersedia", true},
        // No answer about the camera and no adb to look with.
        {{"--camera-supported", "absent", "--protocol-version", "1"},
         "Perbarui ORU Stream untuk memeriksa kamera",
         false},
        // More than the control client takes: no answer at all.
        {{"--huge-info"}, "Tidak dapat dihubungi", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.verdict);
        StartPhone(c.options);
        EXPECT_EQ(CheckCameraSupport(context, kLoopback), c.verdict);
        EXPECT_EQ(SupportsCameraControl(context, kLoopback), c.control);
        // Each case's simulator is ended before the next one binds the same fixed port.
        phone_->Terminate();
    }
}

// The expected record shows the request sent twice, three status polls, and then the cancel that
// Stop sends.
TEST_F(CameraControlSimTest, ConsentAfterTwoPollsStreamsAndStopSendsCancel) {
    ApprovePhone();
    StartPhone({"--approvals", "1", "--pending", "2", "--outcome", "accepted"});
    CameraSession session = Session();
    ASSERT_TRUE(session.Start(kLoopback, false));
    ASSERT_TRUE(Follow(session, [&] { return receiver_.Status().frames >= 5; }))
        << session.state().error << " / " << receiver_.Status().detail;
    EXPECT_FALSE(session.state().awaitingApproval);
    EXPECT_EQ(session.state().outputLabel, "Media Foundation");
    EXPECT_TRUE(session.state().error.empty());
    ASSERT_NE(receiver_.LatestFrame(), nullptr);
    EXPECT_EQ(receiver_.LatestFrame()->width, 320U);

    session.Stop();
    EXPECT_EQ(receiver_.Status().status, kCameraDisconnected);
    // Stop's cancel runs as a task, so the record is read only after every task has finished.
    ASSERT_TRUE(window_.PumpUntil([&] { return window_.Idle(); }, kRunLimit));
    EXPECT_EQ(RecordedPaths(),
              (std::vector<std::string>{"/v1/info", "/v1/camera/request", "/v1/camera/request",
                                        "/v1/camera/status", "/v1/camera/status",
                                        "/v1/camera/status", "/v1/camera/cancel"}));
    std::ifstream record(Record());
    std::stringstream text;
    text << record.rdbuf();
    // The host's own fingerprint appears as an escaped JSON string inside the simulator's record
    // of the request body.
    EXPECT_NE(text.str().find(R"(\"fingerprint\":\")" + OwnFingerprint(dataDirectory_)),
              std::string::npos);
}

TEST_F(CameraControlSimTest, RefusalsAndSilenceStopTheRunWithTheirTexts) {
    ApprovePhone();
    const struct {
        std::vector<std::string> options;
        std::string error;
    } cases[] = {
        {{"--pending", "1", "--outcome", "denied"}, "Permintaan kamera ditolak di Android."},
        {{"--outcome", "error:Kamera sedang dipakai"}, "Kamera sedang dipakai"},
        {{"--outcome", "ready?"}, "Permintaan kamera berakhir. Silakan coba lagi."},
        {{"--request-status", "accepted"},
         "Android belum tersedia atau belum mendukung konfirmasi kamera."},
        // A poll that is never answered ends in the control client's failure.
        {{"--outcome", "silent"}, "Invalid control response"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // The record is removed for each case, so back() is this case's last request, which must
        // be the cancel.
        fs::remove(Record());
        StartPhone(c.options);
        CameraSession session = Session();
        ASSERT_TRUE(session.Start(kLoopback, false));
        ASSERT_TRUE(Follow(session, [&] { return !session.running(); }));
        EXPECT_EQ(session.state().error, c.error);
        EXPECT_EQ(receiver_.Status().status, kCameraDisconnected);
        ASSERT_TRUE(window_.PumpUntil([&] { return window_.Idle(); }, kRunLimit));
        EXPECT_EQ(RecordedPaths().back(), "/v1/camera/cancel");
        phone_->Terminate();
    }
}

// How the link fails decides the reason, so the test requires only a non-empty error that is not
// the consent-expired text, and prints it.
TEST_F(CameraControlSimTest, APhoneVanishingMidStreamStopsTheRunWithTheLinksReason) {
    ApprovePhone();
    StartPhone({"--outcome", "accepted"});
    CameraSession session = Session();
    ASSERT_TRUE(session.Start(kLoopback, false));
    ASSERT_TRUE(Follow(session, [&] { return receiver_.Status().frames >= 3; }));
    phone_->Terminate();
    ASSERT_TRUE(Follow(session, [&] { return !session.running(); }));
    EXPECT_FALSE(session.state().error.empty());
    EXPECT_NE(session.state().error, kConsentExpired);
    EXPECT_EQ(receiver_.Status().status, kCameraDisconnected);
    // The cancel to the vanished phone fails quietly.
    EXPECT_TRUE(window_.PumpUntil([&] { return window_.Idle(); }, kRunLimit));
    std::cout << "[ reason   ] " << session.state().error << "\n";
}

// Without ApprovePhone the simulator's key is unknown, so the start posts exactly one identity
// review. The denial is recorded with that review's fingerprint and epoch, and ClearDenial removes
// it at the end.
TEST_F(CameraControlSimTest, AnUnapprovedPhoneIsReviewedAndARefusalEndsTheStart) {
    StartPhone({});
    CameraSession session = Session();
    ASSERT_TRUE(session.Start(kLoopback, false));
    // The review opens; the user declines it.
    ASSERT_TRUE(window_.PumpUntil(
        [&] {
            std::lock_guard lock(postedMutex_);
            return !posted_.empty();
        },
        kRunLimit));
    {
        std::lock_guard lock(postedMutex_);
        EXPECT_EQ(posted_[0].fingerprint, phoneKey_);
        EXPECT_EQ(posted_[0].address, kLoopback);
        RecordDenial(posted_[0].fingerprint, posted_[0].epoch);
    }
    ASSERT_TRUE(Follow(session, [&] { return !session.running(); }));
    EXPECT_EQ(session.state().error, "Device approval cancelled");
    EXPECT_EQ(posted_.size(), 1U);
    ClearDenial(phoneKey_);
}

}  // namespace
}  // namespace oru::camera

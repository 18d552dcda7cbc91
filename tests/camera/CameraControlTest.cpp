/*
 * Tests the desktop side of phone camera control: deciding whether a phone can act as a camera,
 * building and sending camera requests, preparing a USB-attached phone, and the pure helpers that
 * classify consent status, choose camera modes and parse bitrates. Each fixture gives the code
 * under test a CameraPhoneContext whose network send goes to FakePhone and whose adb path points
 * at FakeAdb. Its sleep and identity-change hooks only record into vectors, so no real network,
 * device or delay is involved. Answers are queued per path before a call, and the recorded
 * requests, adb invocations, sleeps and posted identity changes are checked afterwards.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "base/JsonFields.h"
#include "camera/CameraControl.h"
#include "net/DeviceAuthorization.h"
#include "net/TlsIdentity.h"
#include "tests/android/FakeAdb.h"
#include "tests/support/TestEnvironment.h"

namespace oru::camera {
namespace {

using namespace std::chrono_literals;
using android::CameraUsbDevice;
using android::SetupRequest;
using android::SetupStatus;
using test::FailureOf;
using test::FakeAdb;
using test::TempDir;

// The address every test asks about; UsbPhone can report it as a device's route source, which
// decides whether the USB lookup finds the phone.
constexpr const char* kPhone = "192.168.5.20";

// Builds a ControlResponse whose success covers 200 to 299 only. A failed reply with a real status
// gets a message quoting the JSON "error" field, e.g. 409 with {"error":"camera_busy"} gives
// "Receiver rejected request (HTTP 409): camera_busy". The tests use status 0 for an unreachable
// phone, and it keeps an empty message.
ControlResponse Reply(std::int32_t status, std::string body) {
    ControlResponse reply;
    reply.status = status;
    reply.success = status >= 200 && status < 300;
    reply.body = std::move(body);
    if (!reply.success && status != 0) {
        reply.message = "Receiver rejected request (HTTP " + std::to_string(status) +
                        "): " + JsonFieldText(reply.body, "error");
    }
    return reply;
}

// A phone app that answers each path from a queue (the last answer repeats) and records every
// request it was sent.
class FakePhone {
  public:
    // Replaces any earlier queue for the path, so a test can re-answer the same path between
    // calls.
    void Answer(const std::string& path, std::vector<ControlResponse> replies) {
        answers_[path] = std::deque<ControlResponse>(replies.begin(), replies.end());
    }

    // Records the request before anything else, so requests counts every call even when no answer
    // is queued; onSend runs next and may change shared state such as denials or revocation that
    // the code under test then sees.
    ControlResponse Send(const ControlRequest& request) {
        requests.push_back(request);
        if (onSend) {
            onSend(request);
        }
        auto found = answers_.find(request.path);
        // A path with no queued answer replies like a dropped connection: status 0, success false,
        // and only a message.
        if (found == answers_.end() || found->second.empty()) {
            ControlResponse none;
            none.message = "Receiver connection failed";
            return none;
        }
        ControlResponse reply = found->second.front();
        // The last queued answer is never popped, so it repeats; e.g. a single approval-required
        // reply makes every retry see it.
        if (found->second.size() > 1) {
            found->second.pop_front();
        }
        return reply;
    }

    std::vector<ControlRequest> requests;
    // Optional hook called with each request after it is recorded, used to act on the nth send.
    std::function<void(const ControlRequest&)> onSend;

  private:
    // Answer queues keyed by request path.
    std::map<std::string, std::deque<ControlResponse>> answers_;
};

class CameraControlTest : public ::testing::Test {
  protected:
    // Each call builds a fresh context wired to this fixture's fakes, so a test may copy and alter
    // one (e.g. adbPath) without affecting later calls.
    CameraPhoneContext Context() {
        CameraPhoneContext context;
        context.dataDirectory = data_.path();
        // Captures this, so the context must not outlive the fixture.
        context.send = [this](const ControlRequest& request) { return phone_.Send(request); };
        context.adbPath = adb_.adbPath();
        context.postIdentityChange = [this](const ReceiverIdentityChange& change) {
            posted_.push_back(change);
        };
        // Sleep only records the delay, so retry loops finish at once and their waits can be
        // compared.
        context.sleep = [this](std::chrono::milliseconds delay) { sleeps_.push_back(delay); };
        // Contains quotes so the request body test can see them escaped.
        context.computerName = "DESK \"1\"";
        return context;
    }

    // A phone on USB (serial R5CX123, transport 7) whose routes give it `source`, with the
    // camera feature when `camera`.
    void UsbPhone(std::string_view source, bool camera) {
        // The device list holds an emulator on transport 3, a network device on transport 4, a
        // device whose transport_id is 012, and the phone on transport 7; only R5CX123 is listed
        // under targets. The route rule reports `source` as the src address of the wlan0 route,
        // and the features rule adds camera.any only when `camera` is true.
        adb_.SetScenario(
            std::string(R"("targets": {"R5CX123": {"transport": "7"}},
            "devices": "List of devices attached\nemulator-5554 device transport_id:3\n)") +
            R"(192.168.5.77:5555 device transport_id:4\nBAD1 device usb:1-2 transport_id:012\n)"
            R"(R5CX123 device usb:1-1 )" +
            R"(model:Galaxy_S24 transport_id:7\n",
            "rules": [{"match": "shell ip route", "output": "192.168.5.0/24 dev wlan0 proto )" +
            R"(kernel scope link src )" + std::string(source) + R"(\n"},
                      {"match": "shell pm list features", "output": "feature:android.hardware.wifi\n)" +
            (camera ? R"(feature:android.hardware.camera.any\n)" : "") + R"("}])");
    }

    // Data directory that holds the fingerprint, epoch and denial state the code reads.
    TempDir data_;
    FakeAdb adb_;
    FakePhone phone_;
    // Identity changes the code posted for review, in order.
    std::vector<ReceiverIdentityChange> posted_;
    // Every delay the code asked to sleep, in order.
    std::vector<std::chrono::milliseconds> sleeps_;
};

// ---- Whether a phone can serve as a camera ------------------------------------------------

TEST_F(CameraControlTest, SupportCheckTrustsTheAppsOwnAnswerWithoutAskingAdb) {
    // Each case pairs an /v1/info reply with the expected verdict, where an empty verdict means
    // supported; cameraSupported is read both as the string "true" and as a boolean false.
    const struct {
        ControlResponse info;
        std::string verdict;
    } cases[] = {
        {Reply(200, R"({"deviceId":"p1","cameraSupported":"true"})"), ""},
        {Reply(200, R"({"cameraSupported":false,"protocolVersion":"2"})"), "Kamera tidak tersedia"},
        {Reply(0, ""), "Tidak dapat dihubungi"},
    };
    // adb is set up with a camera-capable phone, so the final check proves the app's own answer
    // decided and adb was never run.
    UsbPhone(kPhone, true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.verdict);
        // The info queue is replaced per case, so each case's single reply repeats if asked again.
        phone_.Answer("/v1/info", {c.info});
        EXPECT_EQ(CheckCameraSupport(Context(), kPhone), c.verdict);
        EXPECT_EQ(phone_.requests.back().method, "GET");
        EXPECT_EQ(phone_.requests.back().timeout, 1500ms);
    }
    EXPECT_TRUE(adb_.Invocations().empty());
    // One GET per case, three in all, with no follow-up probe.
    EXPECT_EQ(phone_.requests.size(), 3u);
}

TEST_F(CameraControlTest, SupportCheckFindsAnOlderAppsPhoneOverUsb) {
    // When /v1/info says nothing about camera support, the code falls back to adb. It matches the
    // phone by route source and checks its camera feature, then probes /v1/camera/status. A 404
    // "expired" or a 200 "unknown" counts as supported, while "pending" or no answer asks for an
    // update. A missing feature means no camera, and a different source means the phone is not
    // found.
    const struct {
        std::string source;
        bool camera;
        ControlResponse probe;
        std::string verdict;
    } cases[] = {
        {kPhone, true, Reply(404, R"({"status":"expired"})"), ""},
        {kPhone, true, Reply(200, R"({"status":"unknown"})"), ""},
        {kPhone, true, Reply(200, R"({"status":"pending"})"),
         "Perbarui ORU Stream untuk memeriksa kamera"},
        {kPhone, true, Reply(0, ""), "Perbarui ORU Stream untuk memeriksa kamera"},
        {kPhone, false, Reply(200, R"({"status":"expired"})"), "Kamera tidak tersedia"},
        // Another phone on the cable: the one asked about is not found.
        {"192.168.5.21", true, Reply(200, R"({"status":"expired"})"),
         "Perbarui ORU Stream untuk memeriksa kamera"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.verdict + " " + c.source);
        // Setting the scenario again per case changes the route source and feature list for that
        // run.
        UsbPhone(c.source, c.camera);
        // Cleared so the counts below cover only this case.
        phone_.requests.clear();
        phone_.Answer("/v1/info", {Reply(200, R"({"deviceId":"p1"})")});
        phone_.Answer("/v1/camera/status", {c.probe});
        EXPECT_EQ(CheckCameraSupport(Context(), kPhone), c.verdict);
        // The probe is sent only when the phone was matched on USB and has the camera feature;
        // otherwise only the info request was sent.
        if (c.source == kPhone && c.camera) {
            ASSERT_EQ(phone_.requests.size(), 2u);
            EXPECT_EQ(phone_.requests[1].method, "POST");
            // The probe is a POST carrying a fixed token, with the same 1500 ms timeout as the
            // info request.
            EXPECT_EQ(phone_.requests[1].body, R"({"token":"cam-check-probe-placeholder"})");
            EXPECT_EQ(phone_.requests[1].timeout, 1500ms);
        } else {
            EXPECT_EQ(phone_.requests.size(), 1u);
        }
    }
    // Every device on the cable is asked for its routes (the emulator answers nothing of use);
    // the Wi-Fi device is not, nor one whose transport adb cannot be pointed at.
    std::vector<std::string> routeTargets;
    // Collects the argument just before "shell ip", which is the transport id adb was pointed at
    // with -t.
    for (const auto& invocation : adb_.Invocations()) {
        for (std::size_t at = 0; at + 2 < invocation.size(); ++at) {
            if (invocation[at + 1] == "shell" && invocation[at + 2] == "ip") {
                routeTargets.push_back(invocation[at]);
            }
        }
    }
    std::vector<std::string> expected;
    // Each of the six runs is expected to query transports 3 and 7 in that order; transport 4 and
    // the 012 device never appear.
    for (std::size_t run = 0; run < std::size(cases); ++run) {
        expected.insert(expected.end(), {"3", "7"});
    }
    EXPECT_EQ(routeTargets, expected);
}

TEST_F(CameraControlTest, SupportCheckWithoutAWorkingAdbAsksForAnUpdate) {
    // First adb's devices command fails with exit 1, then adb is missing; both end in the update
    // verdict rather than an error. The info reply "{}" carries no camera field, so the adb path
    // is taken.
    adb_.SetScenario(
        R"("rules": [{"match": "devices", "output": "daemon not running", "exit": 1}])");
    phone_.Answer("/v1/info", {Reply(200, "{}")});
    EXPECT_EQ(CheckCameraSupport(Context(), kPhone), "Perbarui ORU Stream untuk memeriksa kamera");

    CameraPhoneContext missing = Context();
    missing.adbPath = data_.path() / "no-adb";
    EXPECT_EQ(CheckCameraSupport(missing, kPhone), "Perbarui ORU Stream untuk memeriksa kamera");
}

TEST_F(CameraControlTest, CameraControlNeedsProtocolVersionTwoExactly) {
    // The version must be 2 as a string or a number; "20", "2.0", a missing field, a non-2xx
    // status or no answer all mean unsupported.
    const struct {
        ControlResponse info;
        bool supported;
    } cases[] = {
        {Reply(200, R"({"protocolVersion":"2"})"), true},
        {Reply(200, R"({"protocolVersion":2})"), true},
        {Reply(200, R"({"protocolVersion":"20"})"), false},
        {Reply(200, R"({"protocolVersion":"2.0"})"), false},
        {Reply(200, R"({"cameraSupported":"true"})"), false},
        {Reply(500, R"({"protocolVersion":"2"})"), false},
        {Reply(0, ""), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.info.body);
        phone_.Answer("/v1/info", {c.info});
        EXPECT_EQ(SupportsCameraControl(Context(), kPhone), c.supported);
        EXPECT_EQ(phone_.requests.back().timeout, 1500ms);
        EXPECT_EQ(phone_.requests.back().address, kPhone);
    }
}

// ---- The camera requests -------------------------------------------------------------------

TEST_F(CameraControlTest, RequestBodyEscapesTheComputerNameOnly) {
    // Only the name is escaped: quote and backslash are escaped, \t \n \r \b \f keep their short
    // escapes, the control byte 0x01 is dropped, and token and fingerprint are copied as given.
    EXPECT_EQ(CameraRequestBody("ab12", "PC \"a\\b\"\t\n\r\b\f\x01x", "f0"),
              R"({"token":"ab12","name":"PC \"a\\b\"\t\n\r\b\fx","fingerprint":"f0"})");
}

TEST_F(CameraControlTest, RequestPostsTheBodyAndReturnsTheStatus) {
    // The "request" action posts to /v1/camera/request with a 3000 ms timeout and no bearer token,
    // and returns the reply's status field.
    phone_.Answer("/v1/camera/request", {Reply(200, R"({"status":"pending"})")});
    EXPECT_EQ(CameraRequest(Context(), "request", kPhone, "code42"), "pending");
    ASSERT_EQ(phone_.requests.size(), 1u);
    const ControlRequest& sent = phone_.requests[0];
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.address, kPhone);
    EXPECT_EQ(sent.timeout, 3000ms);
    EXPECT_TRUE(sent.token.empty());
    // The body's fingerprint is this computer's own identity fingerprint from the data directory;
    // CameraHostFingerprint must give the same value.
    const std::string fingerprint = OwnFingerprint(data_.path());
    EXPECT_EQ(CameraHostFingerprint(data_.path()), fingerprint);
    EXPECT_EQ(sent.body,
              R"({"token":"code42","name":"DESK \"1\"","fingerprint":")" + fingerprint + R"("})");
}

TEST_F(CameraControlTest, RequestWaitsForThePhonesApprovalOnly) {
    // Only the approval-required 403 on the request action is retried: two such replies cost two
    // 1000 ms sleeps before the third reply succeeds.
    const ControlResponse approval = Reply(403, R"({"error":"device_approval_required"})");
    phone_.Answer("/v1/camera/request",
                  {approval, approval, Reply(200, R"({"status":"pending"})")});
    EXPECT_EQ(CameraRequest(Context(), "request", kPhone, "c"), "pending");
    EXPECT_EQ(phone_.requests.size(), 3u);
    EXPECT_EQ(sleeps_, std::vector<std::chrono::milliseconds>(2, 1000ms));

    // The other actions and other errors fail at once with the client's message.
    phone_.requests.clear();
    phone_.Answer("/v1/camera/status", {approval});
    EXPECT_EQ(FailureOf([&] { CameraRequest(Context(), "status", kPhone, "c"); }),
              "Receiver rejected request (HTTP 403): device_approval_required");
    phone_.Answer("/v1/camera/request", {Reply(409, R"({"error":"camera_busy"})")});
    EXPECT_EQ(FailureOf([&] { CameraRequest(Context(), "request", kPhone, "c"); }),
              "Receiver rejected request (HTTP 409): camera_busy");
    EXPECT_EQ(phone_.requests.size(), 2u);

    // With the approval reply repeating, the loop gives up after 60 sends.
    phone_.requests.clear();
    phone_.Answer("/v1/camera/request", {approval});
    EXPECT_EQ(FailureOf([&] { CameraRequest(Context(), "request", kPhone, "c"); }),
              "Device approval timed out");
    EXPECT_EQ(phone_.requests.size(), 60u);
}

TEST_F(CameraControlTest, AnUnknownPhoneIdentityIsReviewedOnceAndARefusalEndsTheRequest) {
    // The change carries this data directory's epoch, so a denial recorded under the same epoch
    // applies to it.
    const std::string epoch = ReadEpoch(data_.path());
    const std::string phoneKey(64, 'a');
    ControlResponse changed;
    changed.hasIdentityChange = true;
    changed.identityChange = ReceiverIdentityChange(kPhone, "", phoneKey, "", epoch);
    changed.message = changed.identityChange.what();
    // Four identity-change replies are queued, more than the three sends that happen.
    phone_.Answer("/v1/camera/request", {changed, changed, changed, changed});
    int sends = 0;
    // After the third send the phone key is denied; the request then ends as cancelled without a
    // fourth send, and the change was posted for review only once.
    phone_.onSend = [&](const ControlRequest&) {
        if (++sends == 3) {
            RecordDenial(phoneKey, epoch);
        }
    };
    EXPECT_EQ(FailureOf([&] { CameraRequest(Context(), "request", kPhone, "c"); }),
              "Device approval cancelled");
    EXPECT_EQ(sends, 3);
    ASSERT_EQ(posted_.size(), 1u);
    EXPECT_EQ(posted_[0].fingerprint, phoneKey);
    EXPECT_EQ(posted_[0].address, kPhone);
    // Removes the denial so it does not carry into the accepted case below.
    ClearDenial(phoneKey);

    // The review accepted: the next attempt passes.
    posted_.clear();
    phone_.onSend = nullptr;
    // One identity change then success: the change is posted once and the retry returns the
    // status.
    phone_.Answer("/v1/camera/request", {changed, Reply(200, R"({"status":"pending"})")});
    EXPECT_EQ(CameraRequest(Context(), "request", kPhone, "c"), "pending");
    EXPECT_EQ(posted_.size(), 1u);
}

TEST_F(CameraControlTest, RevokingAllAccessMeanwhileEndsTheRequest) {
    // After the second request all access is revoked from the onSend hook; the wait notices before
    // a third send and fails with "Device access revoked".
    phone_.Answer("/v1/camera/request", {Reply(403, R"({"error":"device_approval_required"})")});
    phone_.onSend = [&](const ControlRequest&) {
        if (phone_.requests.size() == 2) {
            RevokeAllDeviceAccess(data_.path());
        }
    };
    EXPECT_EQ(FailureOf([&] { CameraRequest(Context(), "request", kPhone, "c"); }),
              "Device access revoked");
    EXPECT_EQ(phone_.requests.size(), 2u);
}

// ---- Preparing a phone on USB --------------------------------------------------------------

class UsbPreparationTest : public CameraControlTest {
  protected:
    // Base scenario: the phone is a target on transport 7 and starting an activity prints success,
    // so the app launch succeeds unless a case sets its own scenario.
    void SetUp() override {
        adb_.SetScenario(R"("targets": {"R5CX123": {"transport": "7"}},
            "rules": [{"match": "shell am start", "output": "Starting: Intent"}])");
    }

    // A setup service whose snapshots come from `states` (the last repeats), on a clock that
    // the waits move on.
    CameraSetupService Service(std::vector<SetupStatus> states, bool accept = true) {
        // Replaces the snapshot queue; as with FakePhone, the last snapshot repeats.
        states_ = std::deque<SetupStatus>(states.begin(), states.end());
        CameraSetupService service;
        // submit records the request and returns `accept`; false is how the tests model a busy
        // service.
        service.submit = [this, accept](const SetupRequest& request) {
            submitted_.push_back(request);
            return accept;
        };
        service.snapshot = [this] {
            SetupStatus state = states_.front();
            if (states_.size() > 1) {
                states_.pop_front();
            }
            return state;
        };
        // Time comes from clock_, which only the sleep hook advances, so any time limit depends
        // only on the number and length of waits.
        service.now = [this] { return clock_; };
        return service;
    }

    CameraPhoneContext Context() {
        CameraPhoneContext context = CameraControlTest::Context();
        context.sleep = [this](std::chrono::milliseconds delay) {
            sleeps_.push_back(delay);
            // Advancing the fake clock by each requested delay makes elapsed time equal the sum of
            // the sleeps.
            clock_ += delay;
        };
        return context;
    }

    // Snapshot helper whose transport id is always 7 and whose serial defaults to the phone's.
    static SetupStatus State(bool running, bool succeeded, std::string message = {},
                             std::string serial = "R5CX123") {
        SetupStatus state;
        state.serial = std::move(serial);
        state.transportId = "7";
        state.running = running;
        state.succeeded = succeeded;
        state.message = std::move(message);
        return state;
    }

    // Label, serial and transport id of the phone being prepared; this member hides the base's
    // phone_, so tests here reach the device rather than FakePhone.
    const CameraUsbDevice phone_{"USB · Galaxy S24 · R5CX123", "R5CX123", "7"};
    std::deque<SetupStatus> states_;
    std::vector<SetupRequest> submitted_;
    // Starts at the epoch; tests that run several cases reset it.
    std::chrono::steady_clock::time_point clock_{};
};

TEST_F(UsbPreparationTest, SucceedsByOpeningThePhoneApp) {
    // Two running snapshots then success: three polls wait 100 ms each and one submit of kind 7 is
    // made for the serial and transport. adb then starts the app's main activity on transport 7.
    const auto service = Service({State(true, false), State(true, false), State(false, true)});
    EXPECT_EQ(PrepareUsbDevice(Context(), service, phone_), "");
    ASSERT_EQ(submitted_.size(), 1u);
    EXPECT_EQ(submitted_[0].kind, 7u);
    EXPECT_EQ(submitted_[0].serial, "R5CX123");
    EXPECT_EQ(submitted_[0].transportId, "7");
    EXPECT_EQ(sleeps_, std::vector<std::chrono::milliseconds>(3, 100ms));
    const auto invocations = adb_.Invocations();
    ASSERT_FALSE(invocations.empty());
    EXPECT_EQ(invocations.back(),
              (std::vector<std::string>{"-t", "7", "shell", "am", "start", "-n",
                                        "com.oru.stream/id.orustream.tv.MainActivity"}));
}

TEST_F(UsbPreparationTest, EveryOutcomeHasItsText) {
    // Cases: a failure message naming Android 12, any other failure, a snapshot reporting another
    // serial, a setup that never stops running, no adb target after success, and an activity start
    // that exits 1.
    const struct {
        std::vector<SetupStatus> states;
        std::string adbScenario;
        std::string text;
    } cases[] = {
        {{State(true, false), State(false, false, "Unsupported: companion requires Android 12")},
         "",
         "Persiapan lengkap membutuhkan Android 12 atau lebih baru."},
        {{State(false, false, "APK checksum mismatch")},
         "",
         "Persiapan belum selesai. Periksa koneksi USB dan aplikasi di Android, lalu coba lagi."},
        {{State(true, false), State(true, false, "", "OTHER1")},
         "",
         "Perangkat berubah. Pilih Samsung kembali."},
        {{State(true, false)},
         "",
         "Persiapan memerlukan waktu terlalu lama. Periksa Android, lalu coba lagi."},
        {{State(false, true)},
         R"("targets": {})",
         "USB terputus. Sambungkan perangkat dan coba lagi."},
        {{State(false, true)},
         R"("targets": {"R5CX123": {"transport": "7"}},
            "rules": [{"match": "shell am start", "output": "Error: Activity not started", "exit": 1}])",
         "Buka ORU Stream di Android, lalu coba lagi."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A case without its own scenario keeps the current one; the two that set theirs come
        // last, so the earlier cases still use SetUp's scenario.
        if (!c.adbScenario.empty()) {
            adb_.SetScenario(c.adbScenario);
        }
        // Reset so each case's time limit starts from zero.
        clock_ = {};
        sleeps_.clear();
        EXPECT_EQ(PrepareUsbDevice(Context(), Service(c.states), phone_), c.text);
    }
}

TEST_F(UsbPreparationTest, ABusyServiceRefusesAtOnce) {
    // A refused submit returns the busy text before any wait or adb call.
    EXPECT_EQ(PrepareUsbDevice(Context(), Service({State(false, true)}, false), phone_),
              "Persiapan perangkat sedang digunakan. Coba lagi sebentar.");
    EXPECT_TRUE(sleeps_.empty());
    EXPECT_TRUE(adb_.Invocations().empty());
}

TEST_F(UsbPreparationTest, TheTimeLimitIsOneHundredEightySecondsOfPolls) {
    EXPECT_EQ(PrepareUsbDevice(Context(), Service({State(true, false)}), phone_),
              "Persiapan memerlukan waktu terlalu lama. Periksa Android, lalu coba lagi.");
    // At 100 ms per poll, 180 seconds takes 1800 sleeps before the time-limit text.
    EXPECT_EQ(sleeps_.size(), 1800u);
}

// ---- What the window decides -----------------------------------------------------------------

TEST(CameraConsentTest, StatusWordsMapToTheWindowsOutcome) {
    // Matching is case-sensitive: "pending" and "accepted" keep waiting, an "error:" prefix fails
    // with the rest as message (possibly empty), and "denied" is a denial. Anything else,
    // including "Pending" and the empty string, ends the request.
    const struct {
        std::string status;
        ConsentState state;
        std::string message;
    } cases[] = {
        {"pending", ConsentState::Waiting, ""},
        {"accepted", ConsentState::Waiting, ""},
        {"error:Kamera sedang dipakai aplikasi lain", ConsentState::Failed,
         "Kamera sedang dipakai aplikasi lain"},
        {"error:", ConsentState::Failed, ""},
        {"denied", ConsentState::Denied, "Permintaan kamera ditolak di Android."},
        {"expired", ConsentState::Ended, "Permintaan kamera berakhir. Silakan coba lagi."},
        {"Pending", ConsentState::Ended, "Permintaan kamera berakhir. Silakan coba lagi."},
        {"", ConsentState::Ended, "Permintaan kamera berakhir. Silakan coba lagi."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const ConsentVerdict verdict = ClassifyConsentStatus(c.status);
        EXPECT_EQ(verdict.state, c.state);
        EXPECT_EQ(verdict.message, c.message);
    }
}

TEST(CameraModeTest, FacingSwitchPrefersTheSameModeThenTheStandardOneThenAny) {
    // Each mode is facing, width, height and frame rate.
    const std::vector<CameraMode> modes = {
        {1, 1920, 1080, 30}, {1, 1280, 720, 30}, {0, 640, 480, 15},
        {0, 1280, 720, 60},  {0, 1280, 720, 30}, {0, 1920, 1080, 30},
    };
    // The same size and rate on the new facing wins: 1920x1080 at 30 exists on facing 0.
    EXPECT_EQ(ChooseFacingMode(modes, 0, {1, 1920, 1080, 30}), (CameraMode{0, 1920, 1080, 30}));
    // Facing 0 has no 3840x2160, so 1280x720 at 30 is chosen rather than the 60 fps mode listed
    // before it.
    EXPECT_EQ(ChooseFacingMode(modes, 0, {1, 3840, 2160, 30}), (CameraMode{0, 1280, 720, 30}));
    // Facing 1 lacks 640x480 at 15, so its 1280x720 at 30 is chosen.
    EXPECT_EQ(ChooseFacingMode(modes, 1, {0, 640, 480, 15}), (CameraMode{1, 1280, 720, 30}));
    const std::vector<CameraMode> few = {{1, 1920, 1080, 24}, {0, 640, 480, 15}, {1, 640, 480, 30}};
    // Facing 1 has neither an exact match nor 1280x720 at 30, so its first listed mode is taken.
    EXPECT_EQ(ChooseFacingMode(few, 1, {0, 640, 480, 15}), (CameraMode{1, 1920, 1080, 24}));
    // No mode has facing 2, so nothing is chosen.
    EXPECT_EQ(ChooseFacingMode(few, 2, {0, 640, 480, 15}), std::nullopt);
}

TEST(CameraModeTest, SizeChoiceKeepsTheFacingAndFallsBackToAnyRate) {
    const std::vector<CameraMode> modes = {
        {1, 1280, 720, 60}, {0, 1280, 720, 30}, {1, 1280, 720, 24}, {1, 1920, 1080, 30}};
    // An exact size and rate on the facing wins.
    EXPECT_EQ(ChooseSizeMode(modes, 1, 1280, 720, 24), (CameraMode{1, 1280, 720, 24}));
    // Facing 1 has no 1280x720 at 30, so its first listed mode of that size is taken, here 60 fps.
    EXPECT_EQ(ChooseSizeMode(modes, 1, 1280, 720, 30), (CameraMode{1, 1280, 720, 60}));
    // Facing 0 has no 1920x1080 at any rate.
    EXPECT_EQ(ChooseSizeMode(modes, 0, 1920, 1080, 30), std::nullopt);
}

TEST(CameraEncodingTest, BitrateIsZeroOrATenthToTwoHundredMbps) {
    // Text is megabits per second, so "0.1" gives 100 000 and "12.5" gives 12 500 000. Zero is
    // allowed on its own, otherwise only 0.1 to 200 inclusive. Surrounding spaces are accepted;
    // units, exponents, nan, inf, commas and a minus sign are rejected.
    const struct {
        std::string text;
        std::optional<std::uint32_t> bitrate;
    } cases[] = {
        {"0", 0},
        {" 0.0 ", 0},
        {"0.1", 100'000},
        {"8", 8'000'000},
        {"12.5", 12'500'000},
        {"200", 200'000'000},
        {"200.0000001", std::nullopt},
        {"0.09", std::nullopt},
        {"-1", std::nullopt},
        {"", std::nullopt},
        {"8 Mbps", std::nullopt},
        {"1e2", std::nullopt},
        {"nan", std::nullopt},
        {"inf", std::nullopt},
        {"8,5", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ParseEncodingBitrate(c.text), c.bitrate);
    }
    // The default profile index must point at the profile named "Seimbang".
    EXPECT_EQ(kEncodingProfiles[kDefaultEncodingProfile], "Seimbang");
}

}  // namespace
}  // namespace oru::camera

/*
 * Tests companion setup against a scripted phone. Covered are hashing a local file and deploying
 * the companion archive into a device directory named by its hash. Deployment copies to a partial
 * name, checks the checksum, then moves the copy into place. Also covered: reading the companion's
 * line protocol (HELLO, reports from STATE to END, APK readiness, ERROR refusals), checking device
 * commands, and CompanionSetupService. That service accepts one numbered request at a time and
 * runs it in the background, while tests poll SetupSnapshot. FakeDeviceTest sets up the fake adb
 * as one phone on transport 7 whose storage() folder holds the device's files, so tests can read
 * what was pushed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "android/CompanionSetup.h"
#include "base/Hex.h"
#include "base/Sha256.h"
#include "platform/Process.h"
#include "tests/android/FakeAdb.h"
#include "tests/support/TestEnvironment.h"

namespace oru::android {
namespace {

using namespace std::chrono_literals;
using test::FailureOf;
using test::FakeAdb;
using test::JsonText;
using test::ReadFileText;
using test::WriteFileText;

using Invocation = std::vector<std::string>;

std::string HashOf(std::string_view bytes) {
    // Lowercase hex SHA-256, the same form ComputeFileSha256 returns and the remote directory name
    // uses.
    return LowerHex(Sha256(bytes));
}

// ---- Local checksums -------------------------------------------------------------------------

TEST(ComputeFileSha256Test, HashesWholeFilesAcrossBlocks) {
    test::TempDir dir;
    WriteFileText(dir.path() / "abc", "abc");
    // The well-known digest of "abc".
    EXPECT_EQ(ComputeFileSha256(dir.path() / "abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    std::string big;
    // Grows the data past 2 × 65536 + 17 bytes, so the file spans at least two 65536-byte chunks
    // plus a partial one.
    for (int i = 0; big.size() < 2 * 65536 + 17; ++i) {
        big += std::to_string(i * 7919);
    }
    WriteFileText(dir.path() / "big", big);
    EXPECT_EQ(ComputeFileSha256(dir.path() / "big"), HashOf(big));
    WriteFileText(dir.path() / "empty", "");
    EXPECT_EQ(ComputeFileSha256(dir.path() / "empty"), HashOf(""));

    // A missing file throws instead of hashing to anything.
    EXPECT_EQ(FailureOf([&] { ComputeFileSha256(dir.path() / "missing"); }),
              "Missing companion payload");
}

// ---- A device behind the fake adb ----------------------------------------------------------

constexpr const char* kSerial = "R5CX123";
constexpr const char* kTransport = "7";
constexpr std::string_view kArchive = "PK\x03\x04 companion archive bytes";

class FakeDeviceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        WriteFileText(fake_.appDirectory() / "oru-padlink.jar", kArchive);
        // The remote directory is named by the archive's hash, so different archive bytes land in
        // a different directory.
        remoteDir_ = "/data/local/tmp/oru-padlink/" + HashOf(kArchive);
        remote_ = remoteDir_ + "/oru-padlink.jar";
        // Installs the default phone with no extra members.
        Scenario("");
    }

    // The phone: API level 33, the app at versionCode 52, and `extra` members.
    void Scenario(std::string_view extra, std::string_view sdk = "33",
                  std::string_view versionCode = "versionCode=52 minSdk=31") {
        // JSON members: the target map, a listing with the phone on transport 7, the SDK property
        // and the dumpsys answer. `extra` is appended after a comma, so it must itself be valid
        // members.
        std::string members = R"("targets": {"R5CX123": {"transport": "7"}},
            "devices": "List of devices attached\nR5CX123 device usb:1-1 transport_id:7\n",
            "properties": {"ro.build.version.sdk": )" +
                              JsonText(sdk) + R"(},
            "rules": [{"match": "shell dumpsys package com.oru.stream", "output": )" +
                              JsonText(versionCode) + "}]";
        if (!extra.empty()) {
            members += ", ";
            members += extra;
        }
        fake_.SetScenario(members);
    }

    std::filesystem::path OnDevice(const std::string& remote) const {
        // The leading '/' is dropped; `operator/` with an absolute right side would throw away the
        // storage folder.
        return fake_.storage() / remote.substr(1);
    }

    // A ready entry with an empty label and no service address; only serial and transport matter
    // here.
    AdbDeviceEntry Phone() const { return {"", kSerial, "", AdbDeviceState::Ready, kTransport}; }

    // Every invocation that reached the device's storage or shell, without the checks of
    // the transport.
    std::vector<Invocation> DeviceWork() const {
        std::vector<Invocation> work;
        for (auto& call : fake_.Invocations()) {
            // Invocations start with the two target arguments, so the device command begins at
            // index 2; transport checks are skipped.
            if (call.size() > 2 && call[2] != "get-serialno") {
                work.emplace_back(call.begin() + 2, call.end());
            }
        }
        return work;
    }

    bool Pushed() const {
        for (const auto& call : DeviceWork()) {
            if (call[0] == "push") {
                return true;
            }
        }
        return false;
    }

    FakeAdb fake_;
    std::string remoteDir_;
    std::string remote_;
};

class DeployCompanionTest : public FakeDeviceTest {};

TEST_F(DeployCompanionTest, PushesOnceThenOnlyChecksTheRemoteChecksum) {
    const auto adb = fake_.adbPath();
    // The first deploy pushes and returns the archive's remote path.
    EXPECT_EQ(DeployCompanion(adb, Phone(), {}, fake_.appDirectory()), remote_);
    EXPECT_EQ(ReadFileText(OnDevice(remote_)), std::string(kArchive));
    // The partial copy became the archive.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(OnDevice(remoteDir_)),
                            std::filesystem::directory_iterator()),
              1);

    const auto before = DeviceWork().size();
    EXPECT_EQ(DeployCompanion(adb, Phone(), {}, fake_.appDirectory()), remote_);
    const auto work = DeviceWork();
    // A second deploy finds the remote checksum matching and adds only a `sha256sum` call, with no
    // push.
    ASSERT_EQ(work.size(), before + 1);
    EXPECT_EQ(work.back(), (Invocation{"shell", "sha256sum", remote_}));
}

TEST_F(DeployCompanionTest, CorruptedPushNeverReplacesTheArchive) {
    // `corrupt_push` makes the fake store different bytes. A damaged file already sits at the
    // archive path, so its content must be distrusted and replaced.
    Scenario(R"("corrupt_push": true)");
    std::filesystem::create_directories(OnDevice(remoteDir_));
    WriteFileText(OnDevice(remote_), "an older damaged copy");

    EXPECT_EQ(
        FailureOf([&] { DeployCompanion(fake_.adbPath(), Phone(), {}, fake_.appDirectory()); }),
        "Helper checksum mismatch");
    // The failed checksum leaves the old file as it was.
    EXPECT_EQ(ReadFileText(OnDevice(remote_)), "an older damaged copy");
    std::vector<std::string> partials;
    for (const auto& entry : std::filesystem::directory_iterator(OnDevice(remoteDir_))) {
        if (entry.path().filename().string().ends_with(".partial")) {
            partials.push_back(entry.path().filename().string());
        }
    }
    ASSERT_EQ(partials.size(), 1u);
    // The partial name carries this process and a deployment number.
    EXPECT_TRUE(partials[0].starts_with("oru-padlink.jar." +
                                        std::to_string(platform::CurrentProcessId()) + "."))
        << partials[0];
    // No `shell mv` ran, so a bad copy never takes the archive's name.
    for (const auto& call : DeviceWork()) {
        EXPECT_NE(call.front() + " " + (call.size() > 1 ? call[1] : ""), "shell mv");
    }
}

TEST_F(DeployCompanionTest, RefusesADeviceWhoseTransportMoved) {
    auto moved = Phone();
    moved.transportId = "8";
    // The transport is checked before any device work.
    EXPECT_EQ(FailureOf([&] { DeployCompanion(fake_.adbPath(), moved, {}, fake_.appDirectory()); }),
              "Selected device disconnected");
    EXPECT_FALSE(Pushed());

    // A failing `mkdir` on the device gives its own failure.
    Scenario(R"("rules": [{"match": "shell mkdir", "output": "read-only", "exit": 1}])");
    EXPECT_EQ(
        FailureOf([&] { DeployCompanion(fake_.adbPath(), Phone(), {}, fake_.appDirectory()); }),
        "Helper deployment failed");
}

// ---- The companion's output ------------------------------------------------------------------

TEST(CompanionOutputReaderTest, ReportsReadinessAndRemembersIt) {
    CompanionOutputReader reader;
    const auto now = CompanionOutputReader::Clock::now();
    // A report before the hello does not count.
    reader.Feed("STATE|1|early\nAPK|Ready|52|1\nEND\n", now);
    EXPECT_FALSE(reader.TakeVerdict());

    // Input may split anywhere: "EN" and "D\r\n" complete END only together. CRLF ends are
    // accepted.
    reader.Feed("HELLO|ORU_PL_JAR|1\r\nSTATE|1|a\r\nAPK|Ready|52|1\r\nEN", now);
    EXPECT_TRUE(reader.helloSeen());
    EXPECT_FALSE(reader.TakeVerdict());
    reader.Feed("D\r\n", now + 1s);
    auto verdict = reader.TakeVerdict();
    ASSERT_TRUE(verdict);
    EXPECT_EQ(verdict->message, "Ready");
    // The report keeps the lines between STATE and END, inclusive of STATE, with LF endings; HELLO
    // and END are left out.
    EXPECT_EQ(verdict->report, "STATE|1|a\nAPK|Ready|52|1\n");
    // lastSign is the time passed with the feed that completed the report.
    EXPECT_EQ(reader.lastSign(), now + 1s);

    // Remembered: a later report without the line stays ready...
    reader.Feed("STATE|1|b\nBATTERY|80\nEND\n", now);
    EXPECT_EQ(reader.TakeVerdict()->message, "Ready");
    // ...until the app is disabled.
    reader.Feed("STATE|1|c\nAPK|Disabled|user\nEND\n", now);
    verdict = reader.TakeVerdict();
    EXPECT_EQ(verdict->message, "Enable ORU Padlink to continue");
    EXPECT_FALSE(verdict->ready);
}

// A line counts as ready only if it starts with "APK|Ready|" and ends with "|1". "48|0" ends in
// "|0", and "xAPK" fails the start.
TEST(CompanionOutputReaderTest, ReadinessNeedsTheWholeLineShape) {
    const struct {
        const char* line;
        const char* message;
    } cases[] = {
        {"APK|Ready|1", "Ready"},
        {"APK|Ready|48|0", "APK unavailable or update required"},
        {"APK|Ready1", "APK unavailable or update required"},  // 10 characters, no "|1" end
        {"xAPK|Ready|1", "APK unavailable or update required"},
        {"APK|Missing", "APK unavailable or update required"},
    };
    for (const auto& c : cases) {
        CompanionOutputReader reader;
        reader.Feed("HELLO|ORU_PL_JAR|1\nSTATE|1|x\n" + std::string(c.line) + "\nEND\n",
                    CompanionOutputReader::Clock::now());
        const auto verdict = reader.TakeVerdict();
        ASSERT_TRUE(verdict) << c.line;
        EXPECT_EQ(verdict->message, c.message) << c.line;
    }
}

TEST(CompanionOutputReaderTest, RefusalsAndOversizedOutput) {
    const auto now = CompanionOutputReader::Clock::now();
    CompanionOutputReader reader;
    reader.Feed("HELLO|ORU_PL_JAR|1\nERROR|enable|denied\n", now);
    // An ERROR line outside a report is a refusal, and it is taken only once.
    EXPECT_TRUE(reader.TakeRejection());
    EXPECT_FALSE(reader.TakeRejection());
    // Inside a report the same line is report text.
    reader.Feed("STATE|1|x\nERROR|inside\nEND\n", now);
    EXPECT_FALSE(reader.TakeRejection());
    EXPECT_EQ(reader.TakeVerdict()->report, "STATE|1|x\nERROR|inside\n");

    CompanionOutputReader flooded;
    // 32769 bytes with no line end are too much pending output.
    EXPECT_EQ(FailureOf([&] { flooded.Feed(std::string(32769, 'x'), now); }),
              "Invalid companion output");
    CompanionOutputReader talkative;
    // 200 lines of 100 bytes (20000 bytes) in one unclosed report go over the report limit.
    EXPECT_EQ(FailureOf([&] {
                  talkative.Feed("HELLO|ORU_PL_JAR|1\nSTATE|1|x\n", now);
                  for (int i = 0; i < 200; ++i) {
                      talkative.Feed(std::string(99, 'r') + "\n", now);
                  }
              }),
              "Invalid companion report");
}

TEST(DeviceCommandTest, AcceptsOnlyTheTwoCommandShapes) {
    // Volume takes a stream from 2 to 5 and a value from 0 to 10000; rotation takes 0 or 1.
    // Exactly single spaces, nothing trailing.
    for (const char* valid : {"volume 2 0", "volume 5 10000", "rotation 0", "rotation 1"}) {
        EXPECT_TRUE(IsValidDeviceCommand(valid)) << valid;
    }
    for (const char* invalid :
         {"volume 1 5", "volume 6 5", "volume 2 10001", "volume 2 -1", "volume 2", "volume 2 5 x",
          "volume  2 5", "rotation 2", "rotation 1 ", "rotation", "", "reboot"}) {
        EXPECT_FALSE(IsValidDeviceCommand(invalid)) << invalid;
    }
}

// ---- The setup service -----------------------------------------------------------------------

constexpr const char* kReadyCompanion = R"("companion": [
    {"out": "HELLO|ORU_PL_JAR|1"}, {"out": "STATE|1|52"}, {"out": "APK|Ready|52|1"},
    {"out": "END"}])";

class SetupServiceTest : public FakeDeviceTest {
  protected:
    // The liveness timeout defaults to 15 s; tests that wait for silence pass a shorter one.
    std::unique_ptr<CompanionSetupService> Service(std::chrono::milliseconds liveness = 15s) {
        SetupServiceOptions options;
        options.appDirectory = fake_.appDirectory();
        options.livenessTimeout = liveness;
        return std::make_unique<CompanionSetupService>(options);
    }

    static SetupRequest Request(std::uint32_t kind, std::uint32_t id = 5) {
        // Fields: kind, request id, serial, transport, command. Kinds 6 to 10 are the valid ones
        // exercised in the tests below.
        return {kind, id, kSerial, kTransport, ""};
    }

    // The state once the request has ended (or after `limit`).
    static SetupStatus Settled(const CompanionSetupService& service,
                               std::chrono::milliseconds limit = 20s) {
        // Polls every 20 ms. If the limit passes first, the snapshot returned may still be
        // running.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        auto status = service.SetupSnapshot();
        while (status.running && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
            status = service.SetupSnapshot();
        }
        return status;
    }
};

TEST_F(SetupServiceTest, ReadyReportCompletesTheCheck) {
    Scenario(kReadyCompanion);
    auto service = Service();
    ASSERT_TRUE(service->SubmitSetup(Request(6, 41)));
    const auto status = Settled(*service);
    EXPECT_EQ(status.message, "Ready");
    EXPECT_TRUE(status.succeeded);
    EXPECT_FALSE(status.running);
    EXPECT_EQ(status.requestId, 41u);
    EXPECT_EQ(status.serial, kSerial);
    EXPECT_EQ(status.transportId, kTransport);
    // The report is prefixed with a REQUEST line carrying the request id.
    EXPECT_EQ(status.report, "REQUEST|41\nSTATE|1|52\nAPK|Ready|52|1\n");
    EXPECT_TRUE(Pushed());
    EXPECT_EQ(ReadFileText(OnDevice(remote_)), std::string(kArchive));
}

TEST_F(SetupServiceTest, OldAndroidEndsBeforeAnyPush) {
    // API level 30 is below the Android 12 requirement, so setup stops before pushing.
    Scenario(kReadyCompanion, "30");
    auto service = Service();
    ASSERT_TRUE(service->SubmitSetup(Request(6)));
    const auto status = Settled(*service);
    EXPECT_EQ(status.message,
              "Unsupported: companion requires Android 12; basic mirroring remains available");
    EXPECT_FALSE(status.succeeded);
    EXPECT_FALSE(Pushed());
}

TEST_F(SetupServiceTest, CheckWithoutACurrentAppEndsWithItsState) {
    const struct {
        const char* dumpsys;
        const char* message;
    } cases[] = {
        {"Unable to find package", "Not installed"},
        {"Packages:\n  versionCode=47 minSdk=31", "Update required"},
    };
    for (const auto& c : cases) {
        Scenario(kReadyCompanion, "33", c.dumpsys);
        auto service = Service();
        ASSERT_TRUE(service->SubmitSetup(Request(6)));
        EXPECT_EQ(Settled(*service).message, c.message) << c.dumpsys;
    }
    // No case reached deployment.
    EXPECT_FALSE(Pushed());
}

TEST_F(SetupServiceTest, CameraPreparationInstallsTheCheckedApp) {
    const std::string apk = "apk bytes";
    WriteFileText(fake_.appDirectory() / "ORU-Stream-Android.apk", apk);
    // The companion only says hello once it was told to enable the app.
    const std::string companion = R"("companion": [{"expect": "enable"},
        {"out": "HELLO|ORU_PL_JAR|1"}, {"out": "STATE|1|52"}, {"out": "APK|Ready|52|1"},
        {"out": "END"}])";
    const struct {
        std::string checksum;
        std::string install;
        std::string message;
    } cases[] = {
        {"0000 ORU-Stream-Android.apk\n", "Success\n", "APK checksum mismatch"},
        {HashOf(apk) + "  ORU-Stream-Android.apk\n",
         "Performing Streamed Install\nadb: failed to install: Failure "
         "[INSTALL_FAILED_UPDATE_INCOMPATIBLE: signatures do not match]\n",
         "APK signature mismatch. Update the existing app through its original channel "
         "(Google Play if installed there). App data was preserved."},
        {HashOf(apk) + "\n", "Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]",
         "APK update failed; app data was preserved. Failure "
         "[INSTALL_FAILED_INSUFFICIENT_STORAGE]"},
        {HashOf(apk) + "\n", "Performing Streamed Install\nSuccess\n", "Ready"},
    };
    for (const auto& c : cases) {
        WriteFileText(fake_.appDirectory() / "ORU-Stream-Android.apk.sha256", c.checksum);
        // versionCode 40 forces an install every time.
        Scenario(companion + R"(, "install": {"output": )" + JsonText(c.install) + "}", "33",
                 "versionCode=40");
        auto service = Service();
        ASSERT_TRUE(service->SubmitSetup(Request(7)));
        EXPECT_EQ(Settled(*service).message, c.message);
    }
}

TEST_F(SetupServiceTest, CompanionThatFallsSilentTimesOut) {
    Scenario(R"("companion": [{"out": "HELLO|ORU_PL_JAR|1"}])");
    // With 1.5 s liveness the check must still run at 700 ms, then end once no report arrives.
    auto service = Service(1500ms);
    ASSERT_TRUE(service->SubmitSetup(Request(6)));
    std::this_thread::sleep_for(700ms);
    EXPECT_TRUE(service->SetupSnapshot().running);
    const auto status = Settled(*service);
    EXPECT_EQ(status.message, "Companion disconnected or timed out; retry setup");
    EXPECT_FALSE(status.succeeded);
}

TEST_F(SetupServiceTest, JarOfAnotherProtocolIsNotStarted) {
    // A HELLO with protocol 2 ends the check with a mismatch.
    Scenario(std::string(kReadyCompanion) + R"(, "jar_version": "ORU_PL_JAR|2")");
    auto service = Service();
    ASSERT_TRUE(service->SubmitSetup(Request(6)));
    EXPECT_EQ(Settled(*service).message, "JAR protocol mismatch");
}

TEST_F(SetupServiceTest, DeviceCommandsGoToTheReadyCompanion) {
    Scenario(R"("companion": [
        {"out": "HELLO|ORU_PL_JAR|1"}, {"out": "STATE|1|a"}, {"out": "APK|Ready|52|1"},
        {"out": "END"}, {"expect": "rotation 1"}, {"out": "STATE|1|b"},
        {"out": "APK|Disabled|by-user"}, {"out": "END"}])");
    auto service = Service();
    auto command = Request(10, 6);
    command.command = "rotation 1";
    // Nothing runs yet.
    ASSERT_TRUE(service->SubmitSetup(command));
    // No check has run yet, so the command has no ready companion to go to.
    EXPECT_EQ(Settled(*service).message, "Selected companion is not ready");

    ASSERT_TRUE(service->SubmitSetup(Request(6, 7)));
    ASSERT_EQ(Settled(*service).message, "Ready");
    auto elsewhere = command;
    elsewhere.transportId = "8";
    ASSERT_TRUE(service->SubmitSetup(elsewhere));
    // The ready companion belongs to transport 7, so the same command for transport 8 is refused.
    EXPECT_EQ(Settled(*service).message, "Selected companion is not ready");

    command.requestId = 8;
    ASSERT_TRUE(service->SubmitSetup(command));
    // The companion answers the command with a new report.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    auto status = service->SetupSnapshot();
    while (status.message != "Enable ORU Padlink to continue" &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        status = service->SetupSnapshot();
    }
    EXPECT_EQ(status.message, "Enable ORU Padlink to continue");
    EXPECT_EQ(status.report, "REQUEST|8\nSTATE|1|b\nAPK|Disabled|by-user\n");

    // Kind 8 needs no serial or transport and ends in "Disconnected".
    ASSERT_TRUE(service->SubmitSetup({8, 9, "", "", ""}));
    status = Settled(*service);
    EXPECT_EQ(status.message, "Disconnected");
}

TEST_F(SetupServiceTest, OpensNotificationSettingsOnTheDevice) {
    auto service = Service();
    // The phone of the scenario knows no "am start": the command fails.
    ASSERT_TRUE(service->SubmitSetup(Request(9, 3)));
    auto status = Settled(*service);
    EXPECT_EQ(status.message, "Companion setup command failed");
    EXPECT_FALSE(status.succeeded);

    // Replaces the whole scenario, not through Scenario, so only `am start` and the target map
    // exist.
    fake_.SetScenario(R"("targets": {"R5CX123": {"transport": "7"}},
        "rules": [{"match": "shell am start", "output": "Starting: Intent"}])");
    ASSERT_TRUE(service->SubmitSetup(Request(9, 4)));
    status = Settled(*service);
    EXPECT_TRUE(status.succeeded);
    EXPECT_EQ(status.requestId, 4u);
    EXPECT_EQ(DeviceWork().back(),
              (Invocation{"shell", "am", "start", "-a",
                          "android.settings.ACTION_NOTIFICATION_LISTENER_SETTINGS"}));
}

TEST_F(SetupServiceTest, RefusesInvalidRequestsAndAnyRequestWhileASetupRuns) {
    auto service = Service(1500ms);
    // Refused: unknown kinds 5 and 11, a missing serial or transport, and a command request with
    // an empty or invalid command.
    const SetupRequest refused[] = {
        {5, 1, kSerial, kTransport, ""},  {11, 1, kSerial, kTransport, ""},
        {6, 1, "", kTransport, ""},       {7, 1, kSerial, "", ""},
        {10, 1, kSerial, kTransport, ""}, {10, 1, kSerial, kTransport, "volume 9 1"},
    };
    for (const auto& request : refused) {
        EXPECT_FALSE(service->SubmitSetup(request)) << request.kind << " " << request.command;
    }

    // Every kind, each valid on its own.
    SetupRequest others[] = {
        Request(6, 60), Request(7, 70), {8, 80, "", "", ""}, Request(9, 90), Request(10, 100)};
    others[4].command = "volume 3 500";
    // While a request runs, every other kind is refused and the snapshot keeps request 5.
    const auto expectAllRefused = [&](const char* when) {
        for (const auto& request : others) {
            EXPECT_FALSE(service->SubmitSetup(request)) << when << ", kind " << request.kind;
        }
        const auto status = service->SetupSnapshot();
        EXPECT_TRUE(status.running) << when;
        EXPECT_EQ(status.requestId, 5u) << when;
    };

    // A companion that says hello and then stays silent keeps the check running until its
    // liveness runs out.
    Scenario(R"("companion": [{"out": "HELLO|ORU_PL_JAR|1"}])");
    ASSERT_TRUE(service->SubmitSetup(Request(6)));
    expectAllRefused("queued");
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // "Connecting..." shows the worker has moved from queued to following the companion.
    while (service->SetupSnapshot().message != "Connecting..." &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(service->SetupSnapshot().message, "Connecting...");
    expectAllRefused("following the companion");

    // The check's own result is the one reported, and the service takes requests again.
    const auto status = Settled(*service);
    // The timed-out check's own result stays visible before the service accepts requests again.
    EXPECT_EQ(status.requestId, 5u);
    EXPECT_EQ(status.message, "Companion disconnected or timed out; retry setup");
    ASSERT_TRUE(service->SubmitSetup({8, 81, "", "", ""}));
    EXPECT_EQ(Settled(*service).message, "Disconnected");
    // Stopped at the end; the other tests leave the service to its destructor.
    service->Stop();
}

}  // namespace
}  // namespace oru::android

// The companion's deployment and a device setup against the stand-in adb's phone, which both
// systems build, so these steps run on Windows too.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "android/CompanionSetup.h"
#include "base/Hex.h"
#include "base/Sha256.h"
#include "platform/Folders.h"
#include "platform/System.h"
#include "tests/support/TestEnvironment.h"

namespace oru::android {
namespace {

using namespace std::chrono_literals;
using Invocation = std::vector<std::string>;

// The archive's bytes only matter through their SHA-256, which names the remote folder: any change
// to this text moves remoteDir_ and remote_ with it.
constexpr std::string_view kArchive = "PK\x03\x04 companion archive bytes";

class StandInPhoneTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(app_ / "scrcpy");
        std::filesystem::create_directories(storage_);
        // The Host looks for its client as "scrcpy/adb.exe" on Windows, "scrcpy/adb" here.
        std::filesystem::copy_file(
            platform::ExecutableDirectory() / platform::ExecutableFileName("stand_in_adb"), adb_);
        test::WriteFileText(app_ / "oru-padlink.jar", kArchive);
        const auto digest = Sha256(kArchive);
        // Built the way the deployment is expected to name its target: the fixed prefix plus the
        // archive's lowercase hex digest, so the expectations below compare whole arguments
        // exactly.
        remoteDir_ = "/data/local/tmp/oru-padlink/" + LowerHex(digest);
        remote_ = remoteDir_ + "/oru-padlink.jar";
    }

    std::filesystem::path OnPhone(const std::string& remote) const {
        return storage_ / remote.substr(1);
    }

    // Every invocation, without the target arguments.
    std::vector<Invocation> Invocations() const {
        std::vector<Invocation> calls;
        std::istringstream log(test::ReadFileText(storage_ / "invocations.log").value_or(""));
        std::string line;
        while (std::getline(log, line)) {
            Invocation call;
            std::istringstream fields(line);
            std::string field;
            while (std::getline(fields, field, '\t')) {
                call.push_back(field);
            }
            EXPECT_GE(call.size(), 2u) << line;
            calls.emplace_back(call.begin() + 2, call.end());
        }
        return calls;
    }

    static AdbDeviceEntry Phone() { return {"", "R5CX123", "", AdbDeviceState::Ready, "7"}; }

    test::TempDir dir_;
    std::filesystem::path app_ = dir_.path() / "app";
    std::filesystem::path adb_ = app_ / "scrcpy" / platform::ExecutableFileName("adb");
    std::filesystem::path storage_ = dir_.path() / "phone";
    // Members are built in declaration order: dir_ comes first because app_, adb_ and storage_ are
    // paths inside it, and storage_ comes before phone_, which exports it.
    test::ScopedEnv phone_{"ORU_STAND_IN_DEVICE", storage_.string()};
    std::string remoteDir_;
    std::string remote_;
};

// The first deployment finds no archive on the phone, so the checksum fails and the full path
// runs: create the folder, push to a temporary name, check that copy, then rename it into place.
// The second finds a matching checksum and stops there.
TEST_F(StandInPhoneTest, DeploysOnceThenOnlyChecksTheRemoteChecksum) {
    EXPECT_EQ(DeployCompanion(adb_, Phone(), {}, app_), remote_);
    EXPECT_EQ(test::ReadFileText(OnPhone(remote_)), std::string(kArchive));
    // The partial copy became the archive.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(OnPhone(remoteDir_)),
                            std::filesystem::directory_iterator()),
              1);
    const auto pushed = Invocations();
    ASSERT_EQ(pushed.size(), 6u);
    // The temporary name is chosen by the deployment, so it is taken from the push and then
    // checked for shape and reuse.
    const std::string partial = pushed[3].at(2);
    EXPECT_EQ(pushed[0], (Invocation{"get-serialno"}));
    EXPECT_EQ(pushed[1], (Invocation{"shell", "sha256sum", remote_}));
    EXPECT_EQ(pushed[2], (Invocation{"shell", "mkdir", "-p", remoteDir_}));
    EXPECT_EQ(pushed[3], (Invocation{"push", (app_ / "oru-padlink.jar").string(), partial}));
    EXPECT_TRUE(partial.starts_with(remote_ + ".") && partial.ends_with(".partial")) << partial;
    EXPECT_EQ(pushed[4], (Invocation{"shell", "sha256sum", partial}));
    EXPECT_EQ(pushed[5], (Invocation{"shell", "mv", partial, remote_}));

    // The log is only appended to, so the second run's calls follow the first six.
    EXPECT_EQ(DeployCompanion(adb_, Phone(), {}, app_), remote_);
    const auto checked = Invocations();
    ASSERT_EQ(checked.size(), 8u);
    EXPECT_EQ(checked[6], (Invocation{"get-serialno"}));
    EXPECT_EQ(checked[7], (Invocation{"shell", "sha256sum", remote_}));
}

// SubmitSetup starts the work in the background; the snapshot is polled every 20 ms, for up to 30
// s, until it no longer runs.
TEST_F(StandInPhoneTest, SetupOfAReadyPhoneFollowsEveryStep) {
    SetupServiceOptions options;
    options.appDirectory = app_;
    CompanionSetupService service(options);
    ASSERT_TRUE(service.SubmitSetup({6, 41, "R5CX123", "7", ""}));
    auto status = service.SetupSnapshot();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (status.running && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        status = service.SetupSnapshot();
    }
    EXPECT_EQ(status.message, "Ready");
    EXPECT_TRUE(status.succeeded);
    EXPECT_FALSE(status.running);
    EXPECT_EQ(status.report, "REQUEST|41\nSTATE|1|52\nAPK|Ready|52|1\n");

    const auto calls = Invocations();
    // Three probes, six deployment calls (the same sequence as the test above), then the version
    // check and the companion session.
    ASSERT_EQ(calls.size(), 11u);
    EXPECT_EQ(calls[0], (Invocation{"get-serialno"}));
    EXPECT_EQ(calls[1], (Invocation{"shell", "getprop", "ro.build.version.sdk"}));
    EXPECT_EQ(calls[2], (Invocation{"shell", "dumpsys", "package", "com.oru.stream"}));
    // The deployment (as above), then the companion's version and the companion itself.
    EXPECT_EQ(calls[3], (Invocation{"get-serialno"}));
    EXPECT_EQ(calls[9], (Invocation{"shell", "CLASSPATH=" + remote_, "app_process", "/",
                                    "com.vantori.desktop.PlCompanion", "--version"}));
    EXPECT_EQ(calls[10],
              (Invocation{"shell", "-T", "CLASSPATH=" + remote_, "app_process", "/",
                          "com.vantori.desktop.PlCompanion", "--package", "com.oru.stream"}));
    EXPECT_EQ(test::ReadFileText(OnPhone(remote_)), std::string(kArchive));
}

}  // namespace
}  // namespace oru::android

// The adb client the build places in the app directory, run through RunAdb and read by
// ParseAdbDevices. The client talks to a server of its own on a port of its own, inside a
// private network namespace (in-private-network.sh) with a private HOME for its key, so the
// machine's own adb server is never reached; the server is stopped afterwards.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "android/AdbRunner.h"
#include "base/CommandLine.h"
#include "tests/support/TestEnvironment.h"

namespace oru::android {
namespace {

using namespace std::chrono_literals;

constexpr const char* kServerPort = "5091";

class AdbClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const auto outside = test::OutsidePrivateNetwork()) {
            GTEST_SKIP() << "no private network namespace (" << *outside
                         << "); the adb server runs only inside one";
        }
        // The server daemonizes; as its subreaper this process collects it once it has been
        // stopped, instead of leaving it to an init that may never do so.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        adb_ = LocateAdb(ORU_TEST_APP_DIR);
        serverStarted_ = true;
        const auto start = Run("start-server");
        ASSERT_EQ(start.status, AdbRunStatus::Succeeded) << start.output;
    }

    void TearDown() override {
        if (serverStarted_) {
            const auto stop = Run("kill-server");
            EXPECT_EQ(stop.status, AdbRunStatus::Succeeded) << stop.output;
            CollectServer();
        }
    }

    // Waits for the stopped server to end and collects it.
    static void CollectServer() {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        for (;;) {
            const pid_t ended = ::waitpid(-1, nullptr, WNOHANG);
            if (ended < 0) {
                return;  // no child left
            }
            if (ended == 0) {
                if (std::chrono::steady_clock::now() >= deadline) {
                    ADD_FAILURE() << "the adb server did not end";
                    return;
                }
                std::this_thread::sleep_for(20ms);
            }
        }
    }

    AdbRunResult Run(std::string_view command) const {
        return RunAdb(
            QuoteArgument(adb_.string()) + " -P " + kServerPort + " " + std::string(command), 30s,
            {});
    }

    test::UserFolders folders_;  // the client's key goes to this HOME
    test::ScopedEnv temporary_{"TMPDIR", folders_.root().string()};  // and the server's log
    std::filesystem::path adb_;
    bool serverStarted_ = false;
};

TEST_F(AdbClientTest, VersionAndAnEmptyListing) {
    const auto version = Run("version");
    EXPECT_EQ(version.status, AdbRunStatus::Succeeded);
    EXPECT_TRUE(version.output.starts_with("Android Debug Bridge version ")) << version.output;
    EXPECT_FALSE(version.truncated);

    const auto listing = Run("devices -l");
    ASSERT_EQ(listing.status, AdbRunStatus::Succeeded) << listing.output;
    EXPECT_TRUE(listing.output.starts_with("List of devices attached")) << listing.output;
    EXPECT_TRUE(ParseAdbDevices(listing.output).empty()) << listing.output;
}

}  // namespace
}  // namespace oru::android
